#!/usr/bin/env bash
# Builds the module if needed and runs the demo under lua5.1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMAR_BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh" "$build"
cd "$root"
LUA_CPATH="$build/?.so;;" exec lua5.1 examples/demo.lua
