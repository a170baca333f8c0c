#!/usr/bin/env bash
# Builds the module if needed and runs the demo: a local server and two editors, alice
# and bob, typing into one shared buffer at once. `--quick` types without pauses.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMAR_BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh" "$build"
cd "$root"
VELMAR_BUILD_DIR=$build LUA_CPATH="$build/?.so;;" exec luajit examples/demo.lua "$@"
