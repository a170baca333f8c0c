/*
 * Turns one event, with its level, enclosing spans and fields, into a single line of text.
 * format_line appends the pieces from left to right to one string, and styled puts an ANSI code
 * and a reset around a piece when colour is on. Nothing here keeps state or does output; the
 * caller passes the returned string on.
 */
#include "log/format.hpp"

#include <ctime>

namespace velmar::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
  }
  // Reached only by a value outside the enumerators; the text then gets no colour code of its own.
  return "";
}

// Appends `text` wrapped in `style` when colour is on.
void styled(std::string& out, bool colour, std::string_view style, std::string_view text) {
  if (colour) out += style;
  out += text;
  if (colour) out += kReset;
}

// The value is appended as it stands, so quotes appear around it only if the caller put them
// there, for instance with quote().
void append_field(std::string& out, bool colour, const Field& field) {
  styled(out, colour, kItalic, field.name);
  styled(out, colour, kDim, "=");
  out += field.value;
}

}  // namespace

std::string_view level_field(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
  }
  // Five characters as well, so that the columns still line up.
  return "?????";
}

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto micros = time_point_cast<microseconds>(when).time_since_epoch().count();
  // Division truncates toward zero, so -1 microsecond gives seconds 0 and fraction -1. The
  // correction below makes that -1 and 999999, printed as 1969-12-31T23:59:59.999999Z.
  auto seconds = micros / 1'000'000;
  auto fraction = micros % 1'000'000;
  if (fraction < 0) {  // before 1970: keep the fraction positive
    fraction += 1'000'000;
    seconds -= 1;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r fills the local tm, whereas gmtime shares a static one between threads.
  gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 print as 2026-01.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::span<const SpanRecord> spans, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool colour) {
  std::string out;
  out.reserve(96 + message.size());
  styled(out, colour, kDim, format_timestamp(when));
  out += ' ';
  styled(out, colour, level_colour(level), level_field(level));
  out += ' ';
  for (const auto& span : spans) {
    styled(out, colour, kBold, span.name);
    if (!span.fields.empty()) {
      styled(out, colour, kBold, "{");
      for (std::size_t i = 0; i < span.fields.size(); ++i) {
        if (i > 0) out += ' ';
        append_field(out, colour, span.fields[i]);
      }
      styled(out, colour, kBold, "}");
    }
    styled(out, colour, kDim, ":");
  }
  // Spans follow one another without blanks; this single blank is skipped when there are none, to
  // avoid a double space.
  if (!spans.empty()) out += ' ';
  styled(out, colour, kDim, target);
  styled(out, colour, kDim, ":");
  out += ' ';
  out += message;
  for (const auto& field : fields) {
    out += ' ';
    append_field(out, colour, field);
  }
  out += '\n';
  return out;
}

}  // namespace velmar::log
