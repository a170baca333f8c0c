/*
 * Supplies the out-of-line text and logging steps that warn_on_err relies on.
 */
#include "ext/report.hpp"

#include "log/log.hpp"

namespace velmar::ext {

std::string debug_text(const SendError&) {
  // SendError has no fields, so the text is constant.
  return "SendError { .. }";
}

void warn_failure(std::string_view context, std::string_view error_debug) {
  log::warn("velmar::ext", "{}: {}", context, error_debug);
}

}  // namespace velmar::ext
