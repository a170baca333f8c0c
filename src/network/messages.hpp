// The service's protobuf messages under one roof, the builders of the requests the client
// writes, the identity-to-UUID rule and the debug texts of messages that reach the log.
//
// Every scalar of the schema tracks presence, so a field is written exactly when it has
// been set. The builders below set every field (and every nested message) of a request,
// which is what the server expects: an empty name is still a key and a zero length.
#pragma once

#include <grpcpp/support/status.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/result.hpp"
#include "api/types.hpp"
#include "auth.pb.h"
#include "buffer.pb.h"
#include "cursor.pb.h"
#include "session.pb.h"
#include "workspace.pb.h"

namespace velmar::proto {
using Token = ::auth::Token;
using Identity = ::auth::Identity;
using User = ::auth::User;
using LoginRequest = ::auth::LoginRequest;
using LoginResponse = ::auth::LoginResponse;
using Empty = ::session::Empty;
using WorkspaceRequest = ::session::WorkspaceRequest;
using InviteRequest = ::session::InviteRequest;
using WorkspaceList = ::session::WorkspaceList;
using BufferNode = ::workspace::BufferNode;
using BufferTree = ::workspace::BufferTree;
using UserList = ::workspace::UserList;
using UserJoin = ::workspace::UserJoin;
using UserLeave = ::workspace::UserLeave;
using FileCreate = ::workspace::FileCreate;
using FileRename = ::workspace::FileRename;
using FileDelete = ::workspace::FileDelete;
using WorkspaceEvent = ::workspace::WorkspaceEvent;
using Operation = ::buffer::Operation;
using BufferEvent = ::buffer::BufferEvent;
using RowCol = ::cursor::RowCol;
using CursorPosition = ::cursor::CursorPosition;
using CursorEvent = ::cursor::CursorEvent;
}  // namespace velmar::proto

namespace velmar::network {

// The UUID whose 16 bytes are `hi` then `lo`, each big-endian. No version or variant
// bits are checked or set.
Uuid uuid_from_identity(const proto::Identity& id);

// A participant from the service's record: the id through uuid_from_identity, the name
// as sent (an absent one is empty).
User user_from_proto(const proto::User& user);

proto::LoginRequest login_request(std::string username, std::string password);
proto::Token token_message(std::string token);
proto::WorkspaceRequest workspace_request(std::string name);
// The invited user travels in field 1, the workspace in field 2: the reverse of the
// order the arguments come in.
proto::InviteRequest invite_request(std::string workspace, std::string user);
proto::BufferNode buffer_node(std::string path);
proto::Operation operation_message(std::string data);
proto::CursorPosition cursor_position(std::string buffer, std::int32_t start_row, std::int32_t start_col,
                                      std::int32_t end_row, std::int32_t end_col);

// The largest message a service takes unless it raised its own limit: gRPC's default.
// A request above it fails its call, and a stream item above it ends the whole stream
// (for every later item too), so the client never sends one.
inline constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;

// Ok when `message` fits in kMaxMessageBytes; otherwise the client's own refusal,
// RESOURCE_EXHAUSTED with "<what> of N bytes is larger than the 4194304 bytes a
// message may have: not sent".
Result<void, grpc::Status> check_message_size(const google::protobuf::Message& message, std::string_view what);

// The member of a workspace event as the worker logs it: Join(UserJoin { ... }),
// Rename(FileRename { before: "a", after: "b" }); None when it has no member.
std::string event_debug_text(const proto::WorkspaceEvent& event);

}  // namespace velmar::network

namespace velmar {

// Struct-form debug text of any message of the schema, fields in tag order, unset fields
// as their defaults: BufferEvent { op: Operation { data: [1, 2, 3] }, user: Identity
// { hi: 1, lo: 2 } }. Tokens and passwords are printed as ******** so that a message
// that carries one can never leak it into a log line.
std::string debug_text(const google::protobuf::Message& message);

}  // namespace velmar
