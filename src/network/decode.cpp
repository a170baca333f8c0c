/*
 * Turns wire bytes into a protobuf message and, when the library's parser refuses them, into an
 * Internal status saying where they broke. decode_into parses first and walks the bytes again only
 * after a failure, so good messages pay nothing for the diagnosis. In that walk message() reads
 * field keys and hands each field to known() or skip(), which recurse for nested data. They share
 * one cursor that only moves forward, and the first Fault ends the walk.
 */
#include "network/decode.hpp"

#include "network/transport_log.hpp"
#include "rope/utf8.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velmar::network {

namespace pb = google::protobuf;

namespace {

// Where a failed parse went wrong: a walk of the wire data alongside the descriptors,
// doing the checks the parser does and stopping at the first one that fails.
struct Fault {
  std::string where;  // Message.field
  std::string what;
};

class Walker {
 public:
  explicit Walker(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}

  // `end` bounds this message, not the whole input. A nested call continues from the shared cursor
  // and returns without a fault once it reaches that bound.
  std::optional<Fault> message(const pb::Descriptor* d, const char* end, int depth, std::uint32_t end_group = 0) {
    if (depth > 100) return Fault{d->name(), "nesting too deep"};
    while (p_ < end) {
      std::uint64_t key;
      if (!varint(end, key)) return Fault{d->name(), "truncated field key"};
      // The low three bits of a key are the wire type and the rest is the field number: key 18
      // gives field 2, wire type 2.
      const auto tag = static_cast<std::uint32_t>(key >> 3);
      const int wt = static_cast<int>(key & 7);
      const pb::FieldDescriptor* f = tag ? d->FindFieldByNumber(static_cast<int>(tag)) : nullptr;
      const std::string where = f ? d->name() + "." + f->name() : fmt::format("{}.<field {}>", d->name(), tag);
      if (tag == 0) return Fault{where, "invalid field number 0"};
      if (wt == 4) {
        if (end_group && tag == end_group) return std::nullopt;
        return Fault{where, "unexpected end of group"};
      }
      // A declared field with another wire type is skipped like an unknown one. Packed numbers
      // take this path too (wire type 2 where 0, 1 or 5 is expected), so only their total length
      // is checked.
      if (f && wt == expected_wire_type(f)) {
        if (auto fault = known(f, end, depth, where)) return fault;
      } else if (auto fault = skip(wt, tag, end, where, depth)) {
        return fault;
      }
    }
    if (end_group) return Fault{d->name(), "unterminated group"};
    return std::nullopt;
  }

 private:
  static int expected_wire_type(const pb::FieldDescriptor* f) {
    switch (f->type()) {
      case pb::FieldDescriptor::TYPE_STRING:
      case pb::FieldDescriptor::TYPE_BYTES:
      case pb::FieldDescriptor::TYPE_MESSAGE:
        return 2;
      case pb::FieldDescriptor::TYPE_FIXED64:
      case pb::FieldDescriptor::TYPE_SFIXED64:
      case pb::FieldDescriptor::TYPE_DOUBLE:
        return 1;
      case pb::FieldDescriptor::TYPE_FIXED32:
      case pb::FieldDescriptor::TYPE_SFIXED32:
      case pb::FieldDescriptor::TYPE_FLOAT:
        return 5;
      case pb::FieldDescriptor::TYPE_GROUP:
        return 3;
      default:
        return 0;
    }
  }

  // Called with the cursor just past the key. Types without a length prefix go to skip(), which
  // needs the field number to recognise the end of a group.
  std::optional<Fault> known(const pb::FieldDescriptor* f, const char* end, int depth, const std::string& where) {
    if (expected_wire_type(f) != 2) return skip(expected_wire_type(f), static_cast<std::uint32_t>(f->number()), end, where, depth);
    std::uint64_t len;
    // The length is compared with the bytes left before it is added to the pointer, so a huge
    // value cannot carry the cursor past `end`.
    if (!varint(end, len) || len > static_cast<std::uint64_t>(end - p_)) return Fault{where, "truncated length-delimited field"};
    const char* field_end = p_ + len;
    if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      if (auto fault = message(f->message_type(), field_end, depth + 1)) return fault;
    } else if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      if (!sorvane::utf8::is_valid(std::string_view(p_, len))) return Fault{where, "invalid UTF-8 in string"};
    }
    // This steps over string and bytes payloads; after a nested message the cursor is already
    // here.
    p_ = field_end;
    return std::nullopt;
  }

  std::optional<Fault> skip(int wt, std::uint32_t tag, const char* end, const std::string& where, int depth) {
    std::uint64_t v;
    switch (wt) {
      case 0:
        if (!varint(end, v)) return Fault{where, "truncated varint"};
        return std::nullopt;
      case 1:
        if (end - p_ < 8) return Fault{where, "truncated fixed64"};
        p_ += 8;
        return std::nullopt;
      case 5:
        if (end - p_ < 4) return Fault{where, "truncated fixed32"};
        p_ += 4;
        return std::nullopt;
      case 2:
        if (!varint(end, v) || v > static_cast<std::uint64_t>(end - p_)) return Fault{where, "truncated length-delimited field"};
        p_ += v;
        return std::nullopt;
      // A group has no length, so it runs until an end key with its own number: start key 27
      // (field 3, type 3) is closed by 28 (field 3, type 4). Faults inside keep the outer field's
      // name.
      case 3: {
        // Unknown group: skip it against an empty descriptor-less walk of its fields.
        if (depth > 100) return Fault{where, "nesting too deep"};
        while (p_ < end) {
          std::uint64_t key;
          if (!varint(end, key)) return Fault{where, "truncated group"};
          const auto t = static_cast<std::uint32_t>(key >> 3);
          const int w = static_cast<int>(key & 7);
          if (w == 4) {
            if (t == tag) return std::nullopt;
            return Fault{where, "mismatched end of group"};
          }
          if (auto fault = skip(w, t, end, where, depth + 1)) return fault;
        }
        return Fault{where, "unterminated group"};
      }
      // Wire types 6 and 7 end up here; both loops deal with 4 before calling skip().
      default:
        return Fault{where, fmt::format("invalid wire type {}", wt)};
    }
  }

  // Reads seven bits per byte, lowest first, for at most ten bytes: AC 02 gives 44 + (2 << 7) =
  // 300. On failure the cursor has already moved, so callers must stop.
  bool varint(const char* end, std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p_ >= end) return false;
      const auto b = static_cast<unsigned char>(*p_++);
      if (shift < 64) out |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }

  const char* p_;
  const char* end_;

 public:
  const char* end() const { return end_; }
};

}  // namespace

grpc::Status decode_into(std::string_view bytes, pb::Message& out) {
  route_transport_logs();
  // ParseFromArray takes an int, so a larger size must be refused before the cast below.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("failed to decode {}: message too large", out.GetDescriptor()->name()));
  }
  if (out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return grpc::Status::OK;
  Walker walker(bytes);
  const pb::Descriptor* d = out.GetDescriptor();
  std::optional<Fault> fault = walker.message(d, walker.end(), 0);
  // The walk can pass what the parser refused, such as broken packed contents or a missing proto2
  // required field; the message name alone is reported then.
  if (!fault) fault = Fault{d->name(), "malformed message"};
  return grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("failed to decode {}: {}", fault->where, fault->what));
}

}  // namespace velmar::network
