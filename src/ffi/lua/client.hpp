// The Lua Client class and the module function `connect` that makes one.
#pragma once

#include <lua.hpp>

#include "api/config.hpp"
#include "client/client.hpp"
#include "ffi/lua/bind/class.hpp"
#include "ffi/lua/ext/a_sync.hpp"
#include "ffi/lua/values.hpp"

namespace velmar::ffi::lua {

// connect(config): a Promise of a Client, returned before any network work.
Result<Promise> connect(Config config);

template <>
struct ClassTraits<Client> {
  static constexpr const char* name = "Client";
  static void members(Members<Client>& m);
};

}  // namespace velmar::ffi::lua
