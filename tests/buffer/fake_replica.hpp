// A replica with a purely linear history, for testing the worker's own logic apart from
// the text CRDT. Its patches are text lines:
//   I<pos>:<text>          insert
//   D<start>:<end>[:text]  delete (optionally carrying the deleted text)
//   X<len>                 a deletion that a concurrent deletion already removed
// Anything else does not decode. Remote operations are taken as applying at their own
// positions, so tests must not interleave local and remote edits.
#pragma once

#include <charconv>
#include <sstream>
#include <stdexcept>

#include "buffer/replica.hpp"
#include "rope/utf8.hpp"

namespace velmar::testing {

// Keeps an append-only list of operations and a text built from a prefix of that list, so the
// version of the log and the version of the text can differ. Local edits append and apply at once,
// while a remote merge only appends and leaves its operations pending. first_pending_op then shows
// the next pending one without consuming it, and checkout moves the text forward over it. As
// history is a single line, a version is just the last time it contains, or empty at the start.
class FakeReplica final : public buffer::BufferReplica {
 public:
  // An operation takes len consecutive times from time on, one per character: "abc" pushed when
  // the log ends at 5 holds 5, 6 and 7. pos counts characters, not bytes, and means nothing when
  // already_deleted is set.
  struct Op {
    std::uint64_t time, len;
    bool is_insert;
    bool already_deleted;
    std::uint64_t pos;
    std::optional<std::string> content;
  };

  std::uint64_t len() const override { return chars(text_); }
  buffer::Frontier version() const override { return at(log_end()); }
  buffer::Frontier local_version() const override { return at(branch_end()); }

  bool insert(std::uint64_t pos, std::string_view text) override {
    push({log_end(), chars(text), true, false, pos, std::string(text)});
    apply(ops_.back());
    // Marks the whole log as applied, which holds only if nothing merged was still pending before
    // this edit.
    applied_ = ops_.size();
    return true;
  }
  bool remove(std::uint64_t start, std::uint64_t end) override {
    push({log_end(), end - start, false, false, start, std::nullopt});
    apply(ops_.back());
    applied_ = ops_.size();
    return true;
  }

  std::vector<std::uint8_t> encode_since(const buffer::Frontier& from) const override {
    // Times up to and including the frontier's are known to the receiver: from {2}, the first
    // operation written is the one starting at 3 or later.
    std::uint64_t t = from.empty() ? 0 : from.back() + 1;
    std::string out;
    for (const Op& op : ops_) {
      if (op.time < t) continue;
      if (op.is_insert) {
        out += "I" + std::to_string(op.pos) + ":" + *op.content + "\n";
      } else {
        out += "D" + std::to_string(op.pos) + ":" + std::to_string(op.pos + op.len) + "\n";
      }
    }
    return {out.begin(), out.end()};
  }

  Result<buffer::Frontier, buffer::MergeError> merge_remote(
      std::span<const std::uint8_t> patch) override {
    std::vector<Op> parsed;
    std::uint64_t t = log_end();
    std::istringstream in(std::string(patch.begin(), patch.end()));
    std::string line;
    while (std::getline(in, line)) {
      std::optional<Op> op = parse(line, t);
      if (!op) return buffer::MergeError{"ParseError InvalidLength"};
      t += op->len;
      parsed.push_back(*op);
    }
    if (parsed.empty()) return buffer::MergeError{"ParseError UnexpectedEOF"};
    // Reached only once every line has parsed, so a patch with one bad line leaves the log
    // untouched. The text does not change here: version() moves on, local_version() stays.
    for (Op& op : parsed) push(op);
    return version();
  }

  std::optional<buffer::PendingOp> first_pending_op() const override {
    if (fail_pending) throw std::logic_error("assertion failed: broken replica");
    if (applied_ == ops_.size()) return std::nullopt;
    const Op& op = ops_[applied_];
    buffer::PendingOp p{op.time, op.len, op.is_insert, std::nullopt, op.content};
    // A missing pos tells the caller that the deletion has nothing left to remove from the text.
    if (!op.already_deleted) p.pos = op.pos;
    return p;
  }

  buffer::Frontier version_union(const buffer::Frontier& a,
                                 const buffer::Frontier& b) const override {
    if (a.empty()) return b;
    if (b.empty()) return a;
    // On a single line of history the later version contains the earlier one, so {4} and {2} give
    // {4}.
    return a.back() >= b.back() ? a : b;
  }

  bool is_valid_version(const buffer::Frontier& v) const override {
    return v.size() <= 1 && (v.empty() || v[0] < log_end());
  }

  bool checkout(const buffer::Frontier& v) override {
    // Exclusive end of the wanted times. With operations at 0 (length 3) and 3 (length 2), {2}
    // gives 3 and applies the first alone, {4} gives 5 and applies both. A version behind the text
    // changes nothing, as operations are never undone.
    std::uint64_t target = v.empty() ? 0 : v[0] + 1;
    while (applied_ < ops_.size() && ops_[applied_].time < target) apply(ops_[applied_++]);
    return true;
  }

  std::string text() const override { return text_; }

  const std::vector<Op>& ops() const { return ops_; }

  // Makes the next update request fail as an engine bug would.
  bool fail_pending = false;

 private:
  static std::uint64_t chars(std::string_view s) { return sorvane::utf8::count_chars(s); }
  static std::size_t byte_at(std::string_view s, std::uint64_t pos) {
    return sorvane::utf8::byte_offset(s, static_cast<std::size_t>(pos));
  }
  static buffer::Frontier at(std::uint64_t end) {
    if (end == 0) return {};
    return {end - 1};
  }
  static std::optional<std::uint64_t> number(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole string must be digits: empty input, trailing characters and overflow are all
    // refused.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
  }
  static std::optional<Op> parse(const std::string& line, std::uint64_t t) {
    if (line.empty()) return std::nullopt;
    std::string_view rest = std::string_view(line).substr(1);
    if (line[0] == 'X') {
      auto n = number(rest);
      if (!n || *n == 0) return std::nullopt;
      return Op{t, *n, false, true, 0, std::nullopt};
    }
    // Only the first colon separates, so inserted text may itself contain colons: "I2:a:b" inserts
    // "a:b" at 2.
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto pos = number(rest.substr(0, colon));
    if (!pos) return std::nullopt;
    std::string_view tail = rest.substr(colon + 1);
    if (line[0] == 'I') {
      if (tail.empty()) return std::nullopt;
      return Op{t, chars(tail), true, false, *pos, std::string(tail)};
    }
    if (line[0] != 'D') return std::nullopt;
    auto colon2 = tail.find(':');
    // Without a second colon the substr takes the whole tail. "D1:3:bc" gives start 1, end 3,
    // length 2 and content "bc".
    auto end = number(tail.substr(0, colon2));
    if (!end || *end <= *pos) return std::nullopt;
    std::optional<std::string> content;
    if (colon2 != std::string_view::npos) content = std::string(tail.substr(colon2 + 1));
    return Op{t, *end - *pos, false, false, *pos, content};
  }

  std::uint64_t log_end() const { return ops_.empty() ? 0 : ops_.back().time + ops_.back().len; }
  std::uint64_t branch_end() const {
    return applied_ == 0 ? 0 : ops_[applied_ - 1].time + ops_[applied_ - 1].len;
  }
  void push(Op op) { ops_.push_back(std::move(op)); }
  void apply(const Op& op) {
    // The text stays as it is, but the operation still counts as applied and its times still pass.
    if (op.already_deleted) return;
    std::size_t b = byte_at(text_, op.pos);
    if (op.is_insert) {
      text_.insert(b, *op.content);
    } else {
      text_.erase(b, byte_at(text_, op.pos + op.len) - b);
    }
  }

  std::vector<Op> ops_;
  // Number of leading entries of ops_ already in text_; the rest are pending.
  std::size_t applied_ = 0;
  std::string text_;
};

}  // namespace velmar::testing
