// Every asynchronous method is one promise_of: its task owns its own copy of the handle and
// of its argument, since the userdata it was called on may be collected before the runtime
// runs it.
#include "ffi/lua/workspace.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi/lua/buffer.hpp"
#include "ffi/lua/cursor.hpp"
#include "ffi/lua/ext/a_sync.hpp"
#include "ffi/lua/ext/callback.hpp"
#include "ffi/lua/values.hpp"

namespace velmar::ffi::lua {

WorkspaceCallback lua_workspace_callback(std::string key) {
  return WorkspaceCallback([key = std::move(key)](Workspace workspace) {
    callback_channel().invoke(key, to_callback_arg(std::move(workspace)), false);
  });
}

namespace workspace_methods {

std::string tostring(const Workspace& w) { return debug_text(w); }

Result<Promise> create_buffer(const Workspace& w, std::string path) {
  return promise_of(&Workspace::create_buffer, w, std::move(path));
}

Result<Promise> attach_buffer(const Workspace& w, std::string path) {
  return promise_of(&Workspace::attach_buffer, w, std::move(path));
}

// Runs without a task and passes the handle's bool straight back, so a script learns the outcome
// from the return value and not from a Promise.
bool detach_buffer(const Workspace& w, std::string path) { return w.detach_buffer(path); }

Result<Promise> delete_buffer(const Workspace& w, std::string path) {
  return promise_of(&Workspace::delete_buffer, w, std::move(path));
}

// A new userdata on a copy of the attached controller, each call.
std::optional<BufferController> get_buffer(const Workspace& w, std::string path) { return w.get_buffer(path); }

Result<Promise> fetch_buffers(const Workspace& w) { return promise_of(&Workspace::fetch_buffers, w); }

Result<Promise> fetch_users(const Workspace& w) { return promise_of(&Workspace::fetch_users, w); }

// A missing filter stays an empty optional and is not turned into an empty string, so the
// workspace can tell the two apart.
std::vector<std::string> search_buffers(const Workspace& w, std::optional<std::string> filter) {
  return w.search_buffers(filter);
}

Result<Promise> fetch_buffer_users(const Workspace& w, std::string path) {
  return promise_of(&Workspace::fetch_buffer_users, w, std::move(path));
}

// callback and clear_callback build their registry key from this same text, which is how the
// second finds what the first stored.
std::string id(const Workspace& w) { return w.id(); }

// A new userdata on a copy of the workspace's one cursor controller, each call.
CursorController cursor(const Workspace& w) { return w.cursor(); }

std::vector<std::string> active_buffers(const Workspace& w) { return w.active_buffers(); }

std::vector<User> user_list(const Workspace& w) { return w.user_list(); }

// The waiting tasks take the core's operation, not the handle: the operation holds the
// workspace only while it is not waiting, and a waiting poll or recv must not keep the
// user in the workspace once the editor has let go of it.
Result<Promise> recv(const Workspace& w) { return promise_of(w.recv()); }

Result<Promise> try_recv(const Workspace& w) { return promise_of(&Workspace::try_recv, w); }

Result<Promise> poll(const Workspace& w) { return promise_of(w.poll()); }

// Nothing is armed unless the function was stored.
Result<void> callback(lua_State* L, const Workspace& w, LuaFunction fn) {
  std::string key = workspace_callback_key(w.id());
  // fn.index is a stack slot that means nothing after this call returns, so the function itself is
  // kept in the registry. Storing under a key that is already in use affects the other handles
  // that share it.
  Result<void> stored = registry_store(L, key, fn.index);
  if (!stored) return stored;
  // The armed callback receives the key alone, neither the function nor L. The move comes last
  // because registry_store still needed the key.
  w.callback(lua_workspace_callback(std::move(key)));
  return {};
}

// The armed callback is gone even when removing the function fails.
Result<void> clear_callback(lua_State* L, const Workspace& w) {
  // Disarming comes first: in the other order, an event arriving between the two steps could meet
  // an armed callback whose function had already left the registry.
  w.clear_callback();
  return registry_remove(L, workspace_callback_key(w.id()));
}

}  // namespace workspace_methods

}  // namespace velmar::ffi::lua
