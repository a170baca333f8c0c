// A plain grpc++ client of the test service for its own tests: generated stubs,
// token metadata added by hand, and a deadline on every call so that a server
// that misbehaves fails the test instead of hanging it.
#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <future>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth.grpc.pb.h"
#include "buffer.grpc.pb.h"
#include "cursor.grpc.pb.h"
#include "session.grpc.pb.h"
#include "workspace.grpc.pb.h"

namespace velmar::testing {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// Makes a fresh context for each call, as grpc++ doesn't allow one to be reused. The deadline is a
// fixed moment counted from now, so for a stream it limits the whole life of the stream, not each
// read: with the default, a stream still open after 10 seconds is cut off.
inline std::unique_ptr<grpc::ClientContext> call_context(const Metadata& metadata = {},
                                                         std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + deadline);
  for (const auto& [key, value] : metadata) context->AddMetadata(key, value);
  return context;
}

// The channel is declared first because members are initialised in that order and the stubs are
// made from it. Several members share their name with a namespace; auth::Auth still resolves,
// since a name before :: is looked up among namespaces and types, not variables.
struct RawClient {
  explicit RawClient(const std::string& address)
      : channel(grpc::CreateChannel(address, grpc::InsecureChannelCredentials())),
        auth(auth::Auth::NewStub(channel)),
        session(session::Session::NewStub(channel)),
        workspace(workspace::Workspace::NewStub(channel)),
        buffer(buffer::Buffer::NewStub(channel)),
        cursor(cursor::Cursor::NewStub(channel)) {}

  grpc::Status login(const std::string& name, const std::string& password, auth::LoginResponse& out) {
    auth::LoginRequest request;
    request.set_username(name);
    request.set_password(password);
    // The temporary context lives until the end of the full expression, which is after the
    // blocking call has returned. The other unary helpers rely on the same rule.
    return auth->Login(call_context().get(), request, &out);
  }

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<auth::Auth::Stub> auth;
  std::unique_ptr<session::Session::Stub> session;
  std::unique_ptr<workspace::Workspace::Stub> workspace;
  std::unique_ptr<buffer::Buffer::Stub> buffer;
  std::unique_ptr<cursor::Cursor::Stub> cursor;
};

// One logged-in user and the tokens it has been given.
struct RawUser {
  // Not owned: the client must outlive the user and stay at the same address.
  RawClient* client = nullptr;
  std::string name;
  auth::User user;
  // Empty when the login failed.
  std::string session;
  std::string workspace;  // token of the workspace last entered

  // The metadata is built anew for each call, so a token changed by access_workspace() is used
  // from the next call on.
  Metadata session_md() const { return {{"session", session}}; }
  Metadata workspace_md() const { return {{"session", session}, {"workspace", workspace}}; }
  // The buffer token is passed in rather than stored, so one user can work with several buffers at
  // once.
  Metadata buffer_md(const std::string& buffer) const {
    return {{"session", session}, {"workspace", workspace}, {"buffer", buffer}};
  }

  grpc::Status create_workspace(const std::string& name) {
    session::WorkspaceRequest request;
    request.set_name(name);
    session::Empty reply;
    return client->session->CreateWorkspace(call_context(session_md()).get(), request, &reply);
  }

  grpc::Status invite(const std::string& workspace_name, const std::string& invitee) {
    session::InviteRequest request;
    // The request's fields are positional: first the workspace, then the user invited.
    request.set_first(workspace_name);
    request.set_second(invitee);
    session::Empty reply;
    return client->session->InviteToWorkspace(call_context(session_md()).get(), request, &reply);
  }

  grpc::Status list_workspaces(session::WorkspaceList& out) {
    return client->session->ListWorkspaces(call_context(session_md()).get(), session::Empty(), &out);
  }

  // Enters a workspace: its token becomes the one sent from now on.
  grpc::Status access_workspace(const std::string& name) {
    session::WorkspaceRequest request;
    request.set_name(name);
    auth::Token reply;
    grpc::Status status = client->session->AccessWorkspace(call_context(session_md()).get(), request, &reply);
    // A refused call keeps the previous token, so the user stays in the workspace entered before.
    if (status.ok()) workspace = reply.token();
    return status;
  }

  // Acts on the workspace last entered, so access_workspace() has to succeed first.
  grpc::Status create_buffer(const std::string& path) {
    workspace::BufferNode request;
    request.set_path(path);
    session::Empty reply;
    return client->workspace->CreateBuffer(call_context(workspace_md()).get(), request, &reply);
  }

  grpc::Status access_buffer(const std::string& path, std::string& token) {
    workspace::BufferNode request;
    request.set_path(path);
    auth::Token reply;
    grpc::Status status = client->workspace->AccessBuffer(call_context(workspace_md()).get(), request, &reply);
    // Assigned whatever the status, unlike in access_workspace(): a refusal that brings no reply
    // overwrites the caller's token with an empty one.
    token = reply.token();
    return status;
  }
};

// Doesn't report a failed login: the user comes back without a session token, and its later calls
// send an empty one. Tests that care about the login's status call RawClient::login() themselves.
inline RawUser log_in(RawClient& client, const std::string& name, const std::string& password) {
  RawUser user;
  user.client = &client;
  user.name = name;
  auth::LoginResponse reply;
  if (client.login(name, password, reply).ok()) {
    user.user = reply.user();
    user.session = reply.token().token();
  }
  return user;
}

// A stream with the context that must outlive it.
template <class Stream>
struct OpenStream {
  // Declared before the stream so that it is destroyed after it.
  std::unique_ptr<grpc::ClientContext> context;
  std::unique_ptr<Stream> stream;
};

// Returns without waiting for the server's answer; a refusal shows only when the stream is read or
// finished. The tokens are fixed at this point, so entering another workspace later doesn't affect
// an open stream.
inline OpenStream<grpc::ClientReader<workspace::WorkspaceEvent>> attach_workspace(RawUser& user) {
  OpenStream<grpc::ClientReader<workspace::WorkspaceEvent>> s;
  s.context = call_context(user.workspace_md());
  s.stream = user.client->workspace->Attach(s.context.get(), session::Empty());
  return s;
}

// Needs a token from access_buffer() besides the two the user holds; the stream carries all three.
inline OpenStream<grpc::ClientReaderWriter<buffer::Operation, buffer::BufferEvent>> attach_buffer(
    RawUser& user, const std::string& buffer_token) {
  OpenStream<grpc::ClientReaderWriter<buffer::Operation, buffer::BufferEvent>> s;
  s.context = call_context(user.buffer_md(buffer_token));
  s.stream = user.client->buffer->Attach(s.context.get());
  return s;
}

// A cursor stream belongs to the workspace as a whole, so no buffer token goes with it.
inline OpenStream<grpc::ClientReaderWriter<cursor::CursorPosition, cursor::CursorEvent>> attach_cursor(
    RawUser& user) {
  OpenStream<grpc::ClientReaderWriter<cursor::CursorPosition, cursor::CursorEvent>> s;
  s.context = call_context(user.workspace_md());
  s.stream = user.client->cursor->Attach(s.context.get());
  return s;
}

// A unary call that hands back the reply's bytes as they came, decodable or not.
inline grpc::Status raw_unary(RawClient& client, const std::string& path, const std::string& request,
                              std::string& reply, const Metadata& metadata = {}) {
  grpc::GenericStub stub(client.channel);
  auto context = call_context(metadata);
  grpc::Slice slice(request);
  grpc::ByteBuffer request_buffer(&slice, 1), reply_buffer;
  // The callback runs on a thread of the transport and uses locals by reference, so the function
  // must not return before the promise is set; the get() below sees to that.
  std::promise<grpc::Status> done;
  stub.UnaryCall(context.get(), path, grpc::StubOptions(), &request_buffer, &reply_buffer,
                 [&](grpc::Status status) { done.set_value(std::move(status)); });
  grpc::Status status = done.get_future().get();
  // Cleared first, so a call without a reply doesn't leave the caller with old bytes.
  reply.clear();
  std::vector<grpc::Slice> slices;
  // A reply may arrive in several slices; joined in order, they give the exact bytes of the
  // message.
  if (reply_buffer.Valid() && reply_buffer.Dump(&slices).ok())
    for (const auto& s : slices) reply.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return status;
}

inline buffer::Operation operation(const std::string& data) {
  buffer::Operation op;
  op.set_data(data);
  return op;
}

}  // namespace velmar::testing
