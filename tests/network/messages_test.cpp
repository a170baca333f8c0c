/*
 * Checks the protobuf layer byte by byte: what the request builders write, what decode accepts or
 * refuses, and how messages print. Encoding tests serialize a built message and compare it with
 * hand-written bytes. Decoding tests feed hand-written bytes to decode, or to decode_into when
 * only the status matters. The last tests cover the conversion of an identity into a UUID and the
 * debug texts, which must hide tokens and passwords.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/decode.hpp"
#include "network/messages.hpp"

namespace velmar::network {
namespace {

using Bytes = std::vector<unsigned char>;

// Serializes into a vector of unsigned bytes, so that expected values above 0x7F can be written as
// plain hex and compared without sign trouble.
Bytes wire(const google::protobuf::Message& m) {
  std::string s;
  EXPECT_TRUE(m.SerializeToString(&s));
  return Bytes(s.begin(), s.end());
}

std::string raw(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(RequestEncoding, EveryFieldIsWrittenEvenWhenDefault) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  // A negative int32 is sign-extended to 64 bits before it is written as a varint. At seven bits a
  // byte that takes ten bytes: nine of 0xFF for 63 bits, then 0x01 for the last one.
  const Bytes neg_one = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  proto::RowCol rowcol;
  rowcol.set_row(0);
  rowcol.set_col(-1);
  // A key is the field number times 8 plus the wire type, so 0x08 and 0x10 are fields 1 and 2 as
  // varints. Row 0 still takes its two bytes.
  Bytes rowcol_want = {0x08, 0x00, 0x10};
  rowcol_want.insert(rowcol_want.end(), neg_one.begin(), neg_one.end());

  // An empty string or bytes field must still appear, as key 0x0A and length 0x00. The invite row
  // fixes the argument order: invite_request("x", "y") puts "y" (0x79) in field 1 and "x" (0x78)
  // in field 2.
  const Case cases[] = {
      {"empty workspace name", wire(workspace_request("")), {0x0A, 0x00}},
      {"empty buffer path", wire(buffer_node("")), {0x0A, 0x00}},
      {"empty token", wire(token_message("")), {0x0A, 0x00}},
      {"empty patch", wire(operation_message("")), {0x0A, 0x00}},
      {"Empty is zero bytes", wire(proto::Empty{}), {}},
      {"login with empty password", wire(login_request("u", "")), {0x0A, 0x01, 'u', 0x12, 0x00}},
      {"row 0, col -1", wire(rowcol), rowcol_want},
      {"invite puts the second text first", wire(invite_request("x", "y")), {0x0A, 0x01, 0x79, 0x12, 0x01, 0x78}},
      {"cursor of zeros carries every nested field",
       wire(cursor_position("", 0, 0, 0, 0)),
       {0x0A, 0x02, 0x0A, 0x00, 0x12, 0x04, 0x08, 0x00, 0x10, 0x00, 0x1A, 0x04, 0x08, 0x00, 0x10, 0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RequestEncoding, NegativeCursorValuesRoundTrip) {
  // The lowest 32-bit value is written as a subtraction because 2147483648 does not fit an int
  // before the minus sign is applied.
  const auto pos = cursor_position("a.txt", -1, -2147483647 - 1, 2147483647, -5);
  const Bytes bytes = wire(pos);
  // Key, length 12, then row and col of start as ten-byte varints.
  auto back = decode<proto::CursorPosition>(raw(bytes));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->start().row(), -1);
  EXPECT_EQ(back->start().col(), -2147483647 - 1);
  EXPECT_EQ(back->end().row(), 2147483647);
  EXPECT_EQ(back->end().col(), -5);
  EXPECT_EQ(back->buffer().path(), "a.txt");
}

TEST(ReplyDecoding, StandardReadingRules) {
  // Missing fields default.
  auto empty = decode<proto::LoginResponse>("");
  ASSERT_TRUE(empty.ok());
  // Reading an unset nested message yields its default instance, so these chains need no presence
  // check, and the missing id becomes the all-zero UUID.
  EXPECT_EQ(empty->token().token(), "");
  EXPECT_EQ(uuid_from_identity(empty->user().id()), Uuid{});
  EXPECT_EQ(empty->user().name(), "");

  // Unknown fields of every wire type are skipped: field 9 varint, field 10 fixed64,
  // field 11 bytes, field 12 fixed32, then the token.
  const Bytes unknown = {0x48, 0x96, 0x01, 0x51, 1, 2, 3, 4, 5, 6, 7, 8, 0x5A, 0x02, 0xAA, 0xBB,
                         0x65, 1, 2, 3, 4, 0x0A, 0x03, 0x0A, 0x01, 't'};
  // The keys follow from the field numbers: 0x48 is 9*8+0, 0x51 is 10*8+1, 0x5A is 11*8+2 and 0x65
  // is 12*8+5. A wrong skip length for one of them would lose the token at the end.
  auto with_unknown = decode<proto::LoginResponse>(raw(unknown));
  ASSERT_TRUE(with_unknown.ok());
  EXPECT_EQ(with_unknown->token().token(), "t");

  // A scalar seen twice keeps the last value; a nested message seen twice is merged;
  // a repeated field appends.
  auto ev = decode<proto::BufferEvent>(std::string("\x12\x02\x08\x01\x12\x02\x10\x02\x12\x02\x08\x07", 12));
  // The user field arrives as {hi 1}, {lo 2} and {hi 7}. Merging keeps lo from the second and
  // takes hi from the third.
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->user().hi(), 7u);
  EXPECT_EQ(ev->user().lo(), 2u);
  // The literals are split because a hex escape runs on through hex digits: "\x01a" would be the
  // single byte 0x1A. The invited entry sits between the two owned ones to show that interleaving
  // does not disturb their order.
  auto list = decode<proto::WorkspaceList>(std::string("\x0A\x01" "a\x12\x01" "c\x0A\x01" "b", 9));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->owned_size(), 2);
  EXPECT_EQ(list->owned(0), "a");
  EXPECT_EQ(list->owned(1), "b");
  EXPECT_EQ(list->invited(0), "c");

  // The reply Empty ignores whatever it holds.
  EXPECT_TRUE(decode<proto::Empty>(std::string("\x0A\x01x\x10\x05", 5)).ok());
}

TEST(ReplyDecoding, OneofMembersReplaceOrMerge) {
  // Create{path "a"} then Delete{path "b"}: read as Delete.
  auto replaced = decode<proto::WorkspaceEvent>(std::string("\x1A\x03\x0A\x01" "a\x2A\x03\x0A\x01" "b", 10));
  ASSERT_TRUE(replaced.ok());
  ASSERT_EQ(replaced->event_case(), proto::WorkspaceEvent::kDelete);
  // The generated accessor ends in an underscore because delete is a C++ keyword.
  EXPECT_EQ(replaced->delete_().path(), "b");

  // Rename{before "a"} then Rename{after "b"}: one merged rename.
  auto merged = decode<proto::WorkspaceEvent>(std::string("\x22\x03\x0A\x01" "a\x22\x03\x12\x01" "b", 10));
  ASSERT_TRUE(merged.ok());
  // Both parts use the same oneof member, key 0x22, so the second merges into the first. The case
  // above switches from key 0x1A to 0x2A and loses the first member.
  ASSERT_EQ(merged->event_case(), proto::WorkspaceEvent::kRename);
  EXPECT_EQ(merged->rename().before(), "a");
  EXPECT_EQ(merged->rename().after(), "b");

  // No bytes at all decode successfully, with no event selected.
  auto none = decode<proto::WorkspaceEvent>("");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->event_case(), proto::WorkspaceEvent::EVENT_NOT_SET);
  EXPECT_EQ(event_debug_text(*none), "None");
}

TEST(ReplyDecoding, FailuresAreInternalAndNameTheField) {
  struct Case {
    const char* name;
    grpc::Status status;
    std::string where;
  };
  // The error names the field where reading broke off. A length of 5 with 3 bytes left is blamed
  // on the outer field, while bad text two levels down is blamed on User.name. 0xC3 0x28 lacks a
  // continuation byte, 0x0F holds wire type 7, and 0xED 0xA0 0x80 encodes a surrogate.
  const Case cases[] = {
      {"truncated string", decode_into(std::string("\x0A\x05\x0A\x03t", 5), *std::make_unique<proto::LoginResponse>()),
       "LoginResponse.token"},
      {"truncated nested length", decode_into(std::string("\x12\x09\x12", 3), *std::make_unique<proto::LoginResponse>()),
       "LoginResponse.user"},
      {"invalid UTF-8 deep inside a list",
       decode_into(std::string("\x0A\x04\x12\x02\xC3\x28", 6), *std::make_unique<proto::UserList>()), "User.name"},
      {"invalid wire type", decode_into(std::string("\x0F", 1), *std::make_unique<proto::Token>()), "Token.token"},
      {"truncated varint", decode_into(std::string("\x0A\x02\x08\xFF", 4), *std::make_unique<proto::BufferEvent>()),
       "Operation.data"},
      {"surrogate in a path", decode_into(std::string("\x0A\x03\xED\xA0\x80", 5), *std::make_unique<proto::BufferNode>()),
       "BufferNode.path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.error_code(), grpc::StatusCode::INTERNAL) << c.name;
    // Only the field name is searched for, so the rest of the wording may change.
    EXPECT_NE(c.status.error_message().find(c.where), std::string::npos) << c.name << ": " << c.status.error_message();
  }
  // Bytes are not text: anything goes in a patch.
  EXPECT_TRUE(decode<proto::Operation>(std::string("\x0A\x02\xC3\x28", 4)).ok());
}

TEST(Identity, BecomesUuidBigEndianHalves) {
  struct Case {
    std::uint64_t hi, lo;
    const char* text;
  };
  // The 16 hex digits of hi fill the first three groups and those of lo the last two, so hi 1 and
  // lo 2 end the third group in 1 and the fifth in 2.
  const Case cases[] = {
      {0, 0, "00000000-0000-0000-0000-000000000000"},
      {1, 2, "00000000-0000-0001-0000-000000000002"},
      {~0ull, ~0ull, "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {0x0123456789abcdefull, 0xfedcba9876543210ull, "01234567-89ab-cdef-fedc-ba9876543210"},
  };
  for (const auto& c : cases) {
    proto::Identity id;
    id.set_hi(c.hi);
    id.set_lo(c.lo);
    const Uuid u = uuid_from_identity(id);
    EXPECT_EQ(u.to_string(), c.text);
    EXPECT_EQ(u.hi(), c.hi);
    EXPECT_EQ(u.lo(), c.lo);
  }
}

TEST(MessageDebugText, StructFormInTagOrder) {
  proto::BufferEvent ev;
  ev.mutable_op()->set_data(std::string("\x01\x02\x03", 3));
  ev.mutable_user()->set_hi(1);
  ev.mutable_user()->set_lo(2);
  EXPECT_EQ(debug_text(ev), "BufferEvent { op: Operation { data: [1, 2, 3] }, user: Identity { hi: 1, lo: 2 } }");
  // Unset nested messages are printed with their default values rather than left out.
  EXPECT_EQ(debug_text(proto::BufferEvent{}), "BufferEvent { op: Operation { data: [] }, user: Identity { hi: 0, lo: 0 } }");

  proto::WorkspaceEvent join;
  // Asking for the mutable join selects that oneof member. The pointer belongs to the event and
  // must not outlive it.
  auto* user = join.mutable_join()->mutable_user();
  user->mutable_id()->set_hi(1);
  user->mutable_id()->set_lo(2);
  user->set_name("N \"q\"");
  EXPECT_EQ(event_debug_text(join), "Join(UserJoin { user: User { id: Identity { hi: 1, lo: 2 }, name: \"N \\\"q\\\"\" } })");

  proto::WorkspaceEvent rename;
  rename.mutable_rename()->set_before("a/b");
  rename.mutable_rename()->set_after("c");
  EXPECT_EQ(event_debug_text(rename), "Rename(FileRename { before: \"a/b\", after: \"c\" })");
  // event_debug_text prints the bare variant, and debug_text wraps the same text in the message
  // name and Some.
  EXPECT_EQ(debug_text(rename), "WorkspaceEvent { event: Some(Rename(FileRename { before: \"a/b\", after: \"c\" })) }");

  proto::WorkspaceList list;
  list.add_owned("a");
  EXPECT_EQ(debug_text(list), "WorkspaceList { owned: [\"a\"], invited: [] }");
  EXPECT_EQ(debug_text(proto::Empty{}), "Empty");
}

TEST(MessageDebugText, NeverShowsTokensOrPasswords) {
  proto::LoginResponse reply;
  reply.mutable_token()->set_token("tok-secret");
  EXPECT_EQ(debug_text(reply).find("tok-secret"), std::string::npos);
  // The mask is looked for as well, since a text that dropped the token field would pass the
  // search above.
  EXPECT_NE(debug_text(reply).find("Token { token: ******** }"), std::string::npos);
  const std::string login = debug_text(login_request("alice", "pw-secret"));
  EXPECT_EQ(login.find("pw-secret"), std::string::npos);
  EXPECT_NE(login.find("\"alice\""), std::string::npos);
}

}  // namespace
}  // namespace velmar::network
