#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again.
#   scripts/install-deps.sh           the Debian packages (all the programs and the hook need)
#   scripts/install-deps.sh --tests   also the npm packages that only tests run (scripts/test.sh passes it)
set -euo pipefail

with_tests=false
for arg in "$@"; do
  case "$arg" in
    --tests) with_tests=true ;;
    *) echo "install-deps: unknown argument '$arg' (only --tests)" >&2; exit 2 ;;
  esac
done

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git ca-certificates lld
  libsqlite3-dev sqlite3
  libboost-dev
  libcurl4-openssl-dev curl
  libnghttp2-dev
  nlohmann-json3-dev
  libtomlplusplus-dev
  libcli11-dev
  libspdlog-dev libfmt-dev
  libgit2-dev
  libssl-dev
  libre2-dev
  libonig-dev
  libicu-dev
  tzdata
  libopenblas-dev
  libjemalloc-dev libmimalloc-dev
  python3-numpy
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  nodejs
)
# Some nodejs builds carry npm and conflict with Debian's separate npm package.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

install_apt_packages() {
  local sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  # A fresh image can come without package lists.
  if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -print -quit 2>/dev/null)" ]; then
    "${sudo_cmd[@]}" apt-get update
  fi
  if ! "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "$@"; then
    # Lists may be stale: refresh once and retry.
    "${sudo_cmd[@]}" apt-get update
    "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "$@"
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
else
  install_apt_packages "${missing[@]}"
fi

# npm packages that tests run (reference tokenizers, real clients), pinned by
# the lockfile beside each package.json. npm ci gives the same tree every time.
# Benchmark peers under slm/bench are installed by hand, never here. The
# daemon's own start skips them: they take most of a restart, and a registry
# out of reach must not keep it from starting.
if ! $with_tests; then
  exit 0
fi
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
while IFS= read -r -d '' lock; do
  dir="$(dirname "$lock")"
  echo "install-deps: npm ci in ${dir#"$repo_root"/}"
  (cd "$dir" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
done < <(find "$repo_root" \( -name node_modules -o -name .git -o -path "$repo_root/build*" -o -path "$repo_root/slm/bench" \) -prune \
           -o -name package-lock.json -type f -print0)
