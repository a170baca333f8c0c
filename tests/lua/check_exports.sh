#!/usr/bin/env bash
# The module must export exactly the four luaopen_* entries (and only the linker's own
# bookkeeping symbols besides them).
set -euo pipefail
so=$1
syms=$(nm -D --defined-only "$so" | awk '{print $3}' | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort)
want=$(printf '%s\n' luaopen_libvelmar luaopen_velmar luaopen_velmar_lua luaopen_velmar_native)
if [ "$syms" != "$want" ]; then
  echo "unexpected exported symbols:"; echo "$syms"; exit 1
fi
if readelf -d "$so" | grep -E 'NEEDED.*lua' ; then
  echo "the module must not link a Lua library"; exit 1
fi
readelf -d "$so" | grep -q 'NODELETE' || { echo "module is not marked nodelete"; exit 1; }
echo "exports ok"
