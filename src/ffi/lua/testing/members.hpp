// The names a class registers with the binding layer, in their order: a registrar that
// only records, for the specs that check a class's method table.
#pragma once

#include <lua.hpp>

#include <string>
#include <vector>

#include "ffi/lua/bind/class.hpp"

namespace velmar::ffi::lua::testing {

struct MemberNames {
  std::vector<std::string> names;
  template <auto F>
  void tostring() {
    names.emplace_back("__tostring");
  }
  template <auto F>
  void method(const char* name) {
    names.emplace_back(name);
  }
  template <auto F>
  void field(const char* name) {
    names.emplace_back(name);
  }
};

// Pushes an array of the names that class T registers, in order.
// The table is built under protection: the names are alive here.
template <class T>
Result<Pushed> push_member_names(lua_State* L) {
  MemberNames m;
  ClassTraits<T>::members(m);
  auto pushed = protected_call(L, 0, 1, [&m](lua_State* L) {
    lua_createtable(L, static_cast<int>(m.names.size()), 0);
    for (std::size_t i = 0; i < m.names.size(); ++i) {
      lua_pushlstring(L, m.names[i].data(), m.names[i].size());
      lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
  });
  if (!pushed) return std::move(pushed).error();
  return Pushed{1};
}

}  // namespace velmar::ffi::lua::testing
