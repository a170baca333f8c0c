// Helpers for results that nobody can act on, and for requests a worker never received.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "ext/errors.hpp"
#include "ext/result.hpp"

namespace velmar::ext {

// Logs WARN under velmar::ext: "<context>: <error debug text>". The one line every
// reported-and-ignored failure goes through.
void warn_failure(std::string_view context, std::string_view error_debug);

// Does nothing on success; otherwise logs the failure as above and drops it. Never
// stops its caller. The error's debug text comes from its debug_text overload.
template <class E>
void warn_on_err(const Result<void, E>& result, std::string_view context) {
  if (result.ok()) return;
  using velmar::debug_text;
  warn_failure(context, debug_text(result.error()));
}

// A request queue that refused an item means its worker has ended. The item (usually a
// one-shot reply sender) is dropped unused.
template <class SendError>
ControllerError from_send_error(SendError&& error) {
  [[maybe_unused]] auto dropped = std::forward<SendError>(error);
  return ControllerError::Stopped;
}

}  // namespace velmar::ext
