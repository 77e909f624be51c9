#!/usr/bin/env bash
# Installs the dependencies, builds the programs and runs the daemon on the
# default local configuration, writing that configuration first if missing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja
cmake --build "$build_dir" -j "$(nproc)" --target daziv-ivozer qx-slm

config=${DADID_CONFIG:-$HOME/.config/daziv-ivozer/config.toml}
if [ ! -f "$config" ]; then
  # `init` needs a Git repository to watch: $DADID_REPO, or this checkout.
  "$build_dir/bin/daziv-ivozer" init --non-interactive --repo "${DADID_REPO:-$PWD}" --config "$config"
fi
exec "$build_dir/bin/daziv-ivozer" validate-config --config "$config"
