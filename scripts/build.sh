#!/usr/bin/env bash
# build.sh [BUILD_DIR] [cmake options...]: installs what is missing, configures once and
# builds everything. BUILD_DIR defaults to build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
bash "$root/scripts/install-deps.sh"
if [ ! -f "$build/build.ninja" ]; then
  echo "building velmar into ${build#"$PWD"/}/ (first run: a few minutes)"
  cmake -S "$root" -B "$build" -G Ninja "$@"
fi
cmake --build "$build" -j "$(nproc)"
