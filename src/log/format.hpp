// The one line format shared by every sink:
//
//   2026-01-02T03:04:05.123456Z  INFO work{ws="a"}:handle_recv: velmar::cursor::worker: message key=value
//
// timestamp (UTC, microseconds), the level in five columns, each enclosing span
// (outermost first) with its fields in braces and a colon, the target, the
// message and the event's fields. With colour on, the same text carries ANSI
// styling around its parts.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace velmar::log {

// "ERROR", " WARN", " INFO", "DEBUG".
std::string_view level_field(Level level);

// RFC 3339 in UTC with six fraction digits: 2026-01-02T03:04:05.123456Z.
std::string format_timestamp(std::chrono::system_clock::time_point when);

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::span<const SpanRecord> spans, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool colour);

}  // namespace velmar::log
