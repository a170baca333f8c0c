// Reading record tables from Lua.
//
// A record is a table with string keys; `read_record` visits its raw pairs once, in
// traversal order, hands each known key's value to that field's rule and walks the values
// of unknown keys as plain data (refusing functions, coroutines and userdata anywhere). A
// table met again while it is being read is refused. After the pairs, required fields are
// checked in declaration order. A failure is the deserialize error with one message.
//
// Numbers are classified as integers (a value within the signed 64-bit range whose
// fraction is below the double epsilon) or floats; the messages name them apart.
#pragma once

#include <lua.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "ffi/lua/bind/result.hpp"

namespace velmar::ffi::lua {

// Pushes the per-state metatable that marks a table as a sequence.
void push_array_marker(lua_State* L);

// A read goes no deeper than kMaxReadDepth levels and takes at most four stack slots for
// each; kReadStack is the room that covers a whole read, so that its checks never grow
// the stack (which allocates) while the reader's own C++ state is alive.
inline constexpr int kMaxReadDepth = 100;
inline constexpr int kReadStack = 4 * (kMaxReadDepth + 2);

class RecordReader {
 public:
  // A failure message, or nothing when the value was accepted.
  using Outcome = std::optional<std::string>;

  explicit RecordReader(lua_State* L) : L_(L) {}

  // The rules for field values; `index` is an absolute stack index.
  Outcome read_u32(int index, std::uint32_t& out);
  Outcome read_i32(int index, std::int32_t& out);
  Outcome read_opt_u16(int index, std::optional<std::uint16_t>& out);
  Outcome read_text(int index, std::string& out);
  Outcome read_opt_text(int index, std::optional<std::string>& out);
  Outcome read_opt_bool(int index, std::optional<bool>& out);

  struct Field {
    const char* name;
    bool required;
    // Reads the value at `index` into the record behind `record`.
    Outcome (*read)(RecordReader& reader, int index, void* record);
  };

  // Reads the table at `index` by `fields` into `record`.
  Result<void> read(int index, std::span<const Field> fields, void* record);

  // The type name of step one ("integer", "number", "lightuserdata", ...).
  const char* kind_name(int index);
  // The description of an offending value ("integer `1`", "map", "Option value", ...).
  std::string describe(int index);

 private:
  Outcome unsupported(int index);
  // `height` receives the levels of tables from the value down (0 for a non-table).
  Outcome walk(int index, int depth, int& height);
  bool on_path(int index);
  bool is_null(int index);
  bool is_sequence(int index);
  Outcome read_integer(int index, std::int64_t min, std::int64_t max, const char* expected, std::int64_t& out);

  lua_State* L_;
  absl::InlinedVector<const void*, 8> path_;  // tables being read, outermost first
  // Tables already walked without fault, with their height: a table shared by many places
  // of one value is walked once, so the cost stays linear in the distinct tables.
  absl::flat_hash_map<const void*, int> walked_;
};

// Writes `x` as the messages show a float: plain decimal, shortest round trip, ".0" when
// it has no decimal point; NaN, inf and -inf.
std::string float_text(double x);

// The integer that `n` stands for, when it is one.
std::optional<std::int64_t> as_integer(double n);

}  // namespace velmar::ffi::lua
