/*
 * Converts the shared value types to and from Lua tables. On the way in, a per-type field table
 * drives read_record, which has a RecordReader fill a default-built record through an untyped
 * pointer and returns either the record or the reader's error. On the way out, a writer pushes one
 * new table, fills it with raw sets and leaves it on top of the stack. A nested value is written
 * between pushing its key and the raw set that stores it.
 */
#include "ffi/lua/values.hpp"

#include <array>

#include "ffi/lua/bind/reader.hpp"

namespace velmar::ffi::lua {

namespace {

using Field = RecordReader::Field;
using Outcome = RecordReader::Outcome;

// Recovers the record type from the untyped pointer a field's lambda receives. The cast is
// unchecked, so a field table works only with the record type its lambdas name.
template <class R>
R& as(void* p) {
  return *static_cast<R*>(p);
}

// The flag and the read call go together: true with a plain read, false with a read_opt one. A new
// entry must keep the two in step and raise the array size.
constexpr std::array<Field, 5> kConfigFields{{
    {"username", true, [](RecordReader& r, int i, void* p) { return r.read_text(i, as<Config>(p).username); }},
    {"password", true, [](RecordReader& r, int i, void* p) { return r.read_text(i, as<Config>(p).password); }},
    {"host", false, [](RecordReader& r, int i, void* p) { return r.read_opt_text(i, as<Config>(p).host); }},
    {"port", false, [](RecordReader& r, int i, void* p) { return r.read_opt_u16(i, as<Config>(p).port); }},
    {"tls", false, [](RecordReader& r, int i, void* p) { return r.read_opt_bool(i, as<Config>(p).tls); }},
}};

constexpr std::array<Field, 3> kTextChangeFields{{
    {"start_idx", true, [](RecordReader& r, int i, void* p) { return r.read_u32(i, as<TextChange>(p).start_idx); }},
    {"end_idx", true, [](RecordReader& r, int i, void* p) { return r.read_u32(i, as<TextChange>(p).end_idx); }},
    {"content", true, [](RecordReader& r, int i, void* p) { return r.read_text(i, as<TextChange>(p).content); }},
}};

constexpr std::array<Field, 5> kSelectionFields{{
    {"start_row", true, [](RecordReader& r, int i, void* p) { return r.read_i32(i, as<Selection>(p).start_row); }},
    {"start_col", true, [](RecordReader& r, int i, void* p) { return r.read_i32(i, as<Selection>(p).start_col); }},
    {"end_row", true, [](RecordReader& r, int i, void* p) { return r.read_i32(i, as<Selection>(p).end_row); }},
    {"end_col", true, [](RecordReader& r, int i, void* p) { return r.read_i32(i, as<Selection>(p).end_col); }},
    {"buffer", true, [](RecordReader& r, int i, void* p) { return r.read_text(i, as<Selection>(p).buffer); }},
}};

// Nothing but the call sites below pairs R with its field table, since the reader sees a void
// pointer. On failure the partly filled record is dropped and only the error is returned.
template <class R, std::size_t N>
Result<R> read_record(lua_State* L, int index, const std::array<Field, N>& fields) {
  // Value-initialised, so a member that the reader leaves alone holds its default and not garbage.
  R record{};
  RecordReader reader(L);
  // An index counted from the top, such as -1, would name another slot once the reader pushes
  // something, so it is made absolute first.
  auto done = reader.read(abs_index(L, index), fields, &record);
  if (!done) return std::move(done).error();
  return record;
}

// Expects the target table on top and leaves it there: after two pushes the table is at -3, and
// lua_rawset pops key and value. Passing the length keeps zero bytes inside value.
void set_string(lua_State* L, const char* key, std::string_view value) {
  lua_pushstring(L, key);
  lua_pushlstring(L, value.data(), value.size());
  lua_rawset(L, -3);
}

void set_integer(lua_State* L, const char* key, std::int64_t value) {
  lua_pushstring(L, key);
  lua_pushinteger(L, static_cast<lua_Integer>(value));
  lua_rawset(L, -3);
}

}  // namespace

Result<Config> config_from_lua(lua_State* L, int index) {
  return read_record<Config>(L, index, kConfigFields);
}

Result<TextChange> text_change_from_lua(lua_State* L, int index) {
  return read_record<TextChange>(L, index, kTextChangeFields);
}

Result<Selection> selection_from_lua(lua_State* L, int index) {
  return read_record<Selection>(L, index, kSelectionFields);
}

void into_lua(lua_State* L, const TextChange& v) {
  lua_createtable(L, 0, 3);
  set_integer(L, "start_idx", v.start_idx);
  set_integer(L, "end_idx", v.end_idx);
  set_string(L, "content", v.content);
}

void into_lua(lua_State* L, const Selection& v) {
  lua_createtable(L, 0, 5);
  set_integer(L, "start_row", v.start_row);
  set_integer(L, "start_col", v.start_col);
  set_integer(L, "end_row", v.end_row);
  set_integer(L, "end_col", v.end_col);
  set_string(L, "buffer", v.buffer);
}

void into_lua(lua_State* L, const Cursor& v) {
  lua_createtable(L, 0, 2);
  set_string(L, "user", v.user);
  // The key waits under the nested table, so the stack reads outer table, "sel", inner table, and
  // the outer one is at -3 for the raw set.
  lua_pushliteral(L, "sel");
  into_lua(L, v.sel);
  lua_rawset(L, -3);
}

void into_lua(lua_State* L, const User& v) {
  // The id's text in a plain buffer: writers run under protection and keep no C++ object
  // with a destructor alive across a Lua call.
  static constexpr char kHex[] = "0123456789abcdef";
  // 16 bytes give 32 hex digits, plus 4 dashes. There is no terminating zero, hence the explicit
  // length when it is pushed.
  char id[36];
  std::size_t n = 0;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 make groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) id[n++] = '-';
    id[n++] = kHex[v.id.bytes[i] >> 4];
    id[n++] = kHex[v.id.bytes[i] & 0xF];
  }
  lua_createtable(L, 0, 2);
  set_string(L, "id", std::string_view(id, sizeof id));
  set_string(L, "name", v.name);
}

void into_lua(lua_State* L, const Event& v) {
  lua_createtable(L, 0, 2);
  if (auto* e = std::get_if<Event::FileTreeUpdated>(&v.value)) {
    set_string(L, "type", "FileTreeUpdated");
    set_string(L, "path", e->path);
  } else if (auto* j = std::get_if<Event::UserJoin>(&v.value)) {
    set_string(L, "type", "UserJoin");
    set_string(L, "name", j->name);
  } else {
    // This branch is reached without a test: std::get throws for any alternative but UserLeave, so
    // a new event kind needs its own branch above.
    set_string(L, "type", "UserLeave");
    set_string(L, "name", std::get<Event::UserLeave>(v.value).name);
  }
}

void version_into_lua(lua_State* L, const Version& v) {
  lua_createtable(L, static_cast<int>(v.size()), 0);
  push_array_marker(L);
  lua_setmetatable(L, -2);
  for (std::size_t k = 0; k < v.size(); ++k) {
    lua_pushinteger(L, static_cast<lua_Integer>(v[k]));
    // Lua sequences start at 1, so v[0] goes to index 1. lua_rawseti pops the integer, which keeps
    // the table in place for the next pass.
    lua_rawseti(L, -2, static_cast<int>(k + 1));
  }
}

void into_lua(lua_State* L, const BufferUpdate& v) {
  // Without a hash the key is left out altogether, and the size hint drops to 2 to match.
  lua_createtable(L, 0, v.hash ? 3 : 2);
  if (v.hash) set_integer(L, "hash", *v.hash);
  lua_pushliteral(L, "version");
  version_into_lua(L, v.version);
  lua_rawset(L, -3);
  lua_pushliteral(L, "change");
  into_lua(L, v.change);
  lua_rawset(L, -3);
}

}  // namespace velmar::ffi::lua
