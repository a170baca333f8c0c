// The three error types of the collaboration client. Each has a display text (what the
// Lua side shows as the error message) and a debug text (what logs show when the error
// is wrapped in something else). None of them ever shows a token or a password: a
// status carries only its code, the server's message and the size of its details.
#pragma once

#include <grpcpp/support/status.h>

#include <optional>
#include <string>
#include <variant>

namespace velmar {

// The gRPC name of a status code: "Ok", "NotFound", "Unauthenticated", ...
const char* status_code_name(grpc::StatusCode code);

// Status { code: NotFound, message: "no such workspace" }; the message only when not
// empty, the details (opaque bytes) only as their length.
std::string debug_text(const grpc::Status& status);

// The same with every part named, empty or not, for the log line of a stream's failure:
// Status { code: Internal, message: "boom", details: [], metadata: {} }. A status that
// grpc hands a client carries no metadata of its own, so that part is always empty.
std::string full_debug_text(const grpc::Status& status);

// A call the server (or the gRPC client on its behalf) refused, with its status unchanged.
struct RemoteError {
  grpc::Status status;

  RemoteError(grpc::Status s) : status(std::move(s)) {}  // NOLINT: plain conversion by design
};

// "server rejected procedure with error code: Status { ... }"
std::string display_text(const RemoteError& e);
// "RemoteError(Status { ... })"
std::string debug_text(const RemoteError& e);

// A connection that could not be made at all. The source, when there is one, is the
// transport's own explanation; it never holds request metadata.
struct TransportError {
  enum class Kind {
    InvalidUri,  // the address is not a usable URI
    Connect,     // resolution, TCP or TLS failed while connecting
  };
  Kind kind;
  std::optional<std::string> source;
};

// TransportError { kind: Connect, source: "..." } (source left out when there is none)
std::string debug_text(const TransportError& e);

// A failure while a connection, workspace or buffer stream is being set up.
class ConnectionError {
 public:
  ConnectionError(TransportError e) : v_(std::move(e)) {}  // NOLINT
  ConnectionError(RemoteError e) : v_(std::move(e)) {}     // NOLINT

  bool is_transport() const noexcept { return v_.index() == 0; }
  bool is_remote() const noexcept { return v_.index() == 1; }
  const TransportError& transport() const { return std::get<0>(v_); }
  const RemoteError& remote() const { return std::get<1>(v_); }

 private:
  std::variant<TransportError, RemoteError> v_;
};

// "transport error: TransportError { ... }" or
// "server rejected connection attempt: RemoteError(Status { ... })"
std::string display_text(const ConnectionError& e);
// Transport(TransportError { ... }) / Remote(RemoteError(...))
std::string debug_text(const ConnectionError& e);

}  // namespace velmar
