// Userdata classes and method dispatch.
//
// A C++ type T becomes a Lua class by specialising ClassTraits<T>:
//
//   template <> struct ClassTraits<Driver> {
//     static constexpr const char* name = "Driver";
//     static void members(Members<Driver>& m) {
//       m.tostring<&driver_tostring>();
//       m.method<&driver_stop>("stop");
//     }
//   };
//
// A method is a plain function whose parameters say how it is called: an optional leading
// `lua_State*`, then `self` as `const T&` (a shared borrow), `T&` (an exclusive borrow) or
// `T` (the value is taken out and the userdata counts as destructed afterwards), then its
// arguments, each read by FromLua from position #2 on. It returns void, a pushable value,
// Result<...> of either, or Pushed. No body runs unless self and every argument converted.
//
// Each Lua state gets one metatable per class, built when the first value is pushed and
// kept in the registry. The userdata holds the value inline behind a borrow count.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ffi/lua/bind/convert.hpp"
#include "ffi/lua/bind/error.hpp"
#include "ffi/lua/bind/protect.hpp"
#include "ffi/lua/bind/result.hpp"

namespace velmar::ffi::lua {

template <class T>
struct ClassTraits;

template <class T>
concept LuaClass = requires {
  { ClassTraits<T>::name } -> std::convertible_to<const char*>;
};

namespace detail {

template <class T>
inline char class_key;  // its address keys the class's metatable in the registry

// The userdata's payload. `borrows` > 0 counts shared borrows, -1 marks an exclusive one.
// `tag` marks the block as ours: Lua code with the debug library can give any userdata
// our metatable, so the metatable alone proves nothing.
template <class T>
struct Cell {
  const void* tag = &class_key<T>;
  int borrows = 0;
  bool alive = false;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
  void destroy() noexcept {
    if (alive) {
      alive = false;
      value().~T();
    }
  }
};

template <class F>
struct FnTraits : FnTraits<decltype(&F::operator())> {};
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct FnTraits<R (*)(A...) noexcept> : FnTraits<R (*)(A...)> {};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) const> : FnTraits<R (*)(A...)> {};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) const noexcept> : FnTraits<R (*)(A...)> {};

template <class Tuple>
struct TakesState : std::false_type {};
template <class... A>
struct TakesState<std::tuple<lua_State*, A...>> : std::true_type {};

template <std::size_t N, class Tuple, std::size_t... I>
auto tuple_tail_impl(std::index_sequence<I...>) -> std::tuple<std::tuple_element_t<N + I, Tuple>...>;
// The tuple without its first N element types.
template <std::size_t N, class Tuple>
using TupleTail =
    decltype(tuple_tail_impl<N, Tuple>(std::make_index_sequence<std::tuple_size_v<Tuple> - N>()));

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class T>
void push_metatable(lua_State* L);

}  // namespace detail

// Pushes `value` as a new userdata of its class.
template <LuaClass T>
void push_userdata(lua_State* L, T&& value) {
  static_assert(alignof(T) <= alignof(void*) || alignof(T) <= alignof(double),
                "Lua 5.1 aligns userdata memory to 8 bytes");
  static_assert(std::is_nothrow_move_constructible_v<T>);
  detail::push_metatable<T>(L);  // first: a failure here leaves no half-made userdata
  void* mem = lua_newuserdata(L, sizeof(detail::Cell<T>));
  auto* cell = new (mem) detail::Cell<T>();
  new (cell->storage) T(std::move(value));
  cell->alive = true;
  lua_insert(L, -2);
  lua_setmetatable(L, -2);
}

// Pushes a new userdata on a copy of `value`, made in place, so that no copy lives outside
// the userdata while Lua allocates it. The copy must not throw.
template <LuaClass T>
void push_userdata_copy(lua_State* L, const T& value) {
  detail::push_metatable<T>(L);
  void* mem = lua_newuserdata(L, sizeof(detail::Cell<T>));
  auto* cell = new (mem) detail::Cell<T>();
  new (cell->storage) T(value);
  cell->alive = true;
  lua_insert(L, -2);
  lua_setmetatable(L, -2);
}

template <LuaClass T>
struct Push<T> {
  static void push(lua_State* L, T&& v) { push_userdata<T>(L, std::move(v)); }
};

namespace detail {

// The cell of the userdata at `index` when it is of class T, else nullptr.
template <class T>
Cell<T>* cell_of(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return nullptr;
  lua_pushlightuserdata(L, &class_key<T>);
  lua_rawget(L, LUA_REGISTRYINDEX);
  bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  // The size first: the tag may only be read inside a block that is large enough.
  if (!same || lua_objlen(L, index) != sizeof(Cell<T>)) return nullptr;
  auto* cell = static_cast<Cell<T>*>(lua_touserdata(L, index));
  return cell->tag == &class_key<T> ? cell : nullptr;
}

enum class SelfMode { Shared, Exclusive, Take };

template <class S, class T>
constexpr SelfMode self_mode() {
  using U = std::remove_cvref_t<S>;
  static_assert(std::is_same_v<U, T>, "the first parameter after lua_State* must be the class itself");
  if constexpr (std::is_lvalue_reference_v<S> && std::is_const_v<std::remove_reference_t<S>>) {
    return SelfMode::Shared;
  } else if constexpr (std::is_lvalue_reference_v<S>) {
    return SelfMode::Exclusive;
  } else {
    return SelfMode::Take;
  }
}

// Holds a borrow for the duration of a call.
template <class T>
class BorrowGuard {
 public:
  BorrowGuard(Cell<T>* cell, SelfMode mode) : cell_(cell), mode_(mode) {}
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  ~BorrowGuard() {
    if (mode_ == SelfMode::Shared) {
      --cell_->borrows;
    } else {
      cell_->borrows = 0;
    }
  }

 private:
  Cell<T>* cell_;
  SelfMode mode_;
};

// Checks argument #1 as self of class T; parks the bad-argument error on failure.
template <class T>
Cell<T>* check_self(lua_State* L, int given, const char* method) {
  if (given == 0) {
    park_error(LuaError::bad_self(method, LuaError::from_lua("missing argument", "userdata")));
    return nullptr;
  }
  if (lua_type(L, 1) != LUA_TUSERDATA) {
    std::string detail = std::string("expected userdata of type '") + ClassTraits<T>::name + "'";
    park_error(LuaError::bad_self(method, LuaError::from_lua(lua_type_name(L, 1), "userdata", detail)));
    return nullptr;
  }
  Cell<T>* cell = cell_of<T>(L, 1);
  if (cell == nullptr) {
    park_error(LuaError::bad_self(method, LuaError::wrong_class()));
    return nullptr;
  }
  if (!cell->alive) {
    park_error(LuaError::bad_self(method, LuaError::destructed()));
    return nullptr;
  }
  return cell;
}

template <class T>
bool take_borrow(Cell<T>* cell, SelfMode mode) {
  if (mode == SelfMode::Shared) {
    if (cell->borrows < 0) {
      park_error(LuaError::borrow());
      return false;
    }
    ++cell->borrows;
    return true;
  }
  if (cell->borrows != 0) {
    park_error(LuaError::borrow_mut());
    return false;
  }
  cell->borrows = -1;
  return true;
}

// Reads the arguments into `out`, the first from position `first`. Stops at the first
// failure, which it parks as a bad-argument error.
template <class... A, std::size_t... I>
bool read_args(lua_State* L, int first, const char* function, std::tuple<std::optional<A>...>& out,
               std::index_sequence<I...>) {
  bool ok = true;
  auto one = [&](auto& slot, int position) {
    using V = typename std::remove_reference_t<decltype(slot)>::value_type;
    auto r = FromLua<V>::read(L, position);
    if (!r) {
      park_error(LuaError::bad_argument(position, function, std::move(r).error()));
      return false;
    }
    slot.emplace(std::move(r).value());
    return true;
  };
  ((ok = ok && one(std::get<I>(out), first + static_cast<int>(I))), ...);
  (void)one;
  return ok;
}

template <class... A>
struct ArgTuple;
template <class... A>
struct ArgTuple<std::tuple<A...>> {
  using Slots = std::tuple<std::optional<std::remove_cvref_t<A>>...>;
  static constexpr std::size_t size = sizeof...(A);
};

// Pushing these allocates nothing in Lua, so it needs no protection.
template <class U>
constexpr bool kPushIsPlain = std::is_same_v<U, bool> || std::is_same_v<U, Nil> || std::is_integral_v<U>;

// Pushes what a body returned; the result count or kRaise. The push runs under protection:
// the returned value, the arguments and the borrow are all alive in the frames above.
template <class R>
int push_results(lua_State* L, R&& r) {
  using U = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<U, Pushed>) {
    return r.count;
  } else if constexpr (IsResult<U>::value) {
    if (!r) {
      park_error(r.error());
      return kRaise;
    }
    if constexpr (std::is_same_v<U, Result<void>>) {
      return 0;
    } else {
      return push_results(L, std::move(r).value());
    }
  } else if constexpr (kPushIsPlain<U>) {
    Push<U>::push(L, std::move(r));
    return 1;
  } else {
    auto push = [&r](lua_State* L) {
      Push<U>::push(L, std::move(r));
      return 1;
    };
    auto pushed = lua::protected_call(L, 0, 1, push);
    if (!pushed) {
      park_error(pushed.error());
      return kRaise;
    }
    return 1;
  }
}

template <class V>
constexpr bool kReadsText = requires { FromLua<V>::kText; };
template <class V>
constexpr bool kReadsRecord = requires { FromLua<V>::kRecord; };

template <class Slots>
struct ArgKinds;
template <class... V>
struct ArgKinds<std::tuple<std::optional<V>...>> {
  static constexpr std::size_t size = sizeof...(V);
  static constexpr bool text[] = {kReadsText<V>..., false};
  static constexpr bool any_text = (kReadsText<V> || ... || false);
  static constexpr bool any_record = (kReadsRecord<V> || ... || false);
};

// Does, under protection, the Lua work that reading the arguments would otherwise do while
// their C++ values are being built: each number at one of the `n` text positions becomes
// its Lua text in place, and for a record the stack gets its room and the array marker is
// made. Parks the error and returns false when Lua fails.
bool prepare_reads(lua_State* L, const int* positions, int n, bool record);

// prepare_reads for the arguments from position `first` on, when any need it.
template <class Slots>
bool prepare_args(lua_State* L, int first) {
  using Kinds = ArgKinds<Slots>;
  if constexpr (Kinds::any_text || Kinds::any_record) {
    int positions[Kinds::size + 1];
    int n = 0;
    for (std::size_t i = 0; i < Kinds::size; ++i) {
      const int position = first + static_cast<int>(i);
      if (Kinds::text[i] && lua_type(L, position) == LUA_TNUMBER) positions[n++] = position;
    }
    if (n > 0 || Kinds::any_record) return prepare_reads(L, positions, n, Kinds::any_record);
  }
  return true;
}

template <auto F, class... Pre, class Slots, std::size_t... I>
int call_with(lua_State* L, Slots& slots, std::index_sequence<I...>, Pre&&... pre) {
  using Ret = typename FnTraits<decltype(F)>::Ret;
  if constexpr (std::is_void_v<Ret>) {
    F(std::forward<Pre>(pre)..., std::move(*std::get<I>(slots))...);
    return 0;
  } else {
    return push_results(L, F(std::forward<Pre>(pre)..., std::move(*std::get<I>(slots))...));
  }
}

// The body of one method of class T: self, borrow, arguments, call, results.
template <class T, auto F>
int method_body(lua_State* L) {
  using Params = typename FnTraits<decltype(F)>::Args;
  constexpr bool with_state = TakesState<Params>::value;
  using AfterState = TupleTail<with_state ? 1 : 0, Params>;
  using Self = std::tuple_element_t<0, AfterState>;
  using Args = TupleTail<1, AfterState>;
  constexpr SelfMode mode = self_mode<Self, T>();

  const char* name = lua_tostring(L, lua_upvalueindex(1));
  int given = lua_gettop(L);
  Cell<T>* cell = check_self<T>(L, given, name);
  if (cell == nullptr) return kRaise;
  constexpr int wanted = 1 + static_cast<int>(ArgTuple<Args>::size);
  if (given < wanted) lua_settop(L, wanted);  // missing arguments read as nil
  // Before the borrow: a failure in Lua here leaves nothing held.
  if (!prepare_args<typename ArgTuple<Args>::Slots>(L, 2)) return kRaise;
  if (!take_borrow(cell, mode)) return kRaise;
  BorrowGuard<T> guard(cell, mode);

  typename ArgTuple<Args>::Slots slots;
  if (!read_args(L, 2, name, slots, std::make_index_sequence<ArgTuple<Args>::size>())) return kRaise;

  auto seq = std::make_index_sequence<ArgTuple<Args>::size>();
  if constexpr (mode == SelfMode::Take) {
    T taken = std::move(cell->value());
    cell->destroy();
    if constexpr (with_state) {
      return call_with<F>(L, slots, seq, L, std::move(taken));
    } else {
      return call_with<F>(L, slots, seq, std::move(taken));
    }
  } else {
    if constexpr (with_state) {
      return call_with<F>(L, slots, seq, L, cell->value());
    } else {
      return call_with<F>(L, slots, seq, cell->value());
    }
  }
}

template <class T, auto F>
int method_entry(lua_State* L) {
  int n = guarded([L] { return method_body<T, F>(L); });
  if (n == kRaise) raise_parked(L);
  return n;
}

// The body of a module function: arguments from #1, no self.
template <auto F>
int function_body(lua_State* L) {
  using Params = typename FnTraits<decltype(F)>::Args;
  constexpr bool with_state = TakesState<Params>::value;
  using Args = TupleTail<with_state ? 1 : 0, Params>;
  constexpr int wanted = static_cast<int>(ArgTuple<Args>::size);
  if (lua_gettop(L) < wanted) lua_settop(L, wanted);
  if (!prepare_args<typename ArgTuple<Args>::Slots>(L, 1)) return kRaise;
  typename ArgTuple<Args>::Slots slots;
  if (!read_args(L, 1, "", slots, std::make_index_sequence<ArgTuple<Args>::size>())) return kRaise;
  auto seq = std::make_index_sequence<ArgTuple<Args>::size>();
  if constexpr (with_state) {
    return call_with<F>(L, slots, seq, L);
  } else {
    return call_with<F>(L, slots, seq);
  }
}

template <auto F>
int function_entry(lua_State* L) {
  int n = guarded([L] { return function_body<F>(L); });
  if (n == kRaise) raise_parked(L);
  return n;
}

template <class T>
int gc_entry(lua_State* L) {
  // Also reached by a hand-made call of the metamethod: touch only our own, idle cells.
  Cell<T>* cell = cell_of<T>(L, 1);
  if (cell != nullptr && cell->borrows == 0) cell->destroy();
  return 0;
}

// __index of a class with fields: methods first, then field getters (called with self).
int index_with_fields(lua_State* L);

}  // namespace detail

// A module function (no self) as a lua_CFunction.
template <auto F>
constexpr lua_CFunction module_function() {
  return &detail::function_entry<F>;
}

// Registers the members of class T into the metatable under construction.
template <class T>
class Members {
 public:
  Members(lua_State* L, int metatable, int methods, int fields)
      : L_(L), metatable_(metatable), methods_(methods), fields_(fields) {}

  template <auto F>
  void tostring() {
    add(metatable_, "__tostring", &detail::method_entry<T, F>);
  }
  template <auto F>
  void method(const char* name) {
    add(methods_, name, &detail::method_entry<T, F>);
  }
  // A value read as `obj.name`; F takes self as `const T&`.
  template <auto F>
  void field(const char* name) {
    add(fields_, name, &detail::method_entry<T, F>);
    has_fields_ = true;
  }

  bool has_fields() const { return has_fields_; }

 private:
  void add(int table, const char* name, lua_CFunction fn) {
    lua_pushstring(L_, name);
    lua_pushstring(L_, name);
    lua_pushcclosure(L_, fn, 1);
    lua_rawset(L_, table);
  }

  lua_State* L_;
  int metatable_;
  int methods_;
  int fields_;
  bool has_fields_ = false;
};

namespace detail {

template <class T>
void push_metatable(lua_State* L) {
  lua_pushlightuserdata(L, &class_key<T>);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 3);
  int mt = lua_gettop(L);
  lua_newtable(L);
  int methods = lua_gettop(L);
  lua_newtable(L);
  int fields = lua_gettop(L);
  Members<T> members(L, mt, methods, fields);
  ClassTraits<T>::members(members);
  lua_pushliteral(L, "__gc");
  lua_pushcfunction(L, &gc_entry<T>);
  lua_rawset(L, mt);
  lua_pushliteral(L, "__index");
  if (members.has_fields()) {
    lua_pushvalue(L, methods);
    lua_pushvalue(L, fields);
    lua_pushcclosure(L, &index_with_fields, 2);
  } else {
    lua_pushvalue(L, methods);
  }
  lua_rawset(L, mt);
  lua_settop(L, mt);
  lua_pushlightuserdata(L, &class_key<T>);
  lua_pushvalue(L, mt);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

}  // namespace detail

}  // namespace velmar::ffi::lua
