#!/usr/bin/env bash
# Builds the project if needed and runs every test (C++ unit tests and the Lua specs
# under lua5.1, LuaJIT and Neovim) through ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMAR_BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh" "$build"
cd "$build"
# A test that hangs fails after ten minutes instead of holding the run.
ctest --output-on-failure --timeout 600 -j "$(nproc)" "$@"
