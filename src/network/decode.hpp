// Reading a reply or stream item off the wire. Standard protobuf reading (unknown fields
// skipped, missing fields default, last scalar wins, nested messages merged); what does
// not decode becomes an Internal status whose message names the message and field where
// reading stopped, e.g. "failed to decode User.name: invalid UTF-8 in string".
#pragma once

#include <grpcpp/support/status.h>
#include <google/protobuf/message.h>

#include <string_view>

#include "api/result.hpp"

namespace velmar::network {

grpc::Status decode_into(std::string_view bytes, google::protobuf::Message& out);

template <class T>
Result<T, grpc::Status> decode(std::string_view bytes) {
  T msg;
  grpc::Status status = decode_into(bytes, msg);
  if (!status.ok()) return Err{std::move(status)};
  return msg;
}

}  // namespace velmar::network
