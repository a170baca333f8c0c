/*
 * Composes error messages and turns them into Lua error objects. park_error stores a failure's
 * text in a thread-local slot; raise_parked later reads that slot, appends a newline and the
 * traceback, wraps the result in a userdata and raises it. The error objects of a Lua state share
 * one metatable, made on first use and kept in the registry under the address of a static char.
 * The same address tags each object's memory, which is how __tostring recognises it.
 */
#include "ffi/lua/bind/error.hpp"

#include <cstring>

#include "api/types.hpp"

namespace velmar::ffi::lua {

LuaError LuaError::runtime(std::string message) { return {Kind::Runtime, std::move(message)}; }

LuaError LuaError::bad_argument(int position, std::string_view function, LuaError cause) {
  std::string text = "bad argument #" + std::to_string(position);
  if (!function.empty()) {
    text += " to `";
    text += function;
    text += "`";
  }
  text += ": ";
  // The cause is flattened to text, so its kind is lost and a runtime cause keeps its "runtime
  // error: " prefix inside the message.
  text += cause.text();
  return {Kind::BadArgument, std::move(text)};
}

LuaError LuaError::bad_self(std::string_view function, LuaError cause) {
  std::string text = "bad argument `self` to `";
  text += function;
  text += "`: ";
  text += cause.text();
  return {Kind::BadArgument, std::move(text)};
}

LuaError LuaError::from_lua(std::string_view lua_type, std::string_view target, std::string_view detail) {
  std::string text = "error converting Lua ";
  text += lua_type;
  text += " to ";
  text += target;
  if (!detail.empty()) {
    text += " (";
    text += detail;
    text += ")";
  }
  return {Kind::FromLua, std::move(text)};
}

LuaError LuaError::wrong_class() { return {Kind::WrongClass, "userdata is not expected type"}; }
LuaError LuaError::borrow() { return {Kind::Borrow, "error borrowing userdata"}; }
LuaError LuaError::borrow_mut() { return {Kind::BorrowMut, "error mutably borrowing userdata"}; }
LuaError LuaError::destructed() { return {Kind::Destructed, "userdata has been destructed"}; }
LuaError LuaError::deserialize(std::string message) { return {Kind::Deserialize, std::move(message)}; }
LuaError LuaError::memory() { return {Kind::Memory, "not enough memory"}; }

std::string LuaError::text() const {
  switch (kind_) {
    case Kind::Runtime: return "runtime error: " + message_;
    case Kind::Deserialize: return "deserialize error: " + message_;
    // The messages of the other kinds are already complete.
    default: return message_;
  }
}

std::string LuaError::debug_text() const {
  const char* name = "RuntimeError";
  switch (kind_) {
    case Kind::Runtime: name = "RuntimeError"; break;
    case Kind::BadArgument: name = "BadArgument"; break;
    case Kind::FromLua: name = "FromLuaConversionError"; break;
    case Kind::WrongClass: name = "UserDataTypeMismatch"; break;
    case Kind::Borrow: name = "UserDataBorrowError"; break;
    case Kind::BorrowMut: name = "UserDataBorrowMutError"; break;
    case Kind::Destructed: name = "UserDataDestructed"; break;
    case Kind::Deserialize: name = "DeserializeError"; break;
    case Kind::Memory: name = "MemoryError"; break;
  }
  return std::string(name) + "(" + debug_quoted(message_) + ")";
}

namespace {

// The parked error of this thread. Its storage is static, so a longjmp out of
// `raise_parked` (memory exhausted while building the object) leaks nothing.
struct Parked {
  std::string text;
  bool memory = false;
};
// One slot per thread: parking again before the raise replaces the earlier error.
thread_local Parked parked;

// Only the address matters, as registry key and as tag; the value is not used.
char error_metatable_key;

// Error objects hold their text inline: [tag][length][bytes]. The tag marks the block
// as ours, since Lua code with the debug library can give any userdata our metatable.
struct ErrorBlob {
  const void* tag;
  std::size_t length;
  // Declared with one element, but the block is allocated to hold `length` bytes. No terminating
  // zero is stored, so readers need the length.
  char bytes[1];
};

// Returns null unless the value is one of our error objects, and leaves the stack as it found it.
const ErrorBlob* error_blob(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return nullptr;
  lua_pushlightuserdata(L, &error_metatable_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  bool ours = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  const std::size_t size = lua_objlen(L, index);
  // The size is tested before the tag and length are read, because a smaller block would be read
  // past its end. The stored length must then match the block exactly.
  if (!ours || size < offsetof(ErrorBlob, bytes)) return nullptr;
  const auto* blob = static_cast<const ErrorBlob*>(lua_touserdata(L, index));
  if (blob->tag != &error_metatable_key || blob->length != size - offsetof(ErrorBlob, bytes)) return nullptr;
  return blob;
}

int error_tostring_body(lua_State* L) {
  const ErrorBlob* blob = error_blob(L, 1);
  if (blob == nullptr) {
    // Gives "bad argument `self` to `__tostring`: userdata is not expected type".
    park_error(LuaError::bad_self("__tostring", LuaError::wrong_class()));
    return kRaise;
  }
  lua_pushlstring(L, blob->bytes, blob->length);
  return 1;
}

void push_error_metatable(lua_State* L) {
  lua_pushlightuserdata(L, &error_metatable_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, entry<error_tostring_body>);
  lua_setfield(L, -2, "__tostring");
  lua_pushlightuserdata(L, &error_metatable_key);
  // rawset pops the key and this copy, so the original table stays on top as the result.
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// Lua's traceback, from the running C function (level 0) outwards, in the format of
// `debug.traceback`: at most 12 leading and 10 trailing levels around a "...".
void push_traceback(lua_State* L) {
  constexpr int kFirst = 12;
  constexpr int kLast = 10;
  int base = lua_gettop(L);
  lua_pushliteral(L, "stack traceback:");
  lua_Debug ar;
  int level = 0;
  bool first_part = true;
  while (lua_getstack(L, level++, &ar)) {
    if (level > kFirst && first_part) {
      // `level` is already one past the level just fetched. With 23 levels or fewer, level 23 does
      // not exist, so the count steps back and everything is printed. With 30, `level` climbs from
      // 13 to 20: levels 0 to 11 and 20 to 29 are shown. Either way `ar` was overwritten, hence
      // the `continue` to fetch it again.
      if (!lua_getstack(L, level + kLast, &ar)) {
        level--;
      } else {
        lua_pushliteral(L, "\n\t...");
        while (lua_getstack(L, level + kLast, &ar)) level++;
      }
      first_part = false;
      continue;
    }
    lua_pushliteral(L, "\n\t");
    lua_getinfo(L, "Snl", &ar);
    lua_pushfstring(L, "%s:", ar.short_src);
    if (ar.currentline > 0) lua_pushfstring(L, "%d:", ar.currentline);
    // Without a known name, the first letter of `what` decides between main chunk, C function,
    // tail call and Lua function.
    if (*ar.namewhat != '\0') {
      lua_pushfstring(L, " in function '%s'", ar.name);
    } else if (*ar.what == 'm') {
      lua_pushliteral(L, " in main chunk");
    } else if (*ar.what == 'C' || *ar.what == 't') {
      lua_pushliteral(L, " ?");
    } else {
      lua_pushfstring(L, " in function <%s:%d>", ar.short_src, ar.linedefined);
    }
    // Joining the pieces on each pass keeps stack use constant however deep the call chain is.
    lua_concat(L, lua_gettop(L) - base);
  }
  lua_concat(L, lua_gettop(L) - base);
}

}  // namespace

void park_error(const LuaError& error) noexcept {
  try {
    parked.text = error.text();
    parked.memory = false;
  } catch (...) {
    // Storing the text failed, so only a flag is set, which allocates nothing. An exception
    // leaving this noexcept function would end the program.
    parked.memory = true;
  }
}

void push_error_object(lua_State* L, std::string_view text) {
  push_error_metatable(L);
  auto* blob = static_cast<ErrorBlob*>(lua_newuserdata(L, offsetof(ErrorBlob, bytes) + text.size()));
  blob->tag = &error_metatable_key;
  blob->length = text.size();
  std::memcpy(blob->bytes, text.data(), text.size());
  // Puts the userdata below the metatable, which lua_setmetatable then pops, leaving the object on
  // top.
  lua_insert(L, -2);
  lua_setmetatable(L, -2);
}

void raise_parked(lua_State* L) {
  // Eight slots cover the fullest moment: the text, the newline and up to six traceback pieces in
  // the pass after the "...".
  lua_checkstack(L, 8);
  if (parked.memory) {
    lua_pushliteral(L, "not enough memory");
  } else {
    lua_pushlstring(L, parked.text.data(), parked.text.size());
  }
  lua_pushliteral(L, "\n");
  push_traceback(L);
  lua_concat(L, 3);
  std::size_t len = 0;
  const char* s = lua_tolstring(L, -1, &len);
  // The joined string stays on the stack beneath the new object, so the view remains valid even if
  // the allocation runs the garbage collector.
  push_error_object(L, std::string_view(s, len));
  lua_error(L);
  // lua_error does not return, but its declared int result does not tell the compiler so.
  __builtin_unreachable();
}

}  // namespace velmar::ffi::lua
