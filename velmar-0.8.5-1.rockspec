-- Builds velmar.so with the project's own CMake and installs it into the rock's lib
-- folder, from where luarocks puts it on the tree's package.cpath. From a checkout:
--   luarocks make --local
-- Building needs the packages that scripts/install-deps.sh installs.
rockspec_format = "3.0"
package = "velmar"
version = "0.8.5-1"
source = {
  url = "git+file://.",
}
description = {
  summary = "Client library of a collaborative real-time text editing service, as a native Lua 5.1 module",
  detailed = [[
    An editor with an embedded Lua 5.1 or LuaJIT loads it with require "velmar" and, through
    it, logs in, joins workspaces, attaches to shared buffers, sends its own edits and cursors
    and receives everyone else's.
  ]],
}
dependencies = {
  "lua >= 5.1, < 5.2",
}
build = {
  type = "command",
  -- Only the module: no tests, no benchmarks. A warning stays a warning here, as another
  -- compiler may warn where the project's does not.
  build_command = [[
    cmake -S . -B build.luarocks -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      -DVELMAR_WERROR=OFF "-DVELMAR_INSTALL_LUA_CDIR=$(LIBDIR)" &&
    cmake --build build.luarocks --target velmar
  ]],
  install_command = [[cmake --install build.luarocks]],
}
