// The Lua Workspace class: one joined workspace, as the client's attach hands it out.
//
// Every hand-out (a promise's value, `get_workspace`, a callback's argument) is a new
// userdata on a copy of the same handle, and so are the controllers that `get_buffer` and
// `cursor` give. Server calls and the event flow (`recv`, `try_recv`, `poll`) spawn one
// task and return its Promise; the rest read the workspace's containers at once. The Lua
// function of `callback` lives in the registry under a key made of the workspace's name
// alone, so every handle of it (and any other workspace of that name) shares it.
#pragma once

#include <lua.hpp>

#include <optional>
#include <string>
#include <vector>

#include "api/types.hpp"
#include "ffi/lua/bind/class.hpp"
#include "ffi/lua/bind/result.hpp"
#include "ffi/lua/buffer.hpp"
#include "ffi/lua/cursor.hpp"
#include "ffi/lua/ext/a_sync.hpp"
#include "ffi/lua/ext/callback.hpp"
#include "ffi/lua/values.hpp"
#include "workspace/workspace.hpp"

namespace velmar::ffi::lua {

// A Workspace handed to Lua as a promise's value or a callback's argument travels in its
// own slot (its Lua form: a new userdata each time).
template <>
struct HandleSlotOf<Workspace> {
  static constexpr HandleSlot value = HandleSlot::Workspace;
};

// The callback that `Workspace.callback(fn)` arms: run by the workspace worker after each
// event, it queues an invocation of the function under `key` with the workspace (once =
// false), and never touches Lua.
WorkspaceCallback lua_workspace_callback(std::string key);

// The methods, in the order the class registers them.
namespace workspace_methods {
std::string tostring(const Workspace& w);
Result<Promise> create_buffer(const Workspace& w, std::string path);
Result<Promise> attach_buffer(const Workspace& w, std::string path);
bool detach_buffer(const Workspace& w, std::string path);
Result<Promise> delete_buffer(const Workspace& w, std::string path);
std::optional<BufferController> get_buffer(const Workspace& w, std::string path);
Result<Promise> fetch_buffers(const Workspace& w);
Result<Promise> fetch_users(const Workspace& w);
std::vector<std::string> search_buffers(const Workspace& w, std::optional<std::string> filter);
Result<Promise> fetch_buffer_users(const Workspace& w, std::string path);
std::string id(const Workspace& w);
CursorController cursor(const Workspace& w);
std::vector<std::string> active_buffers(const Workspace& w);
std::vector<User> user_list(const Workspace& w);
Result<Promise> recv(const Workspace& w);
Result<Promise> try_recv(const Workspace& w);
Result<Promise> poll(const Workspace& w);
Result<void> callback(lua_State* L, const Workspace& w, LuaFunction fn);
Result<void> clear_callback(lua_State* L, const Workspace& w);
}  // namespace workspace_methods

template <>
struct ClassTraits<Workspace> {
  static constexpr const char* name = "Workspace";

  // A template over the registrar, so that the test module can read the order back.
  template <class M>
  static void members(M& m) {
    namespace w = workspace_methods;
    m.template tostring<&w::tostring>();
    m.template method<&w::create_buffer>("create_buffer");
    m.template method<&w::attach_buffer>("attach_buffer");
    m.template method<&w::detach_buffer>("detach_buffer");
    m.template method<&w::delete_buffer>("delete_buffer");
    m.template method<&w::get_buffer>("get_buffer");
    m.template method<&w::fetch_buffers>("fetch_buffers");
    m.template method<&w::fetch_users>("fetch_users");
    m.template method<&w::search_buffers>("search_buffers");
    m.template method<&w::fetch_buffer_users>("fetch_buffer_users");
    m.template method<&w::id>("id");
    m.template method<&w::cursor>("cursor");
    m.template method<&w::active_buffers>("active_buffers");
    m.template method<&w::user_list>("user_list");
    m.template method<&w::recv>("recv");
    m.template method<&w::try_recv>("try_recv");
    m.template method<&w::poll>("poll");
    m.template method<&w::callback>("callback");
    m.template method<&w::clear_callback>("clear_callback");
  }
};

}  // namespace velmar::ffi::lua
