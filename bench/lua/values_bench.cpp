// Costs at the Lua boundary that an editor pays per keystroke or per delivered change:
// reading a TextChange argument, writing a BufferUpdate table, and a failed call that
// raises the error object with its traceback.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <string>

#include "api/types.hpp"
#include "ffi/lua/bind/class.hpp"
#include "ffi/lua/values.hpp"

namespace {

using namespace velmar;
using namespace velmar::ffi::lua;

lua_State* new_state() {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  return L;
}

void BM_ReadTextChange(benchmark::State& state) {
  lua_State* L = new_state();
  std::string content(static_cast<std::size_t>(state.range(0)), 'x');
  lua_createtable(L, 0, 3);
  lua_pushinteger(L, 10);
  lua_setfield(L, -2, "start_idx");
  lua_pushinteger(L, 12);
  lua_setfield(L, -2, "end_idx");
  lua_pushlstring(L, content.data(), content.size());
  lua_setfield(L, -2, "content");
  for (auto _ : state) {
    auto r = text_change_from_lua(L, -1);
    benchmark::DoNotOptimize(r.ok());
  }
  lua_close(L);
}
BENCHMARK(BM_ReadTextChange)->Arg(1)->Arg(1024);

void BM_WriteBufferUpdate(benchmark::State& state) {
  lua_State* L = new_state();
  BufferUpdate update{std::int64_t{42}, Version{17, 4096}, TextChange{5, 5, "a"}};
  for (auto _ : state) {
    into_lua(L, update);
    lua_pop(L, 1);
  }
  lua_close(L);
}
BENCHMARK(BM_WriteBufferUpdate);

// A module function whose argument is refused: dispatch, error text, traceback, raise.
std::string takes_string(std::string s) { return s; }

void BM_RaiseBadArgument(benchmark::State& state) {
  lua_State* L = new_state();
  lua_pushcfunction(L, module_function<&takes_string>());
  lua_setglobal(L, "f");
  luaL_loadstring(L, "return pcall(f, {})");
  for (auto _ : state) {
    lua_pushvalue(L, -1);
    lua_call(L, 0, 2);
    lua_pop(L, 2);
  }
  lua_close(L);
}
BENCHMARK(BM_RaiseBadArgument);

}  // namespace
BENCHMARK_MAIN();
