/*
 * Checks the UTF-8 helpers against tables of well-formed and malformed byte strings, and the Rope
 * against a plain std::u32string that receives the same edits. Rope positions count characters
 * while its text is stored as bytes, so to_utf8 turns the model into bytes and expect_matches
 * compares both lengths, the text and the chunks. The random and typing tests use that helper,
 * which needs rope and model to have had identical edits, including the clamping of positions past
 * the end.
 */
#include "rope/rope.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include "rope/utf8.hpp"

namespace sorvane {
namespace {

// Written separately from the helpers under test, so a mistake there is not repeated in the
// expected text. It does not reject surrogates; callers pass only valid characters.
std::string to_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // For U+20AC the three bytes are 0xE0 | 2 = 0xE2, 0x80 | 2 = 0x82 and 0x80 | 0x2C = 0xAC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

TEST(Utf8, ValidationAndCounting) {
  struct Case {
    std::string text;
    int chars;  // -1: malformed
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"h\xC3\xA9llo", 5},                      // é
      {"\xE2\x82\xAC", 1},                      // €
      {"\xF0\x9F\x98\x80!", 2},                 // emoji, then ASCII
      {"\xF4\x8F\xBF\xBF", 1},                  // U+10FFFF
      {"abcdefghij\xE4\xB8\xAD", 11},           // after a whole ASCII word
      {"\x80", -1},                             // stray continuation
      {"\xC0\x80", -1},                         // overlong NUL
      {"\xC1\xBF", -1},                         // overlong
      {"\xE0\x80\x80", -1},                     // overlong
      {"\xF0\x80\x80\x80", -1},                 // overlong
      {"\xED\xA0\x80", -1},                     // surrogate
      {"\xF4\x90\x80\x80", -1},                 // above U+10FFFF
      {"\xF5\x80\x80\x80", -1},
      {"\xFF", -1},
      {"\xE2\x82", -1},                         // cut short
      {"abcdefgh\xC3", -1},                     // cut short after an ASCII word
      {"abcdefg\xC3\x28", -1},                  // lead byte without its continuation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto n = utf8::checked_count(c.text);
    EXPECT_EQ(utf8::is_valid(c.text), c.chars >= 0);
    if (c.chars >= 0) {
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, static_cast<std::size_t>(c.chars));
      EXPECT_EQ(utf8::count_chars(c.text), *n);
    } else {
      EXPECT_FALSE(n.has_value());
    }
    EXPECT_EQ(utf8::error_offset(c.text) == utf8::kValid, c.chars >= 0);
  }
  // Where the first bad sequence starts, also past the ASCII fast path.
  EXPECT_EQ(utf8::error_offset("\x80"), 0u);
  EXPECT_EQ(utf8::error_offset("h\xC3\xA9\xFF"), 3u);
  EXPECT_EQ(utf8::error_offset("abcdefgh\xC3"), 8u);
  // Ten ASCII bytes and one three-byte character precede the surrogate, so the offset is 13: the
  // start of the bad sequence, not the byte that gives it away.
  EXPECT_EQ(utf8::error_offset("abcdefghij\xE4\xB8\xAD\xED\xA0\x80"), 13u);
}

TEST(Utf8, ByteOffset) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  // The characters take 1, 2, 3, 4 and 1 bytes. Counts beyond the fifth character stay at the full
  // length of 11.
  const std::size_t expected[] = {0, 1, 3, 6, 10, 11, 11, 11};
  for (std::size_t chars = 0; chars < std::size(expected); ++chars)
    EXPECT_EQ(utf8::byte_offset(s, chars), expected[chars]) << chars;
  const std::size_t from_end[] = {11, 10, 6, 3, 1, 0, 0, 0};
  for (std::size_t chars = 0; chars < std::size(from_end); ++chars)
    EXPECT_EQ(utf8::byte_offset_from_end(s, chars), from_end[chars]) << chars;
}

TEST(Rope, ClampsPositions) {
  Rope r("hello");
  r.insert(99, "!");
  EXPECT_EQ(r.to_string(), "hello!");
  r.remove(4, 99);
  EXPECT_EQ(r.to_string(), "hell");
  // An empty range and one whose end lies before its start both remove nothing.
  r.remove(3, 3);
  r.remove(3, 1);
  EXPECT_EQ(r.to_string(), "hell");
  r.remove(0, 4);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.to_string(), "");
  EXPECT_FALSE(r.chunks().next().has_value());
}

TEST(Rope, RefusesMalformedTextUnchanged) {
  Rope r("ab");
  // The leading "x" is valid on its own, so this also shows that no part of a malformed insert is
  // kept.
  EXPECT_THROW(r.insert(1, "x\xED\xA0\x80"), std::invalid_argument);
  EXPECT_THROW(Rope("\xC0\x80"), std::invalid_argument);
  EXPECT_EQ(r.to_string(), "ab");
  EXPECT_EQ(r.len_chars(), 2u);
}

TEST(Rope, CopiesAreIndependent) {
  Rope a(std::string(5000, 'x'));
  Rope b = a;
  // The second argument is an end, not a length: 3990 characters go, 1010 stay, and the euro sign
  // makes 1011.
  a.remove(10, 4000);
  a.insert(5, "\xE2\x82\xAC");
  EXPECT_EQ(b.to_string(), std::string(5000, 'x'));
  EXPECT_EQ(a.len_chars(), 1011u);
  b = a;
  EXPECT_EQ(b.to_string(), a.to_string());
}

// Checks every observable property against the model: length in characters and bytes,
// the whole text, and chunks that are non-empty, whole characters and cover the text.
void expect_matches(const Rope& r, const std::u32string& model) {
  const std::string want = to_utf8(model);
  ASSERT_EQ(r.len_chars(), model.size());
  ASSERT_EQ(r.len_bytes(), want.size());
  ASSERT_EQ(r.to_string(), want);
  std::string joined;
  auto it = r.chunks();
  while (auto chunk = it.next()) {
    ASSERT_FALSE(chunk->empty());
    ASSERT_TRUE(utf8::is_valid(*chunk));
    joined.append(*chunk);
  }
  ASSERT_EQ(joined, want);
}

// Random edits of mixed-width characters, with bursts of large inserts and removals so
// that leaves and inner nodes split, share and join at every level.
TEST(Rope, RandomEditsMatchModel) {
  // Characters of one, two, three and four bytes, so a mix-up of byte and character positions
  // shows up.
  const char32_t alphabet[] = {U'a', U'b', U' ', U'\n', 0xE9, 0x20AC, 0x4E2D, 0x1F600};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // The upper bound is included, hence the size minus one when picking from the alphabet.
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
    Rope r;
    std::u32string model;
    for (int step = 0; step < 3000; ++step) {
      // Phases of 500 steps alternate between about 65 and 35 percent inserts, so the text grows
      // and then shrinks again.
      const bool grow = (step / 500) % 2 == 0;
      const std::size_t roll = below(99);
      if (roll < (grow ? 65u : 35u)) {
        std::size_t n = roll < 3 ? 200 + below(3000) : 1 + below(12);
        std::u32string ins;
        for (std::size_t k = 0; k < n; ++k) ins += alphabet[below(std::size(alphabet) - 1)];
        // May lie up to three past the end. The rope clamps by itself, and the model needs
        // std::min to do the same.
        const std::size_t pos = below(model.size() + 3);
        r.insert(pos, to_utf8(ins));
        model.insert(std::min(pos, model.size()), ins);
      } else {
        const std::size_t start = below(model.size() + 2);
        const std::size_t len = roll > 96 ? below(model.size()) : below(8);
        r.remove(start, start + len);
        if (start < model.size()) model.erase(start, std::min(len, model.size() - start));
      }
      expect_matches(r, model);
      // A failed ASSERT only leaves the helper it is in, so the loop has to stop here itself.
      if (HasFatalFailure()) return;
    }
  }
}

// Typing front to back then backspacing it all away, the shape of real editing.
TEST(Rope, TypingThenBackspacing) {
  Rope r;
  std::u32string model;
  for (int i = 0; i < 20000; ++i) {
    const char32_t c = i % 7 == 0 ? char32_t{0x4E2D} : char32_t(U'a' + i % 26);
    r.insert(model.size(), to_utf8(std::u32string(1, c)));
    model += c;
  }
  expect_matches(r, model);
  while (!model.empty()) {
    r.remove(model.size() - 1, model.size());
    model.pop_back();
    // Comparing reads the whole text, so it is done only at multiples of 4096, the last being the
    // empty text.
    if (model.size() % 4096 == 0) expect_matches(r, model);
  }
  expect_matches(r, model);
}

}  // namespace
}  // namespace sorvane
