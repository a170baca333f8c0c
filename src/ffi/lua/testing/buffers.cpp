// Buffer controllers for the specs before a workspace exists: two replicas of one
// document whose workers are joined by an in-memory relay (what one sends, the other
// receives, in order), and a way to end a worker by ending its server stream.
#include <lua.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "buffer/worker.hpp"
#include "ffi/lua/bind/class.hpp"
#include "ffi/lua/testing/members.hpp"
#include "ffi/lua/testing/probe.hpp"
#include "ffi/lua/buffer.hpp"
#include "ffi/lua/ext/a_sync.hpp"
#include "ffi/lua/testing/probe.hpp"
#include "runtime/task.hpp"

namespace velmar::ffi::lua::testing {

// A BufferController userdata given to a module function of the test table.
struct ControllerArg {
  BufferController controller;
};

}  // namespace velmar::ffi::lua::testing

namespace velmar::ffi::lua {

template <>
struct FromLua<testing::ControllerArg> {
  static Result<testing::ControllerArg> read(lua_State* L, int index) {
    auto* cell = detail::cell_of<BufferController>(L, index);
    if (cell == nullptr || !cell->alive) {
      return LuaError::from_lua(lua_type_name(L, index), "BufferController");
    }
    return testing::ControllerArg{cell->value()};
  }
};

}  // namespace velmar::ffi::lua

namespace velmar::ffi::lua::testing {
namespace {

using ServerEnd = runtime::UnboundedSender<network::detail::RawItem>;

// One replica's side of the relay: its server stream, held here alone, so that dropping
// it ends the stream and with it the worker.
struct Link {
  std::mutex mu;
  std::optional<ServerEnd> server;
  std::optional<runtime::Task<void>> pump;  // forwards what this replica sends
};

// The links of running workers, by their controller's record.
struct Links {
  std::mutex mu;
  std::map<const BufferControllerInner*, std::shared_ptr<Link>> by_controller;
};
Links& links() {
  static Links* l = new Links();
  return *l;
}

// Forwards every patch the replica sends to the other replica, as the server would, until
// the worker ends (it holds the only sender of `sent`). `self` is the replica's own link.
asio::awaitable<void> pump(runtime::Receiver<proto::Operation> sent, std::shared_ptr<Link> to,
                           const BufferControllerInner* from, std::weak_ptr<Link> self) {
  while (std::optional<proto::Operation> op = co_await sent.recv()) {
    proto::BufferEvent event;
    event.mutable_op()->set_data(op->data());
    std::lock_guard lock(to->mu);
    if (to->server) to->server->send(event.SerializeAsString());
  }
  // The worker has half-closed its stream: end the call, as the server does, so that the
  // worker stops now instead of waiting out its wind-down.
  if (auto me = self.lock()) {
    std::lock_guard lock(me->mu);
    me->server.reset();
  }
  // The record may be gone and its address taken by a newer controller: erase only our own.
  std::lock_guard lock(links().mu);
  auto it = links().by_controller.find(from);
  if (it != links().by_controller.end() && it->second == self.lock()) links().by_controller.erase(it);
}

struct Replica {
  BufferController controller;
  runtime::Receiver<proto::Operation> sent;
  std::shared_ptr<Link> link;
};

Replica start_replica(const std::string& workspace, const std::string& path) {
  auto [out_tx, out_rx] = runtime::channel<proto::Operation>(256);
  auto [srv_tx, srv_rx] = runtime::unbounded_channel<network::detail::RawItem>();
  auto link = std::make_shared<Link>();
  link->server.emplace(std::move(srv_tx));
  BufferController c = spawn_buffer_worker(Uuid::new_v4(), path, std::move(out_tx),
                                           BufferIncoming(network::detail::RawStream{std::move(srv_rx), nullptr}),
                                           workspace)
                           .controller;
  track_handle(c.inner());
  return Replica{std::move(c), std::move(out_rx), std::move(link)};
}

// buffer_pair(workspace, path): two BufferController userdata of one document.
Result<Pushed> buffer_pair(lua_State* L, std::string workspace, std::string path) {
  std::optional<Replica> a, b;
  try {
    a.emplace(start_replica(workspace, path));
    b.emplace(start_replica(workspace, path));
    a->link->pump.emplace(runtime::spawn(pump(std::move(a->sent), b->link, a->controller.inner().get(), a->link)));
    b->link->pump.emplace(runtime::spawn(pump(std::move(b->sent), a->link, b->controller.inner().get(), b->link)));
  } catch (const std::exception& e) {
    return LuaError::runtime(e.what());
  }
  // Under protection: both replicas are alive here.
  auto pushed = protected_call(L, 0, 2, [&a, &b](lua_State* L) {
    push_buffer_controller(L, a->controller);
    push_buffer_controller(L, b->controller);
    return 2;
  });
  if (!pushed) return std::move(pushed).error();
  std::lock_guard lock(links().mu);
  links().by_controller[a->controller.inner().get()] = a->link;
  links().by_controller[b->controller.inner().get()] = b->link;
  return Pushed{2};
}

asio::awaitable<TaskOutput> wait_for_end(runtime::Task<void> pump) {
  try {
    co_await pump.wait();
  } catch (const std::exception& e) {
    co_return LuaError::runtime(e.what());
  }
  co_return CallbackArg();
}

// stop_worker(controller): ends the worker's server stream; the promise resolves once the
// worker has stopped.
Result<Promise> stop_worker(ControllerArg arg) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(links().mu);
    auto it = links().by_controller.find(arg.controller.inner().get());
    if (it != links().by_controller.end()) {
      link = it->second;
      links().by_controller.erase(it);
    }
  }
  if (!link) return LuaError::runtime("no running relayed worker for this controller");
  std::optional<runtime::Task<void>> pump;
  {
    std::lock_guard lock(link->mu);
    link->server.reset();
    pump = std::move(link->pump);
  }
  return spawn_promise(wait_for_end(std::move(*pump)));
}

Result<Pushed> buffer_members(lua_State* L) { return push_member_names<BufferController>(L); }

}  // namespace

void add_buffer_functions(lua_State* L) {
  set_function(L, "buffer_pair", module_function<&buffer_pair>());
  set_function(L, "stop_worker", module_function<&stop_worker>());
  set_function(L, "buffer_members", module_function<&buffer_members>());
}

}  // namespace velmar::ffi::lua::testing
