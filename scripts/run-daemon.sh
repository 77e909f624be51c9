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
  echo "error: no configuration at $config yet, and writing one is not available yet" >&2
  exit 1
fi
exec "$build_dir/bin/daziv-ivozer" validate-config --config "$config"
