/*
 * Checks a Lua table against a list of fields and copies the accepted values into a C++ record.
 * RecordReader::read loops over the raw pairs: a known key's value goes through unsupported and
 * then to its field's callback, which is handed the reader so it can use the read_ methods, while
 * the value under an unknown key goes to walk. Failures travel upward as optional message strings
 * and become a LuaError only in read. The addresses in path_ catch cycles, and walked_ remembers
 * tables already accepted. Stack indexes must be absolute, because values are pushed while the
 * indexes are still in use.
 */
#include "ffi/lua/bind/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "api/types.hpp"
#include "ffi/lua/bind/convert.hpp"
#include "ffi/lua/utf8.hpp"

namespace velmar::ffi::lua {

namespace {

// Only the address matters: as a light userdata key in the registry it cannot clash with string or
// integer keys.
char array_marker_key;

// Deeper than any record shape; keeps hostile nesting off the C stack.
constexpr int kMaxDepth = kMaxReadDepth;

// 2^63 is exact as a double while the largest int64 is not, so the range test uses it as an
// exclusive upper bound.
constexpr double kTwo63 = 9223372036854775808.0;

std::string unexpected_type(const std::string& what, const char* expected) {
  return "invalid type: " + what + ", expected " + expected;
}

std::string unexpected_value(const std::string& what, const char* expected) {
  return "invalid value: " + what + ", expected " + expected;
}

}  // namespace

// Leaves exactly one value on the stack, creating the table on first use. The copy is needed
// because rawset pops both key and value. Creating the table allocates, so this can raise a Lua
// error.
void push_array_marker(lua_State* L) {
  lua_pushlightuserdata(L, &array_marker_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushlightuserdata(L, &array_marker_key);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

std::optional<std::int64_t> as_integer(double n) {
  // Written as a negation so that NaN fails too, and done before the cast, which is undefined for
  // a value out of range. Then 1e-17 reads as 0, while 0.9999999999999999 truncates to 0 with
  // nearly 1 left over and stays a float.
  if (!(n >= -kTwo63 && n < kTwo63)) return std::nullopt;
  auto i = static_cast<std::int64_t>(std::trunc(n));
  if (std::fabs(n - static_cast<double>(i)) < 2.220446049250313e-16) return i;
  return std::nullopt;
}

std::string float_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // The shortest digits that read back as x, then written out without an exponent: a
  // fixed-notation conversion would spell out every digit of a large value's exact
  // expansion instead (2^63 as 9223372036854775808).
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string s;
  if (sci.front() == '-') {
    s += '-';
    sci.remove_prefix(1);
  }
  // For 12.5 the text is 1.25e+01: the digits are 125 and point is 2, giving 12.5. For 0.0015 it
  // is 1.5e-03: the digits are 15 and point is -2, so two zeros go between "0." and 15.
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  // The decimal point sits after `point` digits of `digits`.
  const int point = exponent + 1;
  if (point <= 0) {
    s += "0.";
    s.append(static_cast<std::size_t>(-point), '0');
    s += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    s += digits;
    s.append(static_cast<std::size_t>(point) - digits.size(), '0');
    s += ".0";
  } else {
    s += digits.substr(0, static_cast<std::size_t>(point));
    s += '.';
    s += digits.substr(static_cast<std::size_t>(point));
  }
  return s;
}

// Tables cannot hold nil, so a null light userdata is how a field can be present and yet empty.
bool RecordReader::is_null(int index) {
  return lua_type(L_, index) == LUA_TLIGHTUSERDATA && lua_touserdata(L_, index) == nullptr;
}

// An empty table is a sequence only when it carries the marker metatable; otherwise it counts as a
// map.
bool RecordReader::is_sequence(int index) {
  if (lua_objlen(L_, index) > 0) return true;
  if (!lua_getmetatable(L_, index)) return false;
  push_array_marker(L_);
  bool marked = lua_rawequal(L_, -1, -2);
  lua_pop(L_, 2);
  return marked;
}

bool RecordReader::on_path(int index) {
  if (lua_type(L_, index) != LUA_TTABLE) return false;
  const void* p = lua_topointer(L_, index);
  for (const void* q : path_) {
    if (q == p) return true;
  }
  return false;
}

const char* RecordReader::kind_name(int index) {
  switch (lua_type(L_, index)) {
    case LUA_TNUMBER: return as_integer(lua_tonumber(L_, index)) ? "integer" : "number";
    case LUA_TLIGHTUSERDATA: return "lightuserdata";
    case LUA_TNONE: return "nil";
    default: return lua_type_name(L_, index);
  }
}

std::string RecordReader::describe(int index) {
  switch (lua_type(L_, index)) {
    case LUA_TBOOLEAN: return lua_toboolean(L_, index) ? "boolean `true`" : "boolean `false`";
    case LUA_TNUMBER: {
      double n = lua_tonumber(L_, index);
      if (auto i = as_integer(n)) return "integer `" + std::to_string(*i) + "`";
      return "floating point `" + float_text(n) + "`";
    }
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* s = lua_tolstring(L_, index, &len);
      std::string_view view(s, len);
      if (!is_valid_utf8(view)) return "byte array";
      return "string " + debug_quoted(view);
    }
    case LUA_TTABLE: return is_sequence(index) ? "sequence" : "map";
    case LUA_TLIGHTUSERDATA:
      if (is_null(index)) return "Option value";
      return "lightuserdata";
    case LUA_TNIL:
    case LUA_TNONE: return "unit value";
    default: return lua_type_name(L_, index);
  }
}

RecordReader::Outcome RecordReader::unsupported(int index) {
  switch (lua_type(L_, index)) {
    case LUA_TFUNCTION:
    case LUA_TTHREAD:
    case LUA_TUSERDATA: return std::string("unsupported value type `") + lua_type_name(L_, index) + "`";
    case LUA_TLIGHTUSERDATA:
      if (is_null(index)) return std::nullopt;
      return std::string("unsupported value type `lightuserdata`");
    default: return std::nullopt;
  }
}

// Checks a value as plain data, depth first, without storing it. The record itself is level 0, so
// its values start at depth 1. On success an empty table has height 1 and a table holding it has
// height 2.
RecordReader::Outcome RecordReader::walk(int index, int depth, int& height) {
  height = 0;
  if (auto bad = unsupported(index)) return bad;
  if (lua_type(L_, index) != LUA_TTABLE) return std::nullopt;
  const void* self = lua_topointer(L_, index);
  // A table that passed before passes again wherever its levels still fit: it reaches no
  // table on the current path, or that walk would have met itself again.
  if (auto it = walked_.find(self); it != walked_.end() && depth + it->second <= kMaxDepth) {
    // A table of height 3 met at depth 97 is accepted from memory, as its deepest level is 99. At
    // depth 98 it is walked again and fails when level 100 is reached.
    height = it->second;
    return std::nullopt;
  }
  if (depth >= kMaxDepth || !lua_checkstack(L_, 4)) return std::string("table nesting too deep");
  path_.push_back(self);
  Outcome result;
  int below = 0;
  int h = 0;
  if (is_sequence(index)) {
    for (int i = 1;; ++i) {
      lua_rawgeti(L_, index, i);
      int elem = lua_gettop(L_);
      if (lua_isnil(L_, elem)) {
        lua_pop(L_, 1);
        break;
      }
      if (on_path(elem)) {
        result = "recursive table detected";
      } else {
        result = walk(elem, depth + 1, h);
        below = std::max(below, h);
      }
      lua_pop(L_, 1);
      if (result) break;
    }
  } else {
    lua_pushnil(L_);
    while (lua_next(L_, index) != 0) {
      int key = lua_gettop(L_) - 1;
      int value = key + 1;
      if (on_path(key) || on_path(value)) {
        result = "recursive table detected";
      } else if (!(result = walk(key, depth + 1, h))) {
        below = std::max(below, h);
        result = walk(value, depth + 1, h);
        below = std::max(below, h);
      }
      // On failure both key and value go, which restores the stack. On success the key must stay,
      // as lua_next needs it to find the following pair.
      if (result) {
        lua_pop(L_, 2);
        break;
      }
      lua_pop(L_, 1);
    }
  }
  path_.pop_back();
  if (!result) {
    height = below + 1;
    // Only fully accepted tables are remembered. The map is not cleared between reads, so a reader
    // relies on those tables staying alive and unchanged.
    walked_.emplace(self, height);
  }
  return result;
}

// Fields are written as their pairs are met, so a failure can leave the record partly filled.
Result<void> RecordReader::read(int index, std::span<const Field> fields, void* record) {
  if (lua_type(L_, index) != LUA_TTABLE) {
    return LuaError::deserialize(unexpected_type(kind_name(index), "table"));
  }
  if (!lua_checkstack(L_, 4)) return LuaError::deserialize("table nesting too deep");
  path_.push_back(lua_topointer(L_, index));
  // Fields seen so far, by position in `fields`; records have at most a handful.
  std::uint32_t seen = 0;
  Outcome failure;
  lua_pushnil(L_);
  while (lua_next(L_, index) != 0) {
    int key = lua_gettop(L_) - 1;
    int value = key + 1;
    if (on_path(key) || on_path(value)) {
      failure = "recursive table detected";
    } else if (lua_type(L_, key) == LUA_TSTRING) {
      std::size_t len = 0;
      // The key is already known to be a string here. On a number lua_tolstring would convert the
      // key in place and confuse the next lua_next.
      const char* name = lua_tolstring(L_, key, &len);
      std::size_t which = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (std::strlen(fields[i].name) == len && std::memcmp(fields[i].name, name, len) == 0) {
          which = i;
          break;
        }
      }
      if (which == fields.size()) {
        int height = 0;
        failure = walk(value, 1, height);
      } else if (!(failure = unsupported(value))) {
        // unsupported has run first, so a function under a known key is reported as an unsupported
        // type, not as a mismatch with the field.
        failure = fields[which].read(*this, value, record);
        // One bit per field limits `fields` to 32 entries. A null that the field's rule accepts is
        // marked too, so it counts as present.
        seen |= 1u << which;
      }
    } else if (!(failure = unsupported(key))) {
      failure = unexpected_type(describe(key), "field identifier");
    }
    if (failure) {
      lua_pop(L_, 2);
      break;
    }
    lua_pop(L_, 1);
  }
  path_.pop_back();
  if (failure) return LuaError::deserialize(std::move(*failure));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !(seen & (1u << i))) {
      return LuaError::deserialize(std::string("missing field `") + fields[i].name + "`");
    }
  }
  return {};
}

// Strings that look like numbers are refused, since the Lua type is tested first. With the u16
// range, 70000 gives "invalid value: integer `70000`, expected u16", while 2.5 gives "invalid
// type: floating point `2.5`, expected u16". `out` is written only on success.
RecordReader::Outcome RecordReader::read_integer(int index, std::int64_t min, std::int64_t max,
                                                 const char* expected, std::int64_t& out) {
  if (lua_type(L_, index) == LUA_TNUMBER) {
    if (auto i = as_integer(lua_tonumber(L_, index))) {
      if (*i < min || *i > max) return unexpected_value(describe(index), expected);
      out = *i;
      return std::nullopt;
    }
  }
  return unexpected_type(describe(index), expected);
}

RecordReader::Outcome RecordReader::read_u32(int index, std::uint32_t& out) {
  std::int64_t v = 0;
  if (auto bad = read_integer(index, 0, 4294967295LL, "u32", v)) return bad;
  out = static_cast<std::uint32_t>(v);
  return std::nullopt;
}

RecordReader::Outcome RecordReader::read_i32(int index, std::int32_t& out) {
  std::int64_t v = 0;
  if (auto bad = read_integer(index, -2147483648LL, 2147483647LL, "i32", v)) return bad;
  out = static_cast<std::int32_t>(v);
  return std::nullopt;
}

RecordReader::Outcome RecordReader::read_opt_u16(int index, std::optional<std::uint16_t>& out) {
  if (is_null(index)) {
    out.reset();
    return std::nullopt;
  }
  std::int64_t v = 0;
  if (auto bad = read_integer(index, 0, 65535, "u16", v)) return bad;
  out = static_cast<std::uint16_t>(v);
  return std::nullopt;
}

RecordReader::Outcome RecordReader::read_text(int index, std::string& out) {
  if (lua_type(L_, index) != LUA_TSTRING) return unexpected_type(describe(index), "a string");
  std::size_t len = 0;
  const char* s = lua_tolstring(L_, index, &len);
  std::string_view view(s, len);
  // The Lua type is right and only the bytes are wrong, hence a value error rather than a type
  // error.
  if (!is_valid_utf8(view)) return unexpected_value("byte array", "a string");
  out.assign(view);
  return std::nullopt;
}

RecordReader::Outcome RecordReader::read_opt_text(int index, std::optional<std::string>& out) {
  if (is_null(index)) {
    out.reset();
    return std::nullopt;
  }
  // Read into a local first, so `out` keeps its old value when the text is refused.
  std::string s;
  if (auto bad = read_text(index, s)) return bad;
  out = std::move(s);
  return std::nullopt;
}

RecordReader::Outcome RecordReader::read_opt_bool(int index, std::optional<bool>& out) {
  if (is_null(index)) {
    out.reset();
    return std::nullopt;
  }
  if (lua_type(L_, index) != LUA_TBOOLEAN) return unexpected_type(describe(index), "a boolean");
  out = lua_toboolean(L_, index) != 0;
  return std::nullopt;
}

}  // namespace velmar::ffi::lua
