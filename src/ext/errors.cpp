/*
 * Turns gRPC statuses and the error types built on them into text. The debug forms nest: the
 * code's name goes into the status text, that into the remote error, and that into the connection
 * error. The display forms put a sentence in front of a debug form. Server messages pass through
 * debug_quoted, and details show only as a byte count.
 */
#include "ext/errors.hpp"

#include <fmt/format.h>

#include "api/types.hpp"

namespace velmar {

const char* status_code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "Ok";
    case grpc::StatusCode::CANCELLED: return "Cancelled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // A status can carry a number outside the enum; it reads the same as UNKNOWN.
    default: return "Unknown";
  }
}

// Empty fields are left out: NOT_FOUND with no message and 12 bytes of details gives `Status {
// code: NotFound, details: [12 bytes] }`. Doubled braces are fmt's escape for one.
std::string debug_text(const grpc::Status& status) {
  std::string out = fmt::format("Status {{ code: {}", status_code_name(status.error_code()));
  if (!status.error_message().empty()) {
    out += fmt::format(", message: {}", debug_quoted(status.error_message()));
  }
  if (!status.error_details().empty()) {
    out += fmt::format(", details: [{} bytes]", status.error_details().size());
  }
  out += " }";
  return out;
}

// Unlike debug_text, shows every field even when empty. The metadata braces are fixed text, as
// grpc::Status carries no metadata.
std::string full_debug_text(const grpc::Status& status) {
  const std::size_t details = status.error_details().size();
  return fmt::format("Status {{ code: {}, message: {}, details: {}, metadata: {{}} }}",
                     status_code_name(status.error_code()), debug_quoted(status.error_message()),
                     details == 0 ? std::string("[]") : fmt::format("[{} bytes]", details));
}

std::string display_text(const RemoteError& e) {
  return "server rejected procedure with error code: " + debug_text(e.status);
}

std::string debug_text(const RemoteError& e) {
  return "RemoteError(" + debug_text(e.status) + ")";
}

std::string debug_text(const TransportError& e) {
  const char* kind = e.kind == TransportError::Kind::InvalidUri ? "InvalidUri" : "Connect";
  // `source` is optional and may be read only past this check.
  if (!e.source) return fmt::format("TransportError {{ kind: {} }}", kind);
  return fmt::format("TransportError {{ kind: {}, source: {} }}", kind, debug_quoted(*e.source));
}

std::string display_text(const ConnectionError& e) {
  if (e.is_transport()) return "transport error: " + debug_text(e.transport());
  // Uses the remote error's debug form, so its own display sentence does not follow this one:
  // `server rejected connection attempt: RemoteError(Status { code: NotFound })`.
  return "server rejected connection attempt: " + debug_text(e.remote());
}

std::string debug_text(const ConnectionError& e) {
  if (e.is_transport()) return "Transport(" + debug_text(e.transport()) + ")";
  return "Remote(" + debug_text(e.remote()) + ")";
}

}  // namespace velmar
