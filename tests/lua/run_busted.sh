#!/usr/bin/env bash
# run_busted.sh HOST BUILD_DIR SPEC_DIR: runs every *_spec.lua under one Lua host.
set -euo pipefail
host=$1 build=$2 specs=$3
export VELMAR_BUILD_DIR=$build
export VELMAR_SPEC_DIR=$specs
export VELMAR_LUA_HOST=$host
args=(-o plainTerminal --lpath="$specs/?.lua" --cpath="$build/?.so" --pattern=_spec "$specs")
case $host in
  lua5.1|luajit) exec "$host" /usr/bin/busted "${args[@]}" ;;
  nvim)
    # Neovim 0.7 has no -l: hand the arguments over in the environment and run busted
    # from a luafile; busted's os.exit gives nvim its exit status.
    export VELMAR_BUSTED_ARGS=$(printf '%s\n' "${args[@]}")
    exec nvim --headless -u NONE -i NONE -n --noplugin -c "luafile $specs/nvim_busted.lua" </dev/null ;;
  *) echo "unknown host $host" >&2; exit 2 ;;
esac
