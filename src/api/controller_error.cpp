/*
 * Maps each controller error to fixed text through two parallel switches, one for display and one
 * for debugging.
 */
#include "api/controller_error.hpp"

namespace velmar {

std::string display_text(ControllerError e) {
  switch (e) {
    case ControllerError::Stopped: return "worker is already stopped";
    case ControllerError::Unfinished: return "worker stopped before completing requested operation";
    case ControllerError::TooLarge:
      return "too large to send: its message would exceed the 4194304 bytes a service takes";
  }
  // Reached only by a value that matches no enumerator, such as a cast integer.
  return "worker is already stopped";
}

std::string debug_text(ControllerError e) {
  switch (e) {
    case ControllerError::Stopped: return "Stopped";
    case ControllerError::Unfinished: return "Unfinished";
    case ControllerError::TooLarge: return "TooLarge";
  }
  // Matches the display fallback, so such a value reads as Stopped in both forms.
  return "Stopped";
}

}  // namespace velmar
