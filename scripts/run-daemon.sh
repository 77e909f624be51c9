#!/usr/bin/env bash
# Installs the dependencies, builds the programs, writes the default local
# configuration if missing, validates it and runs the daemon in the
# foreground (Ctrl-C stops it cleanly).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# Its own build folder: the test command builds build/ as the Test type, and
# sharing one folder would rebuild everything at each switch.
build_dir=${BUILD_DIR:-build-run}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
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
echo "run-daemon: starting the daemon with $config (Ctrl-C stops it)" >&2
exec "$build_dir/bin/daziv-ivozer" serve --config "$config"
