/*
 * Turns plain values into the client's request messages, reads ids and users back out of replies,
 * and renders messages as text for the log. The builders take their strings by value and move them
 * into the message, so nothing refers to the caller's data afterwards. The text side walks a
 * message by protobuf reflection: append_message lists the fields, append_field handles
 * repetition, and append_value prints one value, going back to append_message for a nested
 * message. debug_text and event_debug_text are its two entry points, and both pass strings through
 * the same masking of secrets.
 */
#include "network/messages.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <algorithm>
#include <vector>

namespace velmar::network {

namespace pb = google::protobuf;

Uuid uuid_from_identity(const proto::Identity& id) {
  return Uuid::from_halves(id.hi(), id.lo());
}

User user_from_proto(const proto::User& user) {
  return User{uuid_from_identity(user.id()), user.name()};
}

// Measures the encoded size without encoding the message. The limit itself still passes: 4194304
// bytes is accepted, 4194305 is refused.
Result<void, grpc::Status> check_message_size(const google::protobuf::Message& message, std::string_view what) {
  const std::size_t size = message.ByteSizeLong();
  if (size <= kMaxMessageBytes) return {};
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      fmt::format("{} of {} bytes is larger than the {} bytes a message may have: not sent", what,
                                  size, kMaxMessageBytes));
}

proto::LoginRequest login_request(std::string username, std::string password) {
  proto::LoginRequest req;
  req.set_username(std::move(username));
  req.set_password(std::move(password));
  return req;
}

proto::Token token_message(std::string token) {
  proto::Token msg;
  msg.set_token(std::move(token));
  return msg;
}

proto::WorkspaceRequest workspace_request(std::string name) {
  proto::WorkspaceRequest req;
  req.set_name(std::move(name));
  return req;
}

proto::InviteRequest invite_request(std::string workspace, std::string user) {
  proto::InviteRequest req;
  // Both fields are strings, so swapping the two values would still compile: invite_request("w",
  // "u") must leave first = "w" and second = "u".
  req.set_second(std::move(user));
  req.set_first(std::move(workspace));
  return req;
}

proto::BufferNode buffer_node(std::string path) {
  proto::BufferNode node;
  node.set_path(std::move(path));
  return node;
}

proto::Operation operation_message(std::string data) {
  proto::Operation op;
  op.set_data(std::move(data));
  return op;
}

proto::CursorPosition cursor_position(std::string buffer, std::int32_t start_row, std::int32_t start_col,
                                      std::int32_t end_row, std::int32_t end_col) {
  proto::CursorPosition pos;
  // mutable_buffer(), like mutable_start() and mutable_end() below, creates the nested message, so
  // all three are present even when the path is empty and the coordinates are 0.
  pos.mutable_buffer()->set_path(std::move(buffer));
  pos.mutable_start()->set_row(start_row);
  pos.mutable_start()->set_col(start_col);
  pos.mutable_end()->set_row(end_row);
  pos.mutable_end()->set_col(end_col);
  return pos;
}

namespace {

// Matches on the message's short name, without its package, and on the field's name. The
// containing type is the innermost message, so a Token nested in another message is masked too. A
// new secret field has to be added here, or its value is printed.
bool is_secret(const pb::FieldDescriptor* field) {
  const std::string& msg = field->containing_type()->name();
  return (msg == "Token" && field->name() == "token") || (msg == "LoginRequest" && field->name() == "password");
}

// Raises only a leading ASCII letter, whatever the locale: "join" gives "Join", and an underscore
// further on stays.
std::string member_name(const pb::FieldDescriptor* field) {
  std::string name = field->name();
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

std::string bytes_text(const std::string& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // Without the cast a byte of 0xFF could print as -1; with it the bytes 01 FF give "[1, 255]".
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += "]";
  return out;
}

void append_message(std::string& out, const pb::Message& m);

// Prints one value; `index` counts only for a repeated field. Reflection has separate getters for
// repeated and singular fields and aborts on the wrong one, hence the choice in each case.
void append_value(std::string& out, const pb::Message& m, const pb::FieldDescriptor* f, int index) {
  const pb::Reflection* r = m.GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      out += std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      out += std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      out += std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      out += std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
      break;
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      // Decided before the value is read, so the text is the same for an empty, unset or long
      // secret and gives away neither length nor presence.
      if (is_secret(f)) {
        out += "********";
        break;
      }
      // The getter may return a reference to this string instead of the message's own storage, so
      // it has to live as long as `s`.
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      // Bytes fields share the C++ type of strings; only the declared type tells them apart.
      out += f->type() == pb::FieldDescriptor::TYPE_BYTES ? bytes_text(s) : debug_quoted(s);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      // For an unset nested message GetMessage returns the type's default instance, which prints
      // with its default values.
      append_message(out, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
      break;
    default:
      // The schema has no floats or enums; print something rather than nothing.
      out += "?";
      break;
  }
}

void append_field(std::string& out, const pb::Message& m, const pb::FieldDescriptor* f) {
  if (f->is_repeated()) {
    const int n = m.GetReflection()->FieldSize(m, f);
    out += "[";
    for (int i = 0; i < n; ++i) {
      if (i) out += ", ";
      append_value(out, m, f, i);
    }
    out += "]";
  } else {
    append_value(out, m, f, 0);
  }
}

void append_message(std::string& out, const pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  // Fields in tag order; a oneof stands where its first member would.
  std::vector<const pb::FieldDescriptor*> fields;
  // field(i) follows the order of declaration in the schema, hence the sort by number below.
  for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
  std::sort(fields.begin(), fields.end(),
            [](const pb::FieldDescriptor* a, const pb::FieldDescriptor* b) { return a->number() < b->number(); });
  out += d->name();
  if (fields.empty()) return;
  out += " { ";
  bool first = true;
  std::vector<const pb::OneofDescriptor*> oneofs_done;
  for (const pb::FieldDescriptor* f : fields) {
    // The "real" variant passes over the synthetic oneof that protobuf makes around each proto3
    // optional field. With the plain one, such fields would print as oneofs instead of as `name:
    // value`.
    const pb::OneofDescriptor* oneof = f->real_containing_oneof();
    if (oneof) {
      // Every member of a oneof turns up in the loop; the first prints the whole oneof, as `event:
      // None` or `event: Some(Join(...))`, and the others are skipped.
      if (std::find(oneofs_done.begin(), oneofs_done.end(), oneof) != oneofs_done.end()) continue;
      oneofs_done.push_back(oneof);
      if (!first) out += ", ";
      first = false;
      out += oneof->name();
      out += ": ";
      const pb::FieldDescriptor* set = r->GetOneofFieldDescriptor(m, oneof);
      if (!set) {
        out += "None";
      } else {
        out += "Some(" + member_name(set) + "(";
        append_field(out, m, set);
        out += "))";
      }
      continue;
    }
    if (!first) out += ", ";
    first = false;
    out += f->name();
    out += ": ";
    append_field(out, m, f);
  }
  out += " }";
}

}  // namespace

std::string event_debug_text(const proto::WorkspaceEvent& event) {
  // Depends on the schema calling this oneof "event". Unlike in append_message, the member is
  // printed without the oneof's name or a "Some" around it.
  const pb::OneofDescriptor* oneof = proto::WorkspaceEvent::descriptor()->FindOneofByName("event");
  const pb::FieldDescriptor* set = event.GetReflection()->GetOneofFieldDescriptor(event, oneof);
  if (!set) return "None";
  std::string out = member_name(set) + "(";
  append_field(out, event, set);
  out += ")";
  return out;
}

}  // namespace velmar::network

namespace velmar {

std::string debug_text(const google::protobuf::Message& message) {
  std::string out;
  network::append_message(out, message);
  return out;
}

}  // namespace velmar
