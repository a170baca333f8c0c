// The plain values that travel between the editor and the controllers: edits, the updates
// delivered for them, cursor selections, participants and workspace events. They are
// copied or moved as a whole; none of them is shared. Each prints in struct form
// (`TextChange { start_idx: 0, end_idx: 1, content: "a" }`) for logs and `__tostring`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmar {

// A 128-bit UUID. Prints in the lower-case hyphenated 36-character form.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // The UUID whose first eight bytes are `hi` and last eight `lo`, both big-endian.
  static Uuid from_halves(std::uint64_t hi, std::uint64_t lo) noexcept;
  // A random version-4 UUID.
  static Uuid new_v4() noexcept;

  std::uint64_t hi() const noexcept;
  std::uint64_t lo() const noexcept;
  std::string to_string() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;

  // So that a Uuid keys Abseil containers (the participant map).
  template <class H>
  friend H AbslHashValue(H h, const Uuid& u) {
    return H::combine_contiguous(std::move(h), u.bytes.data(), u.bytes.size());
  }
};

// Replace the characters [start_idx, end_idx) with `content`. Indices count Unicode
// scalar values, never bytes.
struct TextChange {
  std::uint32_t start_idx = 0;
  std::uint32_t end_idx = 0;
  std::string content;

  friend bool operator==(const TextChange&, const TextChange&) = default;
};

// A buffer version as the editor sees it: local version numbers of the replica's frontier.
// Meaningful only to the controller that produced it.
using Version = std::vector<std::int64_t>;

// One change delivered to the editor. `hash` is the content hash of the text before
// `change` applies (present on every tenth delivery); `version` is what to acknowledge.
struct BufferUpdate {
  std::optional<std::int64_t> hash;
  Version version;
  TextChange change;

  friend bool operator==(const BufferUpdate&, const BufferUpdate&) = default;
};

// A cursor range in the editor's own row/column coordinates.
struct Selection {
  std::int32_t start_row = 0;
  std::int32_t start_col = 0;
  std::int32_t end_row = 0;
  std::int32_t end_col = 0;
  std::string buffer;

  friend bool operator==(const Selection&, const Selection&) = default;
};

// Another user's cursor: the user's name (not the id) and the selection.
struct Cursor {
  std::string user;
  Selection sel;

  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// A participant of a workspace.
struct User {
  Uuid id;
  std::string name;

  friend bool operator==(const User&, const User&) = default;
};

// A workspace event. It has no debug text of its own.
struct Event {
  struct FileTreeUpdated {
    std::string path;
    friend bool operator==(const FileTreeUpdated&, const FileTreeUpdated&) = default;
  };
  struct UserJoin {
    std::string name;
    friend bool operator==(const UserJoin&, const UserJoin&) = default;
  };
  struct UserLeave {
    std::string name;
    friend bool operator==(const UserLeave&, const UserLeave&) = default;
  };

  std::variant<FileTreeUpdated, UserJoin, UserLeave> value;

  friend bool operator==(const Event&, const Event&) = default;
};

// `s` in double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s);

std::string debug_text(const TextChange& v);
std::string debug_text(const Version& v);  // [1, 2, 3]
std::string debug_text(const BufferUpdate& v);
std::string debug_text(const Selection& v);
std::string debug_text(const Cursor& v);
std::string debug_text(const User& v);

}  // namespace velmar
