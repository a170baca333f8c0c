// The error of a controller whose worker is gone, or that refused a value before queueing
// it. The editor sees its display text; logs show its debug text.
#pragma once

#include <string>

namespace velmar {

enum class ControllerError {
  Stopped,     // the request could not be queued: the worker has ended
  Unfinished,  // the worker took the request but dropped its reply
  TooLarge,    // the value makes a message larger than a service takes: nothing was queued
};

// "worker is already stopped" / "worker stopped before completing requested operation" /
// "too large to send: ..."
std::string display_text(ControllerError e);
// "Stopped" / "Unfinished" / "TooLarge"
std::string debug_text(ControllerError e);

}  // namespace velmar
