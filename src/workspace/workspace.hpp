// Workspace: the handle on one joined workspace.
//
// A cheap handle on one shared WorkspaceInner; copies share the record, which lives while
// any handle does (the client's map, Lua userdata, a handle passed to a callback). The
// workspace worker holds the record only weakly, so dropping the last handle ends the
// worker, which cancels the event stream; the cursor worker ends once no handle of the
// cursor controller is left. The join (connect) opens a connection of the workspace's own.
//
// Every asynchronous operation works on its own copy of the handle. The synchronous ones
// read and change the concurrent containers directly and may run on any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "api/config.hpp"
#include "api/controller.hpp"
#include "api/result.hpp"
#include "api/types.hpp"
#include "ext/errors.hpp"
#include "network/messages.hpp"
#include "network/metadata.hpp"

namespace velmar {

struct WorkspaceInner;
class Workspace;
class BufferController;
class CursorController;
using WorkspaceCallback = ControllerCallback<Workspace>;

class Workspace {
 public:
  using Rx = Event;

  explicit Workspace(std::shared_ptr<WorkspaceInner> inner) : inner_(std::move(inner)) {}

  // Joins: opens the workspace's own connection, its event and cursor streams, starts both
  // workers, then loads the participants and the file tree. A failure leaves nothing
  // running: both workers have stopped and both streams are cancelled when it returns.
  // Runs in the span "connect" with the settings (password masked) and the name.
  static asio::awaitable<Result<Workspace, ConnectionError>> connect(std::string name,
                                                                    std::shared_ptr<const User> user,
                                                                    Config config, proto::Token token,
                                                                    network::TokenReceiver session);

  // Refill the participants / the file tree from the server, after a successful reply
  // only; both return the server's list in its order.
  asio::awaitable<Result<std::vector<User>, RemoteError>> fetch_users() const;
  asio::awaitable<Result<std::vector<std::string>, RemoteError>> fetch_buffers() const;

  // The event flow (see workspace/worker.hpp). try_recv: the oldest queued event, none,
  // or Stopped once the worker has ended and the queue is drained. poll: completes on the
  // next event that arrives after the call.
  asio::awaitable<Result<std::optional<Event>, ControllerError>> try_recv() const;
  asio::awaitable<Result<void, ControllerError>> poll() const;
  asio::awaitable<Result<Event, ControllerError>> recv() const;
  // The callback runs on the runtime, after each event, with a new handle on this
  // workspace; it must not set or clear the callback itself.
  void callback(WorkspaceCallback cb) const;
  void clear_callback() const;

  // Buffers (see workspace/buffers.cpp).
  asio::awaitable<Result<BufferController, ConnectionError>> attach_buffer(std::string path) const;
  // True: nothing of the path is attached through this workspace now and the workspace
  // kept no controller alive; false: someone else still holds its controller.
  bool detach_buffer(const std::string& path) const;
  asio::awaitable<Result<void, RemoteError>> create_buffer(std::string path) const;
  asio::awaitable<Result<void, RemoteError>> delete_buffer(std::string path) const;
  asio::awaitable<Result<std::vector<User>, RemoteError>> fetch_buffer_users(std::string path) const;

  std::optional<BufferController> get_buffer(const std::string& path) const;
  std::vector<std::string> active_buffers() const;  // in no particular order
  // File-tree paths starting with `filter` (all without one), sorted byte-wise.
  std::vector<std::string> search_buffers(const std::optional<std::string>& filter) const;
  std::vector<User> user_list() const;  // in no particular order
  std::string id() const;
  CursorController cursor() const;

  const std::shared_ptr<WorkspaceInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<WorkspaceInner> inner_;
};

// Workspace(WorkspaceInner { name: "...", current_user: User { .. }, cursor: .., ... })
std::string debug_text(const Workspace& workspace);

}  // namespace velmar
