// Cursor controllers for the specs before a workspace exists: a controller whose worker
// talks to an in-memory server side (`CursorServer`), through which a spec adds and
// removes participants, pushes other users' cursors, reads the positions that went out,
// and ends or fails the server stream; and a controller whose worker has already stopped.
#include <lua.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cursor/worker.hpp"
#include "workspace/inner.hpp"
#include "ffi/lua/bind/class.hpp"
#include "ffi/lua/testing/members.hpp"
#include "ffi/lua/testing/probe.hpp"
#include "ffi/lua/cursor.hpp"
#include "ffi/lua/testing/probe.hpp"
#include "ffi/lua/values.hpp"
#include "runtime/runtime.hpp"

namespace velmar::ffi::lua::testing {

// The server's side of one cursor stream and the participant map the worker reads.
// Used on the Lua thread only.
struct CursorServer {
  std::shared_ptr<UserMap> users;
  std::map<std::string, Uuid> ids;  // every name a test used, participant or not
  std::optional<runtime::UnboundedSender<network::detail::RawItem>> server;
  std::optional<runtime::Receiver<proto::CursorPosition>> sent;
  CursorController controller;

  const Uuid& id_of(const std::string& name) {
    auto it = ids.find(name);
    if (it == ids.end()) it = ids.emplace(name, Uuid::new_v4()).first;
    return it->second;
  }
};

}  // namespace velmar::ffi::lua::testing

namespace velmar::ffi::lua {

template <>
struct ClassTraits<testing::CursorServer> {
  static constexpr const char* name = "CursorServer";
  static void members(Members<testing::CursorServer>& m);
};

}  // namespace velmar::ffi::lua

namespace velmar::ffi::lua::testing {
namespace {

// cursor_server(workspace): a CursorServer whose worker runs on the runtime.
Result<CursorServer> cursor_server(std::string workspace) {
  try {
    runtime::runtime();
  } catch (const std::exception& e) {
    return LuaError::runtime(e.what());
  }
  auto users = std::make_shared<UserMap>();
  auto [out_tx, out_rx] = runtime::channel<proto::CursorPosition>(128);
  auto [srv_tx, srv_rx] = runtime::unbounded_channel<network::detail::RawItem>();
  CursorController c =
      spawn_cursor_worker([users](const Uuid& id) { return users->get(id); }, std::move(out_tx),
                          CursorIncoming(network::detail::RawStream{std::move(srv_rx), nullptr}), std::move(workspace))
          .controller;
  track_handle(c.inner());
  return CursorServer{std::move(users), {}, std::move(srv_tx), std::move(out_rx), std::move(c)};
}

// stopped_cursor_controller(workspace): a CursorController whose worker has ended (every
// receiving end of its record is gone).
CursorController stopped_cursor_controller(std::string workspace) {
  auto [op_tx, op_rx] = runtime::unbounded_channel<Selection>();
  auto [stream_tx, stream_rx] = runtime::channel<runtime::OneShotSender<std::optional<Cursor>>>(1);
  auto [poll_tx, poll_rx] = runtime::unbounded_channel<runtime::OneShotSender<std::monostate>>();
  auto [cb_tx, cb_rx] = runtime::watch_channel<std::optional<CursorCallback>>(std::nullopt);
  { auto gone = std::make_tuple(std::move(op_rx), std::move(stream_rx), std::move(poll_rx), std::move(cb_rx)); }
  auto inner = std::make_shared<CursorControllerInner>(CursorControllerInner{
      std::move(op_tx), std::move(stream_tx), std::move(poll_tx), std::move(cb_tx), std::move(workspace)});
  track_handle(inner);
  return CursorController(std::move(inner));
}

CursorController server_controller(const CursorServer& s) { return s.controller; }

// add_user(name): makes `name` a participant; returns its id text.
std::string add_user(CursorServer& s, std::string name) {
  const Uuid& id = s.id_of(name);
  s.users->insert(id, User{id, std::move(name)});
  return id.to_string();
}

// rename_user(old, new): the same id under a new name.
void rename_user(CursorServer& s, std::string old_name, std::string new_name) {
  const Uuid id = s.id_of(old_name);
  s.users->insert(id, User{id, std::move(new_name)});
}

void remove_user(CursorServer& s, std::string name) { s.users->remove(s.id_of(name)); }

// push(name, selection): the server delivers `name`'s cursor (a participant or not).
Result<void> push(CursorServer& s, std::string name, Selection sel) {
  if (!s.server) return LuaError::runtime("the server stream has ended");
  const Uuid& id = s.id_of(name);
  proto::CursorEvent event;
  event.mutable_user()->set_hi(id.hi());
  event.mutable_user()->set_lo(id.lo());
  *event.mutable_position() =
      network::cursor_position(std::move(sel.buffer), sel.start_row, sel.start_col, sel.end_row, sel.end_col);
  s.server->send(event.SerializeAsString());
  return {};
}

// sent(): the positions that went out since the last call, as Selection tables. The
// table is built under protection: the positions and the borrow are alive here.
Result<Pushed> sent(lua_State* L, CursorServer& s) {
  std::vector<Selection> out;
  if (s.sent) {
    for (auto got = s.sent->try_recv(); got.value; got = s.sent->try_recv()) {
      const proto::CursorPosition& p = *got.value;
      out.push_back(Selection{p.start().row(), p.start().col(), p.end().row(), p.end().col(), p.buffer().path()});
    }
  }
  auto pushed = protected_call(L, 0, 1, [&out](lua_State* L) {
    lua_createtable(L, static_cast<int>(out.size()), 0);
    for (std::size_t i = 0; i < out.size(); ++i) {
      into_lua(L, out[i]);
      lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
  });
  if (!pushed) return std::move(pushed).error();
  return Pushed{1};
}

// The call is over: the server side ends (cleanly, or with `message` as its failure) and,
// as the stream's writer would, the request half stops taking positions.
void close_call(CursorServer& s, std::optional<std::string> failure) {
  if (s.server && failure) s.server->send(Err(grpc::Status(grpc::StatusCode::UNAVAILABLE, *failure)));
  s.server.reset();
  s.sent.reset();
}
void finish(CursorServer& s) { close_call(s, std::nullopt); }
void fail(CursorServer& s, std::string message) { close_call(s, std::move(message)); }

Result<Pushed> cursor_members(lua_State* L) { return push_member_names<CursorController>(L); }

}  // namespace

void add_cursor_functions(lua_State* L) {
  set_function(L, "cursor_server", module_function<&cursor_server>());
  set_function(L, "stopped_cursor_controller", module_function<&stopped_cursor_controller>());
  set_function(L, "cursor_members", module_function<&cursor_members>());
}

}  // namespace velmar::ffi::lua::testing

namespace velmar::ffi::lua {

void ClassTraits<testing::CursorServer>::members(Members<testing::CursorServer>& m) {
  using namespace testing;
  m.method<&server_controller>("controller");
  m.method<&add_user>("add_user");
  m.method<&rename_user>("rename_user");
  m.method<&remove_user>("remove_user");
  m.method<&push>("push");
  m.method<&sent>("sent");
  m.method<&finish>("finish");
  m.method<&fail>("fail");
}

}  // namespace velmar::ffi::lua
