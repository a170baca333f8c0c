// Faults that a test arranges for the calls still to come ("hook") or for the
// streams open right now ("now"), written as one line of words:
//
//   [COUNT] METHOD ACTION [ARGUMENTS]
//
// COUNT is how many calls the hook serves (default 1, "*" for every call). METHOD is a
// name accepted by method_from_name. ACTION is one of:
//   reject CODE [MESSAGE]  the call fails at once with that status, before any reply
//   fail CODE [MESSAGE]    a stream is opened (and replayed) and then fails; a unary
//                          call fails as with reject
//   end                    a stream is opened (and replayed) and then ends cleanly; a
//                          unary call ends with no reply message
//   hold                   the call waits, unanswered, until "release"
//   garbage                one message that does not decode is sent (a unary call's
//                          reply, or the first item after a stream is opened)
//   empty                  one message without any field is sent (for the workspace
//                          stream: an event with no member)
//   bad-patch              the buffer stream sends an event whose patch bytes are not
//                          a patch
//   token TEXT             AccessBuffer answers with TEXT as the buffer token (\xNN
//                          escapes allowed, so it may hold any byte)
// CODE is a status name (UNAUTHENTICATED, NotFound, not_found) or its number.
#pragma once

#include <grpcpp/support/status.h>

#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "methods.hpp"

namespace velmar::testserver {

enum class Action { Reject, Fail, End, Hold, Garbage, Empty, BadPatch, Token };

struct Hook {
  Method method = Method::Login;
  Action action = Action::End;
  grpc::StatusCode code = grpc::StatusCode::OK;  // Reject and Fail
  std::string message;                           // Reject and Fail
  std::string text;                              // Token: the token to answer with
  int remaining = 1;                             // calls still to serve; -1 for every call

  grpc::Status status() const { return {code, message}; }
};

// A hook line that cannot be understood; what() says why.
class HookError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a line for future calls (with its optional COUNT).
Hook parse_hook(std::string_view line);

// Parses a line for the streams open now: no COUNT, and only the actions that make
// sense on a stream already accepted (fail, end, garbage, empty, bad-patch).
Hook parse_now(std::string_view line);

std::optional<grpc::StatusCode> status_code_from_name(std::string_view name);

// The hooks waiting for their calls. Hooks of one method serve its calls in the
// order they were added. Thread-safe.
class HookTable {
 public:
  void add(Hook hook);
  // The hook for the call of `method` that starts now, if one is waiting.
  std::optional<Hook> take(Method method);
  void clear();

 private:
  std::mutex mu_;
  std::deque<Hook> hooks_;
};

}  // namespace velmar::testserver
