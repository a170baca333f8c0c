// Helpers for results that nobody can act on, and for requests a worker never received.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "ext/errors.hpp"
#include "ext/result.hpp"

namespace velmar::ext {

// A queue send that found its receiver gone. Shows without the item it carried.
struct SendError {};
// "SendError { .. }"
std::string debug_text(const SendError&);
// The result of a channel send: `warn_on_err(sent(tx.send(op)), "failed to send change!")`.
inline Result<void, SendError> sent(bool ok) {
  if (ok) return {};
  return Err{SendError{}};
}

// Logs WARN under velmar::ext: "<context>: <error debug text>". The one line every
// reported-and-ignored failure goes through.
void warn_failure(std::string_view context, std::string_view error_debug);

// Does nothing on success; otherwise logs the failure as above and drops it. Never
// stops its caller. The error's debug text comes from its debug_text overload.
template <class E>
void warn_on_err(const Result<void, E>& result, std::string_view context) {
  if (result.ok()) return;
  using velmar::debug_text;
  using velmar::ext::debug_text;
  warn_failure(context, debug_text(result.error()));
}

// A request queue that refused an item means its worker has ended. Whatever comes with
// the failure (the item itself, usually a one-shot reply sender, or a SendError) is
// dropped unused.
template <class Failed>
ControllerError from_send_error(Failed&& failed) {
  [[maybe_unused]] auto dropped = std::forward<Failed>(failed);
  return ControllerError::Stopped;
}

}  // namespace velmar::ext
