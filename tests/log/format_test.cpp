/*
 * Pins the exact text that format_timestamp, format_line and quote return, with no subscriber or
 * sink involved. A table of cases compares whole lines, then formats each one again with colour
 * and strips the styling, so both modes must carry the same text. The table builds its span fields
 * with quote, so a change in quoting shows up there too.
 */
#include "log/format.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace velmar::log {
namespace {

using namespace std::chrono;

// 2026-01-02T03:04:05.000123Z
const system_clock::time_point kWhen =
    system_clock::time_point(seconds(1767323045)) + microseconds(123);

// Removes only sequences of the form ESC [ digits or semicolons m. Any other escape stays in and
// fails the comparison with the plain line.
std::string strip_ansi(const std::string& s) {
  return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), "");
}

TEST(Format, Timestamp) {
  EXPECT_EQ(format_timestamp(kWhen), "2026-01-02T03:04:05.000123Z");
  EXPECT_EQ(format_timestamp(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00.000000Z");
}

TEST(Format, Lines) {
  const std::vector<SpanRecord> work_and_recv = {
      {"work", {Field("ws", quote("team"))}},
      {"handle_recv", {}},
  };
  const std::vector<SpanRecord> two_fields = {
      {"attach_buffer", {Field("ws", quote("w")), Field("path", quote("a.txt"))}},
  };
  struct Case {
    Level level;
    std::vector<SpanRecord> spans;
    std::vector<Field> fields;
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {Level::Info, {}, {}, " :: driving runtime...",
       "2026-01-02T03:04:05.000123Z  INFO velmar::t:  :: driving runtime...\n"},
      {Level::Warn, {}, {}, "w", "2026-01-02T03:04:05.000123Z  WARN velmar::t: w\n"},
      {Level::Error, {}, {}, "e", "2026-01-02T03:04:05.000123Z ERROR velmar::t: e\n"},
      {Level::Debug, {}, {}, "d", "2026-01-02T03:04:05.000123Z DEBUG velmar::t: d\n"},
      {Level::Info, work_and_recv, {}, "m",
       "2026-01-02T03:04:05.000123Z  INFO work{ws=\"team\"}:handle_recv: velmar::t: m\n"},
      {Level::Debug, two_fields, {Field("n", 3), Field("ok", true)}, "m",
       "2026-01-02T03:04:05.000123Z DEBUG attach_buffer{ws=\"w\" path=\"a.txt\"}: velmar::t: m n=3 "
       "ok=true\n"},
  };
  for (const auto& c : cases) {
    std::string plain = format_line(kWhen, c.level, c.spans, "velmar::t", c.message, c.fields, false);
    EXPECT_EQ(plain, c.expected);
    std::string coloured = format_line(kWhen, c.level, c.spans, "velmar::t", c.message, c.fields, true);
    // Without this check a formatter that ignored the colour flag would still pass the comparison
    // below.
    EXPECT_NE(coloured, plain);
    EXPECT_EQ(strip_ansi(coloured), plain) << "colour only adds styling";
  }
}

TEST(Format, QuotedEscapes) {
  EXPECT_EQ(quote("plain"), "\"plain\"");
  EXPECT_EQ(quote("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  EXPECT_EQ(quote("é"), "\"é\"") << "UTF-8 passes through";
  // The length of 4 keeps the embedded NUL: a, NUL, b and 0x7f. Built from the pointer alone, the
  // view would end after the a.
  EXPECT_EQ(quote(std::string_view("a\0b\x7f", 4)), "\"a\\0b\\u{7f}\"");
}

}  // namespace
}  // namespace velmar::log
