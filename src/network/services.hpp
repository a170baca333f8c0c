// The five service clients. Each is a cheap copyable handle over a Channel (copies share
// its connection) with the interceptor of its service; every operation works on its own
// copy of the handle, so the caller's handle may go away while a call is under way.
// Operations return the reply (or the reply stream) or the gRPC status, unchanged.
#pragma once

#include <string>
#include <utility>

#include "network/grpc_bridge.hpp"
#include "network/messages.hpp"
#include "network/metadata.hpp"
#include "runtime/channel.hpp"

namespace velmar::network {

// Method paths.
namespace method {
// Each path is "/package.Service/Method" as gRPC sends it, and has to match the service's schema
// letter for letter. The compiler can't check that: a wrong path shows only when the call fails.
// Three services have an Attach method, so those constants carry the service's name.
inline constexpr const char* kLogin = "/auth.Auth/Login";
inline constexpr const char* kRefresh = "/auth.Auth/Refresh";
inline constexpr const char* kListWorkspaces = "/session.Session/ListWorkspaces";
inline constexpr const char* kAccessWorkspace = "/session.Session/AccessWorkspace";
inline constexpr const char* kCreateWorkspace = "/session.Session/CreateWorkspace";
inline constexpr const char* kDeleteWorkspace = "/session.Session/DeleteWorkspace";
inline constexpr const char* kInviteToWorkspace = "/session.Session/InviteToWorkspace";
inline constexpr const char* kWorkspaceAttach = "/workspace.Workspace/Attach";
inline constexpr const char* kListBuffers = "/workspace.Workspace/ListBuffers";
inline constexpr const char* kListUsers = "/workspace.Workspace/ListUsers";
inline constexpr const char* kListBufferUsers = "/workspace.Workspace/ListBufferUsers";
inline constexpr const char* kAccessBuffer = "/workspace.Workspace/AccessBuffer";
inline constexpr const char* kCreateBuffer = "/workspace.Workspace/CreateBuffer";
inline constexpr const char* kDeleteBuffer = "/workspace.Workspace/DeleteBuffer";
inline constexpr const char* kBufferAttach = "/buffer.Buffer/Attach";
inline constexpr const char* kCursorAttach = "/cursor.Cursor/Attach";
}  // namespace method

template <class T>
using CallResult = Result<T, grpc::Status>;
template <class T>
using StreamResult = Result<ReplyStream<T>, grpc::Status>;

// The auth service adds no metadata: Login has no token yet, Refresh carries it in its body.
struct NoInterceptor {
  // Does nothing, but lets detail::unary call intercept() for every client alike.
  void intercept(Metadata&) const {}
};

namespace detail {

// Every argument is taken by value because the coroutine starts only when awaited, while the
// client methods return it at once. The copies live in the coroutine's frame; a reference to a
// client's channel_ or interceptor_ would dangle if the client went away first.
template <class Reply, class Request, class Interceptor>
asio::awaitable<CallResult<Reply>> unary(Channel channel, Interceptor interceptor, std::string path, Request request) {
  // Refused before anything goes out: the service would fail the call all the same.
  if (auto fits = check_message_size(request, "request"); !fits) co_return Err{std::move(fits).error()};
  // Nothing of the call has been sent at this point, so a channel that can't be made ready ends
  // the call here with its own status.
  auto ready = co_await channel.ready();
  if (!ready.ok()) co_return Err{std::move(ready).error()};
  Metadata metadata;
  // Comes after the wait for the channel, so a token renewed during that wait is the one sent. The
  // interceptor copies the token, so a renewal after this line reaches only later calls.
  interceptor.intercept(metadata);
  // The request is passed without a move; it stays alive in this frame, which is suspended until
  // the call has finished.
  co_return co_await unary_call<Reply>(channel, path, std::move(metadata), request);
}

// Opens a two-way stream. The items of `outgoing` don't exist yet as a whole, so no size is
// checked here as unary does for its single request. When the channel doesn't become ready,
// `outgoing` is destroyed with this frame and none of its items are taken.
template <class Reply, class Request, class Interceptor>
asio::awaitable<StreamResult<Reply>> bidi(Channel channel, Interceptor interceptor, std::string path,
                                          runtime::Receiver<Request> outgoing, Metadata metadata) {
  auto ready = co_await channel.ready();
  if (!ready.ok()) co_return Err{std::move(ready).error()};
  // Adds to the caller's entries instead of starting from an empty set. The interceptors write
  // only "session" and "workspace", so {buffer: b} becomes {buffer: b, session: s, workspace: w},
  // and the "buffer" entry is left alone.
  interceptor.intercept(metadata);
  co_return co_await bidi_call<Reply>(channel, path, std::move(metadata), std::move(outgoing));
}

// One request, many replies. The order is that of unary: channel first, then tokens, then the
// call. This frame ends as soon as the stream is returned, so the request is moved on instead of
// being kept here while replies arrive.
template <class Reply, class Request, class Interceptor>
asio::awaitable<StreamResult<Reply>> server_streaming(Channel channel, Interceptor interceptor, std::string path,
                                                      Request request) {
  auto ready = co_await channel.ready();
  if (!ready.ok()) co_return Err{std::move(ready).error()};
  Metadata metadata;
  interceptor.intercept(metadata);
  co_return co_await server_streaming_call<Reply>(channel, path, std::move(metadata), std::move(request));
}

// `interceptor` is null for a client without one, and the text then shows the bare channel instead
// of the Intercepted form.
std::string handle_debug(const char* name, const Channel& channel, const char* interceptor);

}  // namespace detail

class AuthClient {
 public:
  explicit AuthClient(Channel channel) : channel_(std::move(channel)) {}

  // Not a coroutine itself: it copies the channel into the one it returns, and nothing is checked
  // or sent until the caller awaits that. The same holds for the operations of the other clients.
  asio::awaitable<CallResult<proto::LoginResponse>> login(proto::LoginRequest request) const {
    return detail::unary<proto::LoginResponse>(channel_, NoInterceptor{}, method::kLogin, std::move(request));
  }
  // The new token is only returned. Storing it in the TokenHolder, from which the interceptors
  // read, is up to the caller.
  asio::awaitable<CallResult<proto::Token>> refresh(proto::Token token) const {
    return detail::unary<proto::Token>(channel_, NoInterceptor{}, method::kRefresh, std::move(token));
  }

  // AuthClient { inner: Channel { ... } }
  std::string debug() const { return detail::handle_debug("AuthClient", channel_, nullptr); }

 private:
  Channel channel_;
};

// The interceptor holds a receiver, not a token, so a client built once sends whichever session
// token is current at each call. Replacing the token needs no new client.
class SessionClient {
 public:
  SessionClient(Channel channel, SessionInterceptor interceptor)
      : channel_(std::move(channel)), interceptor_(std::move(interceptor)) {}

  asio::awaitable<CallResult<proto::WorkspaceList>> list_workspaces() const {
    return detail::unary<proto::WorkspaceList>(channel_, interceptor_, method::kListWorkspaces, proto::Empty{});
  }
  asio::awaitable<CallResult<proto::Token>> access_workspace(proto::WorkspaceRequest request) const {
    return detail::unary<proto::Token>(channel_, interceptor_, method::kAccessWorkspace, std::move(request));
  }
  // An Empty reply carries nothing further; that the result holds a reply and not a status is the
  // whole answer. This goes for the delete and invite calls as well.
  asio::awaitable<CallResult<proto::Empty>> create_workspace(proto::WorkspaceRequest request) const {
    return detail::unary<proto::Empty>(channel_, interceptor_, method::kCreateWorkspace, std::move(request));
  }
  asio::awaitable<CallResult<proto::Empty>> delete_workspace(proto::WorkspaceRequest request) const {
    return detail::unary<proto::Empty>(channel_, interceptor_, method::kDeleteWorkspace, std::move(request));
  }
  asio::awaitable<CallResult<proto::Empty>> invite_to_workspace(proto::InviteRequest request) const {
    return detail::unary<proto::Empty>(channel_, interceptor_, method::kInviteToWorkspace, std::move(request));
  }

  // SessionClient { inner: Intercepted { channel: Channel { ... }, interceptor: velmar::network::SessionInterceptor } }
  std::string debug() const {
    // Only the interceptor's type name goes into the text, never the interceptor, so no token can
    // reach the log this way.
    return detail::handle_debug("SessionClient", channel_, SessionInterceptor::kTypePath);
  }

 private:
  Channel channel_;
  SessionInterceptor interceptor_;
};

// Its interceptor reads two tokens, each from its own receiver, so either can be renewed without
// touching the other. A token that isn't a valid metadata value drops out alone: the other is
// still sent.
class WorkspaceClient {
 public:
  WorkspaceClient(Channel channel, WorkspaceInterceptor interceptor)
      : channel_(std::move(channel)), interceptor_(std::move(interceptor)) {}

  // The workspace's event stream (server streaming).
  asio::awaitable<StreamResult<proto::WorkspaceEvent>> attach() const {
    // The request is empty, as it is for list_buffers and list_users: besides the path, the tokens
    // in the metadata are all that this client sends to say which workspace is meant.
    return detail::server_streaming<proto::WorkspaceEvent>(channel_, interceptor_, method::kWorkspaceAttach,
                                                           proto::Empty{});
  }
  asio::awaitable<CallResult<proto::BufferTree>> list_buffers() const {
    return detail::unary<proto::BufferTree>(channel_, interceptor_, method::kListBuffers, proto::Empty{});
  }
  asio::awaitable<CallResult<proto::UserList>> list_users() const {
    return detail::unary<proto::UserList>(channel_, interceptor_, method::kListUsers, proto::Empty{});
  }
  asio::awaitable<CallResult<proto::UserList>> list_buffer_users(proto::BufferNode node) const {
    return detail::unary<proto::UserList>(channel_, interceptor_, method::kListBufferUsers, std::move(node));
  }
  // The token is handed back and not kept. BufferClient::attach expects a buffer token already
  // placed in its metadata, so a caller going on to attach has to put it there.
  asio::awaitable<CallResult<proto::Token>> access_buffer(proto::BufferNode node) const {
    return detail::unary<proto::Token>(channel_, interceptor_, method::kAccessBuffer, std::move(node));
  }
  asio::awaitable<CallResult<proto::Empty>> create_buffer(proto::BufferNode node) const {
    return detail::unary<proto::Empty>(channel_, interceptor_, method::kCreateBuffer, std::move(node));
  }
  asio::awaitable<CallResult<proto::Empty>> delete_buffer(proto::BufferNode node) const {
    return detail::unary<proto::Empty>(channel_, interceptor_, method::kDeleteBuffer, std::move(node));
  }

  std::string debug() const {
    return detail::handle_debug("WorkspaceClient", channel_, WorkspaceInterceptor::kTypePath);
  }

 private:
  Channel channel_;
  WorkspaceInterceptor interceptor_;
};

// The buffer token comes with each attach and isn't part of the handle, so one client can open
// streams for any number of buffers of the workspace.
class BufferClient {
 public:
  BufferClient(Channel channel, WorkspaceInterceptor interceptor)
      : channel_(std::move(channel)), interceptor_(std::move(interceptor)) {}

  // `outgoing` is the request stream; `metadata` carries the "buffer" token (the
  // interceptor adds "session" and "workspace" beside it).
  asio::awaitable<StreamResult<proto::BufferEvent>> attach(runtime::Receiver<proto::Operation> outgoing,
                                                          Metadata metadata) const {
    // Both arguments are moved on, so `outgoing` feeds exactly one stream; attaching again needs a
    // new receiver and new metadata.
    return detail::bidi<proto::BufferEvent>(channel_, interceptor_, method::kBufferAttach, std::move(outgoing),
                                            std::move(metadata));
  }

  std::string debug() const {
    return detail::handle_debug("BufferClient", channel_, WorkspaceInterceptor::kTypePath);
  }

 private:
  Channel channel_;
  WorkspaceInterceptor interceptor_;
};

// Differs from BufferClient in needing no token per call: each CursorPosition names its own
// buffer, so a single stream can carry positions in several buffers.
class CursorClient {
 public:
  CursorClient(Channel channel, WorkspaceInterceptor interceptor)
      : channel_(std::move(channel)), interceptor_(std::move(interceptor)) {}

  asio::awaitable<StreamResult<proto::CursorEvent>> attach(runtime::Receiver<proto::CursorPosition> outgoing) const {
    // Starts from empty metadata, so at most "session" and "workspace" are sent.
    return detail::bidi<proto::CursorEvent>(channel_, interceptor_, method::kCursorAttach, std::move(outgoing),
                                            Metadata{});
  }

  std::string debug() const {
    return detail::handle_debug("CursorClient", channel_, WorkspaceInterceptor::kTypePath);
  }

 private:
  Channel channel_;
  WorkspaceInterceptor interceptor_;
};

// A workspace's three clients, all over the workspace's own channel.
struct Services {
  // None of the three clients has a default constructor, so a Services can only be made with all
  // of them given, in this order.
  WorkspaceClient workspace;
  BufferClient buffer;
  CursorClient cursor;

  // Services { workspace: WorkspaceClient { .. }, buffer: BufferClient { .. }, cursor: CursorClient { .. } }
  std::string debug() const {
    return "Services { workspace: " + workspace.debug() + ", buffer: " + buffer.debug() + ", cursor: " +
           cursor.debug() + " }";
  }
};

}  // namespace velmar::network
