/*
 * Keeps the accounts, workspaces, buffers, tokens and open streams of the test service in memory
 * and answers its calls from them. A unary call is authenticated and served under mu_; an attach
 * call is authenticated and registered in streams_, after which its messages, its end and any
 * arranged faults find it again by its Outbox pointer. Whatever a change has to tell other clients
 * is queued on their outboxes while mu_ is held, and the outboxes are collected in a Kicks list.
 * That list is run only after mu_ is released, so events are queued in the order of the changes
 * and no kick runs under this lock.
 */
#include "state.hpp"

#include <algorithm>
#include <random>

#include "auth.pb.h"
#include "buffer.pb.h"
#include "cursor.pb.h"
#include "session.pb.h"
#include "workspace.pb.h"

namespace velmar::testserver {
namespace {

using grpc::Status;
using grpc::StatusCode;

// A message that no reply type decodes: its first field claims more bytes than follow.
const std::string kGarbage = std::string("\x0a\x7f", 2) + "this is not a message";
// A buffer event whose patch bytes are not a patch.
const std::string kBadPatchData = "\xffthis is not a patch";

Status unauthenticated(std::string_view what) {
  return {StatusCode::UNAUTHENTICATED, "missing or unknown " + std::string(what) + " token"};
}

Status undecodable() { return {StatusCode::INVALID_ARGUMENT, "request does not decode"}; }

// Returns false on malformed bytes. Empty bytes are a valid message with default fields, so a
// handler that needs a name or path has to check for an empty one itself.
template <class Message>
bool decode(const std::string& bytes, Message& message) {
  return message.ParseFromString(bytes);
}

std::string encode(const google::protobuf::Message& message) { return message.SerializeAsString(); }

Reply ok(const google::protobuf::Message& message) { return {Status::OK, encode(message)}; }

Reply empty_reply() { return {Status::OK, std::string()}; }

// The reply body stays empty, since a failed call carries only its status.
Reply fail(StatusCode code, std::string message) { return {Status(code, std::move(message)), {}}; }

std::string token_reply(const std::string& token) {
  auth::Token t;
  t.set_token(token);
  return encode(t);
}

// Reports a missing key through present, because an empty string could also be a value that the
// client sent. Callers must test present before they rely on the lookup made with the result.
std::string find(const Metadata& metadata, std::string_view key, bool& present) {
  auto it = metadata.find(key);
  present = it != metadata.end();
  return present ? it->second : std::string();
}

}  // namespace

ServiceState::ServiceState(const std::vector<Account>& accounts) {
  // The seed joins two draws of the random device into 64 bits, so user ids differ from run to run
  // and a test has to read them from a reply.
  std::random_device device;
  std::mt19937_64 random(((uint64_t)device() << 32) ^ device());
  for (const auto& account : accounts) {
    User user{account.name, account.password, random(), random()};
    // A version-4 UUID: version nibble 4, variant bits 10.
    user.hi = (user.hi & ~0xF000ull) | 0x4000ull;
    // Clears the top two bits and sets them to 10: a top byte of 0xFF becomes 0xBF, and 0x00
    // becomes 0x80. The line before does the same for the version, so low bits of 0xABCD in hi
    // become 0x4BCD.
    user.lo = (user.lo & ~(3ull << 62)) | (2ull << 62);
    users_.push_back(std::move(user));
  }
}

// Draws 32 characters from an alphabet of 64 and records the token in issued_, where it stays even
// after it stops working. The caller must hold mu_ and enter the token in the map that gives it a
// meaning; until then it opens nothing.
std::string ServiceState::new_token() {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::random_device device;
  // Both bounds are inclusive, hence the size less one: indexes run from 0 to 63.
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string token;
  for (int i = 0; i < 32; ++i) token.push_back(alphabet[pick(device)]);
  issued_.push_back(token);
  return token;
}

// Callers must have released mu_ by now. The list holds shared owners of the outboxes, so one
// whose stream is closed in the meantime still exists when its kick comes.
void ServiceState::run(Kicks& kicks) {
  for (auto& out : kicks) out->kick();
  kicks.clear();
}

// Checks the tokens in layers, session, then workspace, then buffer, and stops at the layer the
// method needs. Caller is filled only that far: a method that needs just a session leaves
// workspace and path empty. Runs with mu_ held, so what it finds stays true for the rest of the
// locked block.
grpc::Status ServiceState::authenticate(Method method, const Metadata& metadata, Caller& caller) const {
  Credentials needs = method_info(method).credentials;
  if (needs == Credentials::None) return Status::OK;
  bool present = false;
  auto session = sessions_.find(find(metadata, "session", present));
  if (!present || session == sessions_.end()) return unauthenticated("session");
  caller.user = session->second;
  if (needs == Credentials::Session) return Status::OK;

  // A workspace token counts only together with a session of the user it was issued to. If ann
  // sends her own session with bob's workspace token, the names differ and the call is refused.
  auto ws = workspace_tokens_.find(find(metadata, "workspace", present));
  if (!present || ws == workspace_tokens_.end() || ws->second.first != caller.user)
    return unauthenticated("workspace");
  caller.workspace = ws->second.second;
  if (needs == Credentials::SessionWorkspace) return Status::OK;

  // A buffer token must match both the user and the workspace established above, so it cannot be
  // combined with the token of another workspace.
  auto buffer = buffer_tokens_.find(find(metadata, "buffer", present));
  if (!present || buffer == buffer_tokens_.end() || std::get<0>(buffer->second) != caller.user ||
      std::get<1>(buffer->second) != caller.workspace)
    return unauthenticated("buffer");
  caller.path = std::get<2>(buffer->second);
  return Status::OK;
}

Reply ServiceState::unary(Method method, const Metadata& metadata, const std::string& request) {
  Kicks kicks;
  Reply reply;
  {
    // One lock covers both authentication and serving. If it were released in between, a workspace
    // could be deleted after its token was accepted, and the handlers' workspaces_.at() would
    // throw.
    std::lock_guard lock(mu_);
    Caller caller;
    Status status = authenticate(method, metadata, caller);
    reply = status.ok() ? serve(method, caller, request, kicks) : Reply{status, {}};
  }
  run(kicks);
  return reply;
}

// Runs with mu_ held and the caller already authenticated. Handlers that affect open streams take
// kicks and add the outboxes they queued something on.
Reply ServiceState::serve(Method method, const Caller& caller, const std::string& request, Kicks& kicks) {
  switch (method) {
    case Method::Login: return login(request);
    case Method::Refresh: return refresh(request);
    case Method::ListWorkspaces: return list_workspaces(caller);
    case Method::AccessWorkspace: return access_workspace(caller, request);
    case Method::CreateWorkspace: return create_workspace(caller, request);
    case Method::DeleteWorkspace: return delete_workspace(caller, request, kicks);
    case Method::InviteToWorkspace: return invite(caller, request);
    case Method::ListBuffers: return list_buffers(caller);
    case Method::ListUsers: return list_users(caller);
    case Method::ListBufferUsers: return list_buffer_users(caller, request);
    case Method::AccessBuffer: return access_buffer(caller, request);
    case Method::CreateBuffer: return create_buffer(caller, request, kicks);
    case Method::DeleteBuffer: return delete_buffer(caller, request, kicks);
    // The attach methods are streams and go through open(). They are listed instead of covered by
    // a default, so that a compiler can warn when a new Method has no case.
    case Method::WorkspaceAttach:
    case Method::BufferAttach:
    case Method::CursorAttach: break;
  }
  return fail(StatusCode::UNIMPLEMENTED, "not a unary call");
}

Reply ServiceState::login(const std::string& request) {
  auth::LoginRequest req;
  if (!decode(request, req)) return {undecodable(), {}};
  auto user = std::find_if(users_.begin(), users_.end(), [&](const User& u) { return u.name == req.username(); });
  if (user == users_.end() || user->password != req.password())
    return fail(StatusCode::UNAUTHENTICATED, "wrong user name or password");
  // Each login adds a session and leaves earlier ones valid, so one user can be logged in several
  // times.
  std::string token = new_token();
  sessions_[token] = user->name;
  auth::LoginResponse resp;
  resp.mutable_token()->set_token(token);
  resp.mutable_user()->mutable_id()->set_hi(user->hi);
  resp.mutable_user()->mutable_id()->set_lo(user->lo);
  resp.mutable_user()->set_name(user->name);
  return ok(resp);
}

Reply ServiceState::refresh(const std::string& request) {
  auth::Token req;
  if (!decode(request, req)) return {undecodable(), {}};
  auto session = sessions_.find(req.token());
  if (session == sessions_.end()) return {unauthenticated("session"), {}};
  // Copied before the erase, which destroys the string that session points to. Workspace and
  // buffer tokens name the user and not the session, so they keep working with the new token.
  std::string user = session->second;
  sessions_.erase(session);  // the old token stops working
  std::string token = new_token();
  sessions_[token] = user;
  return {Status::OK, token_reply(token)};
}

// The owner is never in the invited list, so both have to be checked.
bool ServiceState::can_enter(const std::string& user, const Workspace& ws) const {
  return ws.owner == user || std::find(ws.invited.begin(), ws.invited.end(), user) != ws.invited.end();
}

Reply ServiceState::list_workspaces(const Caller& caller) {
  session::WorkspaceList list;
  // Walks workspace_order_ so that names come out in the order of creation. Each name in it must
  // exist in workspaces_, or at() throws; creating and deleting a workspace therefore change both.
  for (const auto& name : workspace_order_) {
    const Workspace& ws = workspaces_.at(name);
    if (ws.owner == caller.user) list.add_owned(name);
    else if (can_enter(caller.user, ws)) list.add_invited(name);
  }
  return ok(list);
}

Reply ServiceState::access_workspace(const Caller& caller, const std::string& request) {
  session::WorkspaceRequest req;
  if (!decode(request, req)) return {undecodable(), {}};
  auto ws = workspaces_.find(req.name());
  if (ws == workspaces_.end()) return fail(StatusCode::NOT_FOUND, "no workspace '" + req.name() + "'");
  if (!can_enter(caller.user, ws->second))
    return fail(StatusCode::PERMISSION_DENIED, "not invited to workspace '" + req.name() + "'");
  auto key = std::make_pair(caller.user, req.name());
  // A user gets one token for each workspace, and asking again returns the same one.
  // workspace_token_of_ leads from user and workspace to the token, workspace_tokens_ leads back,
  // and the two must change together.
  auto it = workspace_token_of_.find(key);
  if (it == workspace_token_of_.end()) {
    std::string token = new_token();
    it = workspace_token_of_.emplace(key, token).first;
    workspace_tokens_[token] = key;
  }
  return {Status::OK, token_reply(it->second)};
}

Reply ServiceState::create_workspace(const Caller& caller, const std::string& request) {
  session::WorkspaceRequest req;
  if (!decode(request, req)) return {undecodable(), {}};
  if (req.name().empty()) return fail(StatusCode::INVALID_ARGUMENT, "a workspace needs a name");
  if (workspaces_.count(req.name()))
    return fail(StatusCode::ALREADY_EXISTS, "workspace '" + req.name() + "' already exists");
  workspaces_[req.name()].owner = caller.user;
  workspace_order_.push_back(req.name());
  return empty_reply();
}

// Drops the tokens of all users for this workspace and for the buffers in it. This upholds the
// rule that an accepted token names an existing workspace, on which the unchecked at() calls rest.
void ServiceState::forget_workspace_tokens(const std::string& workspace) {
  for (auto it = workspace_token_of_.begin(); it != workspace_token_of_.end();) {
    if (it->first.second == workspace) {
      // The reverse entry goes first, because the token text lives in the element that the next
      // line erases.
      workspace_tokens_.erase(it->second);
      it = workspace_token_of_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = buffer_token_of_.begin(); it != buffer_token_of_.end();) {
    if (std::get<1>(it->first) == workspace) {
      buffer_tokens_.erase(it->second);
      it = buffer_token_of_.erase(it);
    } else {
      ++it;
    }
  }
}

void ServiceState::forget_buffer_tokens(const std::string& workspace, const std::string& path) {
  for (auto it = buffer_token_of_.begin(); it != buffer_token_of_.end();) {
    if (std::get<1>(it->first) == workspace && std::get<2>(it->first) == path) {
      buffer_tokens_.erase(it->second);
      it = buffer_token_of_.erase(it);
    } else {
      ++it;
    }
  }
}

Reply ServiceState::delete_workspace(const Caller& caller, const std::string& request, Kicks& kicks) {
  session::WorkspaceRequest req;
  if (!decode(request, req)) return {undecodable(), {}};
  auto ws = workspaces_.find(req.name());
  if (ws == workspaces_.end()) return fail(StatusCode::NOT_FOUND, "no workspace '" + req.name() + "'");
  if (ws->second.owner != caller.user)
    return fail(StatusCode::PERMISSION_DENIED, "only the owner may delete workspace '" + req.name() + "'");
  workspaces_.erase(ws);
  std::erase(workspace_order_, req.name());
  forget_workspace_tokens(req.name());
  // Its streams end cleanly: there is nothing left to follow.
  for (auto& stream : streams_) {
    // Only the workspace is compared, so workspace, buffer and cursor streams all end. They stay
    // in streams_ until closed() is called for them, which copes with a workspace that is gone.
    if (stream.workspace != req.name()) continue;
    stream.out->end(Status::OK);
    kicks.push_back(stream.out);
  }
  return empty_reply();
}

Reply ServiceState::invite(const Caller& caller, const std::string& request) {
  // The client's invite_to_workspace(workspace, user) puts the user in field 1 and
  // the workspace in field 2.
  session::InviteRequest req;
  if (!decode(request, req)) return {undecodable(), {}};
  const std::string& name = req.first();
  const std::string& invitee = req.second();
  auto ws = workspaces_.find(name);
  if (ws == workspaces_.end()) return fail(StatusCode::NOT_FOUND, "no workspace '" + name + "'");
  if (ws->second.owner != caller.user)
    return fail(StatusCode::PERMISSION_DENIED, "only the owner may invite to workspace '" + name + "'");
  if (std::none_of(users_.begin(), users_.end(), [&](const User& u) { return u.name == invitee; }))
    return fail(StatusCode::NOT_FOUND, "no user '" + invitee + "'");
  // Inviting the owner or someone already invited changes nothing and still succeeds, which keeps
  // the list free of duplicates.
  if (!can_enter(invitee, ws->second)) ws->second.invited.push_back(invitee);
  return empty_reply();
}

Reply ServiceState::list_buffers(const Caller& caller) {
  workspace::BufferTree tree;
  for (const auto& [path, patches] : workspaces_.at(caller.workspace).buffers)
    tree.add_buffers()->set_path(path);
  return ok(tree);
}

Reply ServiceState::list_users(const Caller& caller) {
  workspace::UserList list;
  // present has one entry for each user with a count of that user's workspace streams, so a user
  // attached twice is listed once.
  for (const auto& [name, count] : workspaces_.at(caller.workspace).present)
    fill_user(list.add_users(), name);
  return ok(list);
}

Reply ServiceState::list_buffer_users(const Caller& caller, const std::string& request) {
  workspace::BufferNode req;
  if (!decode(request, req)) return {undecodable(), {}};
  const Workspace& ws = workspaces_.at(caller.workspace);
  if (!ws.buffers.count(req.path())) return fail(StatusCode::NOT_FOUND, "no buffer '" + req.path() + "'");
  workspace::UserList list;
  // Who is in a buffer is not stored but derived from the open streams. seen keeps a user with
  // several streams on the buffer from being listed more than once.
  std::vector<std::string> seen;
  for (const auto& stream : streams_) {
    if (stream.method != Method::BufferAttach || stream.workspace != caller.workspace ||
        stream.path != req.path() || std::count(seen.begin(), seen.end(), stream.user))
      continue;
    seen.push_back(stream.user);
    fill_user(list.add_users(), stream.user);
  }
  return ok(list);
}

Reply ServiceState::access_buffer(const Caller& caller, const std::string& request) {
  workspace::BufferNode req;
  if (!decode(request, req)) return {undecodable(), {}};
  if (!workspaces_.at(caller.workspace).buffers.count(req.path()))
    return fail(StatusCode::NOT_FOUND, "no buffer '" + req.path() + "'");
  // Works like workspace tokens: one token for each user, workspace and path, handed out again on
  // later requests, with both maps filled together.
  auto key = std::make_tuple(caller.user, caller.workspace, req.path());
  auto it = buffer_token_of_.find(key);
  if (it == buffer_token_of_.end()) {
    std::string token = new_token();
    it = buffer_token_of_.emplace(key, token).first;
    buffer_tokens_[token] = key;
  }
  return {Status::OK, token_reply(it->second)};
}

Reply ServiceState::create_buffer(const Caller& caller, const std::string& request, Kicks& kicks) {
  workspace::BufferNode req;
  if (!decode(request, req)) return {undecodable(), {}};
  if (req.path().empty()) return fail(StatusCode::INVALID_ARGUMENT, "a buffer needs a path");
  Workspace& ws = workspaces_.at(caller.workspace);
  if (ws.buffers.count(req.path()))
    return fail(StatusCode::ALREADY_EXISTS, "buffer '" + req.path() + "' already exists");
  // Indexing the map is what creates the buffer, with an empty patch list.
  ws.buffers[req.path()];
  workspace::WorkspaceEvent event;
  event.mutable_create()->set_path(req.path());
  // No user is excepted, so the creator's own workspace streams hear of the new buffer too.
  announce(caller.workspace, encode(event), kicks);
  return empty_reply();
}

Reply ServiceState::delete_buffer(const Caller& caller, const std::string& request, Kicks& kicks) {
  workspace::BufferNode req;
  if (!decode(request, req)) return {undecodable(), {}};
  Workspace& ws = workspaces_.at(caller.workspace);
  if (!ws.buffers.erase(req.path())) return fail(StatusCode::NOT_FOUND, "no buffer '" + req.path() + "'");
  // The tokens must go with the buffer: open() looks the path up with at(), which would throw for
  // a token that outlived it.
  forget_buffer_tokens(caller.workspace, req.path());
  for (auto& stream : streams_) {
    if (stream.method != Method::BufferAttach || stream.workspace != caller.workspace ||
        stream.path != req.path())
      continue;
    stream.out->end(Status::OK);
    kicks.push_back(stream.out);
  }
  workspace::WorkspaceEvent event;
  event.mutable_delete_()->set_path(req.path());
  announce(caller.workspace, encode(event), kicks);
  return empty_reply();
}

const ServiceState::User& ServiceState::account(const std::string& name) const {
  // Every name that reaches here came from a login, so the account exists.
  return *std::find_if(users_.begin(), users_.end(), [&](const User& u) { return u.name == name; });
}

void ServiceState::fill_identity(auth::Identity* id, const std::string& name) const {
  const User& user = account(name);
  id->set_hi(user.hi);
  id->set_lo(user.lo);
}

void ServiceState::fill_user(auth::User* user, const std::string& name) const {
  fill_identity(user->mutable_id(), name);
  user->set_name(name);
}

// Queues an encoded event on the workspace streams of one workspace; buffer and cursor streams are
// passed over. An empty except_user excepts nobody, otherwise all streams of that user are
// skipped. Needs mu_ held, and the caller must run kicks after releasing it.
void ServiceState::announce(const std::string& workspace, const std::string& event, Kicks& kicks,
                            std::string_view except_user) {
  for (auto& stream : streams_) {
    if (stream.method != Method::WorkspaceAttach || stream.workspace != workspace) continue;
    if (!except_user.empty() && stream.user == except_user) continue;
    stream.out->enqueue(event);
    kicks.push_back(stream.out);
  }
}

// The pointer leads into streams_, so it is good only while mu_ is held and no stream is added or
// removed. The result is null for an outbox that was refused by open() or has been closed.
ServiceState::Stream* ServiceState::find_stream(Outbox* out) {
  for (auto& stream : streams_)
    if (stream.out.get() == out) return &stream;
  return nullptr;
}

// Authenticates a stream and registers it; on failure nothing is registered and the status is
// returned. The stream's own outbox is not added to kicks, even when patches are queued on it.
grpc::Status ServiceState::open(Method method, const Metadata& metadata, const std::shared_ptr<Outbox>& out) {
  Kicks kicks;
  {
    std::lock_guard lock(mu_);
    Caller caller;
    Status status = authenticate(method, metadata, caller);
    if (!status.ok()) return status;
    streams_.push_back({out, method, caller.user, caller.workspace, caller.path});
    Workspace& ws = workspaces_.at(caller.workspace);
    if (method == Method::WorkspaceAttach) {
      auto here = std::find_if(ws.present.begin(), ws.present.end(),
                               [&](const auto& p) { return p.first == caller.user; });
      // Only a user's first workspace stream is announced. A second one raises the count from 1 to
      // 2 in silence, and closed() counts back down in the same way.
      if (here != ws.present.end()) {
        ++here->second;
      } else {
        ws.present.emplace_back(caller.user, 1);
        workspace::WorkspaceEvent event;
        fill_user(event.mutable_join()->mutable_user(), caller.user);
        announce(caller.workspace, encode(event), kicks, caller.user);
      }
    } else if (method == Method::BufferAttach) {
      // Replays the stored patches in order, each under its author. Registration and replay share
      // one lock, so a patch sent at the same time is either in this list or relayed by
      // received(), never both and never lost.
      for (const Patch& patch : ws.buffers.at(caller.path)) {
        buffer::BufferEvent event;
        event.mutable_op()->set_data(patch.data);
        fill_identity(event.mutable_user(), patch.author);
        out->enqueue(encode(event));
      }
    }
  }
  run(kicks);
  return Status::OK;
}

// Handles one message from a client's stream: a patch is stored and relayed, a cursor position is
// only relayed, and a message on a workspace stream has no effect. Messages from a stream no
// longer registered are ignored.
void ServiceState::received(Outbox* out, const std::string& bytes) {
  Kicks kicks;
  {
    std::lock_guard lock(mu_);
    Stream* from = find_stream(out);
    if (!from) return;
    std::string event_bytes;
    if (from->method == Method::BufferAttach) {
      buffer::Operation op;
      auto ws = workspaces_.find(from->workspace);
      if (!decode(bytes, op)) {
        // A message that does not decode ends the sender's stream with INVALID_ARGUMENT; the other
        // streams see nothing of it.
        from->out->end(undecodable());
        kicks.push_back(from->out);
      } else if (ws != workspaces_.end() && ws->second.buffers.count(from->path)) {
        ws->second.buffers[from->path].push_back({op.data(), from->user});
        buffer::BufferEvent event;
        event.mutable_op()->set_data(op.data());
        fill_identity(event.mutable_user(), from->user);
        event_bytes = encode(event);
      }
    } else if (from->method == Method::CursorAttach) {
      cursor::CursorPosition position;
      if (!decode(bytes, position)) {
        from->out->end(undecodable());
        kicks.push_back(from->out);
      } else {
        cursor::CursorEvent event;
        fill_identity(event.mutable_user(), from->user);
        *event.mutable_position() = position;
        event_bytes = encode(event);
      }
    }
    // Empty bytes mean there is nothing to relay. A real event is never empty, since its user
    // field is always set.
    if (!event_bytes.empty()) {
      for (auto& stream : streams_) {
        // The sender is excluded by stream and not by user, so another stream of the same user on
        // the same buffer does get the event.
        if (&stream == from || stream.method != from->method || stream.workspace != from->workspace ||
            stream.path != from->path)
          continue;
        stream.out->enqueue(event_bytes);
        kicks.push_back(stream.out);
      }
    }
  }
  run(kicks);
}

// Takes the stream out of streams_, and does nothing when it is not there, so a repeated call is
// harmless.
void ServiceState::closed(Outbox* out) {
  Kicks kicks;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.out.get() == out; });
    if (it == streams_.end()) return;
    // Moved out before the erase, because the workspace and user are still needed below.
    Stream gone = std::move(*it);
    streams_.erase(it);
    auto ws = workspaces_.find(gone.workspace);
    if (gone.method == Method::WorkspaceAttach && ws != workspaces_.end()) {
      auto& present = ws->second.present;
      auto here = std::find_if(present.begin(), present.end(), [&](const auto& p) { return p.first == gone.user; });
      // With two streams the first close takes the count from 2 to 1 and nobody is told; the
      // second reaches 0, removes the user and announces the leave.
      if (here != present.end() && --here->second == 0) {
        present.erase(here);
        workspace::WorkspaceEvent event;
        fill_user(event.mutable_leave()->mutable_user(), gone.user);
        announce(gone.workspace, encode(event), kicks, gone.user);
      }
    }
  }
  run(kicks);
}

// Carries out one hook on an open stream, with mu_ held. Fail and Reject do the same here, as the
// stream has already been accepted: both end it with the hook's status.
void ServiceState::act_locked(Stream& stream, const Hook& hook, Kicks& kicks) {
  switch (hook.action) {
    case Action::End: stream.out->end(Status::OK); break;
    case Action::Fail:
    case Action::Reject: stream.out->end(hook.status()); break;
    case Action::Garbage: stream.out->enqueue(kGarbage); break;
    case Action::Empty: stream.out->enqueue(std::string()); break;
    // The event itself decodes and names the stream's own user; only the patch inside is bad. It
    // is not stored with the buffer, so streams that attach later do not receive it.
    case Action::BadPatch: {
      buffer::BufferEvent event;
      event.mutable_op()->set_data(kBadPatchData);
      fill_identity(event.mutable_user(), stream.user);
      stream.out->enqueue(encode(event));
      break;
    }
    // Both belong to calls still to come: the hook parser gives neither to an open stream.
    case Action::Hold:
    case Action::Token: return;
  }
  kicks.push_back(stream.out);
}

void ServiceState::act_on(Outbox* out, const Hook& hook) {
  Kicks kicks;
  {
    std::lock_guard lock(mu_);
    if (Stream* stream = find_stream(out)) act_locked(*stream, hook, kicks);
  }
  run(kicks);
}

int ServiceState::act_on_open(const Hook& hook) {
  Kicks kicks;
  int count = 0;
  {
    std::lock_guard lock(mu_);
    for (auto& stream : streams_) {
      // Streams that are already ending are neither touched nor counted: with three open and one
      // of them ending, the answer is 2.
      if (stream.method != hook.method || stream.out->ending()) continue;
      act_locked(stream, hook, kicks);
      ++count;
    }
  }
  run(kicks);
  return count;
}

// Returns an empty string on success and the error text otherwise. The checks come before the
// first change, so a refused rename leaves everything as it was.
std::string ServiceState::rename(const std::string& workspace, const std::string& before,
                                 const std::string& after) {
  Kicks kicks;
  {
    std::lock_guard lock(mu_);
    auto ws = workspaces_.find(workspace);
    if (ws == workspaces_.end()) return "no workspace '" + workspace + "'";
    auto& buffers = ws->second.buffers;
    auto node = buffers.find(before);
    if (node == buffers.end()) return "no buffer '" + before + "'";
    // An existing target is refused, as its patches would be overwritten. This also refuses
    // renaming a buffer to its own name.
    if (after.empty() || buffers.count(after)) return "cannot rename to '" + after + "'";
    buffers[after] = std::move(node->second);
    buffers.erase(before);
    // Tokens and open streams follow the buffer to its new path.
    for (auto it = buffer_token_of_.begin(); it != buffer_token_of_.end();) {
      // Copies the key, and the token is copied below, because the erase destroys both. The entry
      // put back carries the new path, so the loop passes over it if it comes to it later. The
      // token text stays the same, so clients can go on using the one they hold.
      auto [user, w, path] = it->first;
      if (w != workspace || path != before) {
        ++it;
        continue;
      }
      std::string token = it->second;
      it = buffer_token_of_.erase(it);
      auto key = std::make_tuple(user, w, after);
      buffer_token_of_[key] = token;
      buffer_tokens_[token] = key;
    }
    for (auto& stream : streams_)
      if (stream.method == Method::BufferAttach && stream.workspace == workspace && stream.path == before)
        stream.path = after;
    workspace::WorkspaceEvent event;
    event.mutable_rename()->set_before(before);
    event.mutable_rename()->set_after(after);
    announce(workspace, encode(event), kicks);
  }
  run(kicks);
  return {};
}

// Ends every stream with the given status but leaves them registered; closed() removes each one.
void ServiceState::end_all(const grpc::Status& status) {
  Kicks kicks;
  {
    std::lock_guard lock(mu_);
    for (auto& stream : streams_) {
      stream.out->end(status);
      kicks.push_back(stream.out);
    }
  }
  run(kicks);
}

}  // namespace velmar::testserver

namespace velmar::testserver {

// Without a method it counts streams of every kind. A stream that was told to end still counts
// until closed() has removed it.
int ServiceState::open_streams(std::optional<Method> method) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(streams_.begin(), streams_.end(), [&](const Stream& s) { return !method || s.method == *method; }));
}

void ServiceState::record_request(Method method, const std::string& bytes) {
  std::lock_guard lock(mu_);
  // Keeps only the latest request of each method.
  last_requests_[method] = bytes;
}

std::optional<std::string> ServiceState::last_request(Method method) const {
  std::lock_guard lock(mu_);
  auto it = last_requests_.find(method);
  // No value means the method was never recorded, which differs from a recorded request of zero
  // bytes.
  if (it == last_requests_.end()) return std::nullopt;
  return it->second;
}

// Returns a copy made under the lock, in order of issue. Tokens that were refreshed or forgotten
// are still included.
std::vector<std::string> ServiceState::issued_tokens() const {
  std::lock_guard lock(mu_);
  return issued_;
}

}  // namespace velmar::testserver
