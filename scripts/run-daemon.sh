#!/usr/bin/env bash
# Installs the dependencies, builds the programs, writes the default local
# configuration if missing and validates it. The daemon itself (`serve`) is
# not built yet, so for now the script stops there and says so.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja
cmake --build "$build_dir" -j "$(nproc)" --target daziv-ivozer qx-slm

config=${DADID_CONFIG:-$HOME/.config/daziv-ivozer/config.toml}
if [ ! -f "$config" ]; then
  # `init` needs a Git repository to watch: $DADID_REPO, or this checkout.
  repo=${DADID_REPO:-$PWD}
  if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
    "$build_dir/bin/daziv-ivozer" init --non-interactive --repo "$repo" --config "$config"
  else
    # Nothing to watch: a minimal local configuration, owner-only from its
    # first byte, with fresh tokens.
    toml_string() { printf '"%s"' "$(printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g')"; }
    token() { od -An -tx1 -N32 /dev/urandom | tr -d ' \n'; }
    mkdir -p "$(dirname "$config")"
    (
      umask 077
      cat >"$config" <<EOF
bearer_token = "$(token)"
control_token = "$(token)"
bind_addr = "127.0.0.1:4321"
ledger_path = $(toml_string "$HOME/.local/share/daziv-ivozer/ledger.sqlite")
EOF
    )
    echo "run-daemon: wrote a default configuration to $config" >&2
  fi
fi
"$build_dir/bin/daziv-ivozer" validate-config --config "$config"
cat >&2 <<EOF
run-daemon: the configuration is $config (validated above).
run-daemon: the daemon itself (\`daziv-ivozer serve\`) is not built yet, so nothing was started;
run-daemon: the \`serve\` steps that \`init\` and \`doctor\` print will work once it lands.
EOF
