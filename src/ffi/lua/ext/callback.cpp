/*
 * Carries values and callbacks from library threads to Lua through a locked queue and functions
 * kept in the Lua registry. Producers append entries without touching a Lua state; poll_callback
 * takes an entry on the polling thread, looks up its function by key and returns it with the
 * converted argument. Two locks are involved: `rx` admits one poller at a time, and `mu_` covers a
 * single push or take. Failures of the Lua steps come back as results, are parked, and are raised
 * after the C++ objects of the poll are gone.
 */
#include "ffi/lua/ext/callback.hpp"

#include "ffi/lua/bind/class.hpp"
#include "ffi/lua/values.hpp"
#include "log/log.hpp"

namespace velmar::ffi::lua {

namespace {

constexpr std::string_view kTarget = "velmar::ffi::lua::ext::callback";

template <class V>
constexpr bool kIsHandle = false;
template <HandleSlot Slot>
constexpr bool kIsHandle<HandleArg<Slot>> = true;

template <class T>
void push_optional(lua_State* L, const std::optional<T>& v) {
  if (v) {
    into_lua(L, *v);
  } else {
    lua_pushnil(L);
  }
}

}  // namespace

// Picks the push by the type held, at compile time, so a new alternative that fits no earlier
// branch must have a free `into_lua` overload.
void CallbackArg::into_lua(lua_State* L) const {
  std::visit(
      [L](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          lua_pushnil(L);
        } else if constexpr (std::is_same_v<V, std::string>) {
          lua_pushlstring(L, v.data(), v.size());
        } else if constexpr (std::is_same_v<V, std::vector<std::string>> || std::is_same_v<V, std::vector<User>>) {
          Push<std::decay_t<decltype(v)>>::push(L, v);
        } else if constexpr (kIsHandle<V>) {
          // A default-made HandleArg has a null `push`; it becomes nil instead of a call through a
          // null pointer.
          if (v.push != nullptr) {
            v.push(L, v.handle.get());
          } else {
            lua_pushnil(L);
          }
        } else if constexpr (requires { v.has_value(); }) {
          push_optional(L, v);
        } else {
          // Qualified because the member of the same name would otherwise hide the free function.
          lua::into_lua(L, v);
        }
      },
      value_);
}

void CallbackChannel::push(CallbackMessage message) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(message));
}

void CallbackChannel::invoke(std::string key, CallbackArg arg, bool once) {
  push(CallbackMessage{CallbackMessage::Invoke{std::move(arg), std::move(key), once}});
}

void CallbackChannel::failure(const LuaError& error, std::optional<std::string> key) {
  push(CallbackMessage{CallbackMessage::Failure{error.debug_text(), std::move(key)}});
}

void CallbackChannel::release(std::string key) { push(CallbackMessage{CallbackMessage::Release{std::move(key)}}); }

std::optional<CallbackMessage> CallbackChannel::try_take() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  CallbackMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

CallbackChannel& callback_channel() {
  // Never destroyed: producers on other threads may still queue at exit.
  static CallbackChannel* channel = new CallbackChannel();
  return *channel;
}

// The value is copied to the top first, since `index` refers to the caller's stack while the
// protected function sees the copy as its slot 1. The insert then puts the key beneath the value,
// the order lua_rawset expects.
Result<void> registry_store(lua_State* L, std::string_view key, int index) {
  lua_pushvalue(L, index);
  return protected_call(L, 1, 0, [key](lua_State* L) {
    lua_pushlstring(L, key.data(), key.size());
    lua_insert(L, 1);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return 0;
  });
}

// Storing nil deletes the entry; a key that is not there is no error.
Result<void> registry_remove(lua_State* L, std::string_view key) {
  return protected_call(L, 0, 0, [key](lua_State* L) {
    lua_pushlstring(L, key.data(), key.size());
    lua_pushnil(L);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return 0;
  });
}

// A missing key succeeds too and pushes nil, so the caller has to check the type.
Result<void> registry_push(lua_State* L, std::string_view key) {
  return protected_call(L, 0, 1, [key](lua_State* L) {
    lua_pushlstring(L, key.data(), key.size());
    lua_rawget(L, LUA_REGISTRYINDEX);
    return 1;
  });
}

// Workspace "w" and path "a.txt" give "velmar-buffercontroller(w:a.txt)-callback-registry".
std::string buffer_callback_key(std::string_view workspace_id, std::string_view path) {
  std::string key = "velmar-buffercontroller(";
  key.append(workspace_id).append(":").append(path).append(")-callback-registry");
  return key;
}

std::string cursor_callback_key(std::string_view workspace_id) {
  std::string key = "velmar-cursorcontroller(";
  key.append(workspace_id).append(")-callback-registry");
  return key;
}

std::string workspace_callback_key(std::string_view workspace_id) {
  std::string key = "velmar-workspace(";
  key.append(workspace_id).append(")-callback-registry");
  return key;
}

namespace {

// Takes one entry (skipping silent releases) and leaves the lock before any Lua work, so
// that nothing Lua raises can leave the queue locked.
// `failed` tells a failure of Lua (parked) from an empty queue.
std::optional<CallbackMessage> take_entry(lua_State* L, CallbackChannel& channel, bool& failed) {
  for (;;) {
    std::optional<CallbackMessage> m;
    {
      // A poll that finds the lock held returns no values, just as for an empty queue, so an empty
      // answer does not prove that nothing is queued.
      std::unique_lock lock(channel.rx, std::try_to_lock);
      if (!lock.owns_lock()) {
        log::debug(kTarget, "backing off from callback mutex: {}", "the lock is held elsewhere");
        return std::nullopt;
      }
      m = channel.try_take();
    }
    if (!m) return std::nullopt;
    if (auto* r = std::get_if<CallbackMessage::Release>(&m->value)) {
      if (auto removed = registry_remove(L, r->key); !removed) {
        park_error(removed.error());
        failed = true;
        return std::nullopt;
      }
      // With a Release followed by an Invoke queued, one poll handles both and returns the Invoke.
      continue;
    }
    return m;
  }
}

// Every Lua step below runs under protection: the taken message is alive throughout.
int poll_callback_body(lua_State* L) {
  bool failed = false;
  std::optional<CallbackMessage> m = take_entry(L, callback_channel(), failed);
  if (!m) return failed ? kRaise : 0;
  if (auto* f = std::get_if<CallbackMessage::Failure>(&m->value)) {
    log::error(kTarget, "callback returned error: {}", f->text);
    if (f->key) {
      if (auto removed = registry_remove(L, *f->key); !removed) {
        park_error(removed.error());
        return kRaise;
      }
    }
    return 0;
  }
  auto& invoke = std::get<CallbackMessage::Invoke>(m->value);
  if (auto pushed = registry_push(L, invoke.key); !pushed) {
    park_error(pushed.error());
    return kRaise;
  }
  // Reached when the function was released before its Invoke was taken: the lookup gave nil. The
  // entry is dropped with a log line and the poll returns no values, even if more entries wait.
  if (lua_type(L, -1) != LUA_TFUNCTION) {
    LuaError e = LuaError::from_lua(lua_type_name(L, -1), "function");
    lua_pop(L, 1);
    log::error(kTarget, "could not get callback to invoke: {}", e.text());
    return 0;
  }
  // The function is already on the stack, which keeps it from being collected once its registry
  // entry is gone.
  if (invoke.once) {
    if (auto removed = registry_remove(L, invoke.key); !removed) {
      park_error(removed.error());
      return kRaise;
    }
  }
  auto arg = protected_call(L, 0, 1, [&invoke](lua_State* L) {
    invoke.arg.into_lua(L);
    return 1;
  });
  if (!arg) {
    park_error(arg.error());
    return kRaise;
  }
  // The stack top holds the function, then its argument.
  return 2;
}

}  // namespace

int poll_callback(lua_State* L) {
  int n = guarded([L] { return poll_callback_body(L); });
  // Raised here, after the body has returned, because a Lua error may jump past destructors and
  // the body owns the message.
  if (n == kRaise) raise_parked(L);
  return n;
}

}  // namespace velmar::ffi::lua
