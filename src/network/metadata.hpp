// Tokens as request metadata: the token holder that lets a renewed session token reach
// every later call, and the interceptors that copy the current tokens into each request.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <grpcpp/support/status.h>

#include "api/result.hpp"
#include "network/grpc_bridge.hpp"
#include "network/messages.hpp"
#include "runtime/watch.hpp"

namespace velmar::network {

// A value with one writer and any number of readers. The holder keeps a receiver of its
// own, so set() always has someone to tell and never fails; readers made by channel()
// keep reading the last value after the holder is gone. Its debug text never shows the
// value.
template <class T>
class InternallyMutable {
 public:
  explicit InternallyMutable(T value) {
    auto [tx, rx] = runtime::watch_channel(std::move(value));
    getter_ = std::move(rx);
    setter_ = std::move(tx);
  }

  T get() const { return getter_.get(); }
  void set(T value) const { (void)setter_.set(std::move(value)); }
  runtime::WatchReceiver<T> channel() const { return setter_.subscribe(); }

  std::string debug() const {
    return "InternallyMutable { getter: " + getter_.debug() + ", setter: " + setter_.debug() + " }";
  }

 private:
  runtime::WatchReceiver<T> getter_;
  runtime::WatchSender<T> setter_;
};

using TokenHolder = InternallyMutable<proto::Token>;
using TokenReceiver = runtime::WatchReceiver<proto::Token>;

// Whether `value` may travel as a text metadata value: every byte a tab, 32..126, or
// 128 and above. The empty text is valid.
bool is_valid_metadata_value(std::string_view value);

// Sets `key` to `value` in `metadata`, replacing what was stored under it.
void insert_metadata(Metadata& metadata, std::string_view key, std::string value);

// Whether a buffer token can travel as metadata; the status that fails the attach when it
// cannot. Its message never shows the token.
Result<void, grpc::Status> check_buffer_token(std::string_view token);

// Adds "session" with the current session token, when that token is a valid value;
// an invalid one is left out without a word and the server decides.
class SessionInterceptor {
 public:
  static constexpr const char* kTypePath = "velmar::network::SessionInterceptor";

  explicit SessionInterceptor(TokenReceiver session) : session_(std::move(session)) {}
  void intercept(Metadata& metadata) const;

 private:
  TokenReceiver session_;
};

// Adds "session", then "workspace", each by the same rule, independently.
class WorkspaceInterceptor {
 public:
  static constexpr const char* kTypePath = "velmar::network::WorkspaceInterceptor";

  WorkspaceInterceptor(TokenReceiver session, TokenReceiver workspace)
      : session_(std::move(session)), workspace_(std::move(workspace)) {}
  void intercept(Metadata& metadata) const;

 private:
  TokenReceiver session_;
  TokenReceiver workspace_;
};

}  // namespace velmar::network
