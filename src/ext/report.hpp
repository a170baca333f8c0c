// Reporting results that nobody can act on: a send whose receiver has gone, a reply that
// nobody waits for any more. Such a failure is logged once and dropped, never returned.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "api/result.hpp"
#include "api/types.hpp"
#include "runtime/oneshot.hpp"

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

// A one-shot reply that found its receiver gone. Shows the reply it carried: whole when the
// receiver was already gone, elided ("Some(..)", "\"..\"") when the reply went with a send
// that lost the race against the receiver's leaving.
struct ReplyError {
  std::string shown;
};
inline std::string debug_text(const ReplyError& e) { return e.shown; }

// The debug texts of the replies the workers send, whole and elided: the one place that
// writes them.
inline std::string reply_debug_text(const std::monostate&) { return "()"; }
inline std::string reply_debug_text(const std::string& s) { return debug_quoted(s); }
template <class T>
std::string reply_debug_text(const std::optional<T>& v) {
  using velmar::debug_text;
  return v ? "Some(" + debug_text(*v) + ")" : "None";
}
inline const char* elided_reply_debug_text(const std::monostate&) { return "()"; }
inline const char* elided_reply_debug_text(const std::string&) { return "\"..\""; }
template <class T>
const char* elided_reply_debug_text(const std::optional<T>& v) {
  return v ? "Some(..)" : "None";
}

// Sends a reply that the caller only reports:
// `warn_on_err(send_reply(reply, std::move(text)), "checkout request dropped")`.
template <class T>
Result<void, ReplyError> send_reply(runtime::OneShotSender<T>& reply, T value) {
  if (reply.is_closed()) return Err{ReplyError{reply_debug_text(value)}};
  const char* elided = elided_reply_debug_text(value);
  if (reply.send(std::move(value))) return {};
  return Err{ReplyError{elided}};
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

}  // namespace velmar::ext
