#include "ffi/lua/ext/callback.hpp"

#include "ffi/lua/bind/class.hpp"
#include "ffi/lua/buffer.hpp"
#include "ffi/lua/workspace.hpp"
#include "ffi/lua/values.hpp"
#include "log/log.hpp"

namespace velmar::ffi::lua {

namespace {

constexpr std::string_view kTarget = "velmar::ffi::lua::ext::callback";

template <class T>
void push_optional(lua_State* L, const std::optional<T>& v) {
  if (v) {
    into_lua(L, *v);
  } else {
    lua_pushnil(L);
  }
}

}  // namespace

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
        } else if constexpr (std::is_same_v<V, HandleArg<4>> || std::is_same_v<V, HandleArg<5>> ||
                             std::is_same_v<V, HandleArg<6>> || std::is_same_v<V, HandleArg<7>>) {
          if (v.push != nullptr) {
            v.push(L, v.handle.get());
          } else {
            lua_pushnil(L);
          }
        } else if constexpr (requires { v.has_value(); }) {
          push_optional(L, v);
        } else {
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

void registry_store(lua_State* L, std::string_view key, int index) {
  index = abs_index(L, index);
  lua_pushlstring(L, key.data(), key.size());
  lua_pushvalue(L, index);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

void registry_remove(lua_State* L, std::string_view key) {
  lua_pushlstring(L, key.data(), key.size());
  lua_pushnil(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

void registry_push(lua_State* L, std::string_view key) {
  lua_pushlstring(L, key.data(), key.size());
  lua_rawget(L, LUA_REGISTRYINDEX);
}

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

BufferCallback lua_buffer_callback(std::string key) {
  return BufferCallback([key = std::move(key)](BufferController controller) {
    callback_channel().invoke(key, buffer_controller_arg(std::move(controller)), false);
  });
}

WorkspaceCallback lua_workspace_callback(std::string key) {
  return WorkspaceCallback([key = std::move(key)](Workspace workspace) {
    callback_channel().invoke(key, CallbackArg(handle_arg<7>(std::move(workspace))), false);
  });
}

namespace {

// Takes one entry (skipping silent releases) and leaves the lock before any Lua work, so
// that nothing Lua raises can leave the queue locked.
std::optional<CallbackMessage> take_entry(lua_State* L, CallbackChannel& channel) {
  for (;;) {
    std::optional<CallbackMessage> m;
    {
      std::unique_lock lock(channel.rx, std::try_to_lock);
      if (!lock.owns_lock()) {
        log::debug(kTarget, "backing off from callback mutex: {}", "the lock is held elsewhere");
        return std::nullopt;
      }
      m = channel.try_take();
    }
    if (!m) return std::nullopt;
    if (auto* r = std::get_if<CallbackMessage::Release>(&m->value)) {
      registry_remove(L, r->key);
      continue;
    }
    return m;
  }
}

int poll_callback_body(lua_State* L) {
  std::optional<CallbackMessage> m = take_entry(L, callback_channel());
  if (!m) return 0;
  if (auto* f = std::get_if<CallbackMessage::Failure>(&m->value)) {
    log::error(kTarget, "callback returned error: {}", f->text);
    if (f->key) registry_remove(L, *f->key);
    return 0;
  }
  auto& invoke = std::get<CallbackMessage::Invoke>(m->value);
  registry_push(L, invoke.key);
  if (lua_type(L, -1) != LUA_TFUNCTION) {
    LuaError e = LuaError::from_lua(lua_type_name(L, -1), "function");
    lua_pop(L, 1);
    log::error(kTarget, "could not get callback to invoke: {}", e.text());
    return 0;
  }
  if (invoke.once) registry_remove(L, invoke.key);
  invoke.arg.into_lua(L);
  return 2;
}

}  // namespace

int poll_callback(lua_State* L) {
  int n = guarded([L] { return poll_callback_body(L); });
  if (n == kRaise) raise_parked(L);
  return n;
}

}  // namespace velmar::ffi::lua
