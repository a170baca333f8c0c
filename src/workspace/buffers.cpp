// The buffer and participant operations of a joined workspace.
#include <algorithm>
#include <utility>

#include "buffer/worker.hpp"
#include "log/log.hpp"
#include "network/metadata.hpp"
#include "workspace/inner.hpp"
#include "workspace/workspace.hpp"

namespace velmar {

namespace {

// Bounds the operations queued between a buffer's worker and its outgoing call.
constexpr std::size_t kBufferOutgoingCapacity = 256;

// Gets an access token, opens the operation stream with it, then starts the worker and records its
// controller. Each failure returns before the insert, so a controller already attached for the
// path stays in place.
asio::awaitable<Result<BufferController, ConnectionError>> attach_impl(std::shared_ptr<WorkspaceInner> ws,
                                                                       std::string path) {
  // Declared outside the condition so that the span lasts for the whole coroutine; with Info
  // disabled the guard stays empty and the path is not quoted.
  log::SpanGuard span;
  if (log::enabled(log::Level::Info)) span = log::span(log::Level::Info, "attach_buffer", {{"path", debug_quoted(path)}});

  network::WorkspaceClient workspace = ws->services.workspace;
  auto token = co_await workspace.access_buffer(network::buffer_node(path));
  if (!token.ok()) co_return Err{ConnectionError(RemoteError(std::move(token).error()))};

  auto [out_tx, out_rx] = runtime::channel<proto::Operation>(kBufferOutgoingCapacity);
  // Checked before the token goes into the metadata, so a rejected one ends the attach without a
  // call to the buffer service.
  if (auto checked = network::check_buffer_token(token->token()); !checked) {
    co_return Err{ConnectionError(RemoteError(std::move(checked).error()))};
  }
  network::Metadata metadata;
  network::insert_metadata(metadata, "buffer", token->token());

  network::BufferClient buffer = ws->services.buffer;
  auto stream = co_await buffer.attach(std::move(out_rx), std::move(metadata));
  if (!stream.ok()) co_return Err{ConnectionError(RemoteError(std::move(stream).error()))};

  // The path is copied here because the insert below still needs it. The worker gets the sending
  // end of the channel whose receiving end went into the attach call.
  BufferController controller =
      spawn_buffer_worker(ws->current_user->id, path, std::move(out_tx), std::move(stream).value(), ws->name)
          .controller;
  // A controller already there for the path is dropped here, after the insert.
  auto replaced = ws->buffers.insert(std::move(path), controller);
  // The map keeps one handle and the caller gets another, so detach_buffer returns false while the
  // caller still holds this one.
  co_return controller;
}

// The path joins the local file tree as soon as the server accepts it, so it is listed even if the
// refetch then fails.
asio::awaitable<Result<void, RemoteError>> create_impl(std::shared_ptr<WorkspaceInner> ws, std::string path) {
  network::WorkspaceClient client = ws->services.workspace;
  auto created = co_await client.create_buffer(network::buffer_node(path));
  if (!created.ok()) co_return Err{RemoteError(std::move(created).error())};
  ws->filetree.insert(std::move(path));
  // The buffer exists on the server even when this refetch fails; its failure is reported.
  auto tree = co_await Workspace(ws).fetch_buffers();
  if (!tree.ok()) co_return Err{std::move(tree).error()};
  co_return Result<void, RemoteError>();
}

// The path leaves the file tree only after the server agrees, so a refused deletion keeps it
// listed though no longer attached.
asio::awaitable<Result<void, RemoteError>> delete_impl(std::shared_ptr<WorkspaceInner> ws, std::string path) {
  // Detached first, so a refused deletion still leaves the buffer detached.
  (void)Workspace(ws).detach_buffer(path);
  network::WorkspaceClient client = ws->services.workspace;
  auto deleted = co_await client.delete_buffer(network::buffer_node(path));
  if (!deleted.ok()) co_return Err{RemoteError(std::move(deleted).error())};
  ws->filetree.remove(path);
  co_return Result<void, RemoteError>();
}

// Asks the server on each call and leaves the record's own user map untouched.
asio::awaitable<Result<std::vector<User>, RemoteError>> buffer_users_impl(std::shared_ptr<WorkspaceInner> ws,
                                                                          std::string path) {
  network::WorkspaceClient client = ws->services.workspace;
  auto reply = co_await client.list_buffer_users(network::buffer_node(std::move(path)));
  if (!reply.ok()) co_return Err{RemoteError(std::move(reply).error())};
  std::vector<User> out;
  for (const auto& user : reply->users()) out.push_back(network::user_from_proto(user));
  co_return out;
}

}  // namespace

// The record's pointer is passed by value into the coroutine, so the operation keeps the record
// alive even if this Workspace is destroyed before it completes. The other awaitable methods here
// do the same.
asio::awaitable<Result<BufferController, ConnectionError>> Workspace::attach_buffer(std::string path) const {
  return attach_impl(inner_, std::move(path));
}

// True means that nothing keeps the buffer attached any more, including when the path was not
// attached at all. False means that another handle remains and the worker goes on, though the map
// has already let go of its own.
bool Workspace::detach_buffer(const std::string& path) const {
  std::optional<BufferController> removed = inner_->buffers.remove(path);
  if (!removed) return true;
  // Only this copy left: dropping it ends the buffer's worker.
  return removed->inner().use_count() == 1;
}

asio::awaitable<Result<void, RemoteError>> Workspace::create_buffer(std::string path) const {
  return create_impl(inner_, std::move(path));
}

asio::awaitable<Result<void, RemoteError>> Workspace::delete_buffer(std::string path) const {
  return delete_impl(inner_, std::move(path));
}

asio::awaitable<Result<std::vector<User>, RemoteError>> Workspace::fetch_buffer_users(std::string path) const {
  return buffer_users_impl(inner_, std::move(path));
}

// Empty when the path is not attached, even if the file tree lists it. The returned handle counts
// as one more holder for detach_buffer.
std::optional<BufferController> Workspace::get_buffer(const std::string& path) const {
  return inner_->buffers.get(path);
}

std::vector<std::string> Workspace::active_buffers() const { return inner_->buffers.keys(); }

// Filters and sorts its own list of known paths, attached or not. The filter is a case-sensitive
// prefix: "src/" keeps "src/a" and drops "lib/src/a". No filter, or an empty one, keeps them all.
std::vector<std::string> Workspace::search_buffers(const std::optional<std::string>& filter) const {
  std::vector<std::string> paths = inner_->filetree.snapshot();
  if (filter) {
    std::erase_if(paths, [&](const std::string& p) { return !std::string_view(p).starts_with(*filter); });
  }
  // std::string compares as unsigned bytes, so UTF-8 sorts by byte and a prefix first.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace velmar
