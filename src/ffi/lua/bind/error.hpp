// Errors that cross into Lua.
//
// Every failure the module reports to Lua is a `LuaError` value on the C++ side. It is
// raised in two steps, because PUC Lua unwinds with longjmp and would skip the destructors
// of anything alive in the raising frame: the C++ code parks the error with `park_error`
// and returns `kRaise`; the thin C entry (which owns no C++ objects) then calls
// `raise_parked`, which builds the Lua error object and raises it.
//
// In Lua the error object is a userdata whose `__tostring` gives the text, a newline and
// the traceback of the failing call in `debug.traceback`'s format.
#pragma once

#include <lua.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace velmar::ffi::lua {

class LuaError {
 public:
  enum class Kind {
    Runtime,      // "runtime error: <message>"
    BadArgument,  // "bad argument #2 to `send`: <cause>"
    FromLua,      // "error converting Lua nil to string (expected string or number)"
    WrongClass,   // "userdata is not expected type"
    Borrow,       // "error borrowing userdata"
    BorrowMut,    // "error mutably borrowing userdata"
    Destructed,   // "userdata has been destructed"
    Deserialize,  // "deserialize error: <message>"
    Memory,       // Lua's own "not enough memory"
  };

  static LuaError runtime(std::string message);
  // `position` counts Lua arguments from 1; `function` is empty for module functions.
  static LuaError bad_argument(int position, std::string_view function, LuaError cause);
  static LuaError bad_self(std::string_view function, LuaError cause);
  static LuaError from_lua(std::string_view lua_type, std::string_view target, std::string_view detail = {});
  static LuaError wrong_class();
  static LuaError borrow();
  static LuaError borrow_mut();
  static LuaError destructed();
  static LuaError deserialize(std::string message);
  static LuaError memory();

  Kind kind() const noexcept { return kind_; }
  // The message without the kind's prefix ("runtime error: ", "deserialize error: ").
  const std::string& message() const noexcept { return message_; }
  // The text Lua sees (before the traceback).
  std::string text() const;
  // The text for logs: RuntimeError("...") for a runtime error.
  std::string debug_text() const;

 private:
  LuaError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

// What C++ bodies return instead of a result count when they parked an error.
inline constexpr int kRaise = -1;

// Parks `error` for the calling thread; the next `raise_parked` raises it.
void park_error(const LuaError& error) noexcept;

// Raises the parked error as the error object, with the traceback of the running C
// function's call. Call it only from a frame that owns no C++ objects.
[[noreturn]] void raise_parked(lua_State* L);

// Pushes a new error object for `text` (without traceback) onto the stack.
void push_error_object(lua_State* L, std::string_view text);

// Runs `body` and turns every C++ exception into a parked error: the result is the body's
// result count, or kRaise.
template <class F>
int guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    park_error(LuaError::memory());
  } catch (const std::exception& e) {
    park_error(LuaError::runtime(e.what()));
  } catch (...) {
    park_error(LuaError::runtime("unknown failure"));
  }
  return kRaise;
}

// The C entry for a body: `int body(lua_State*)` returns a result count or kRaise.
template <int (*Body)(lua_State*)>
int entry(lua_State* L) {
  int n = guarded([L] { return Body(L); });
  if (n == kRaise) raise_parked(L);
  return n;
}

}  // namespace velmar::ffi::lua
