#include "network/metadata.hpp"

#include <algorithm>

namespace velmar::network {

namespace {

// Copies the token into the request under `key` while holding the read lock only for
// the copy, so a refresh is seen entirely or not at all.
void add_token(Metadata& metadata, const TokenReceiver& receiver, std::string_view key) {
  std::string token;
  {
    auto current = receiver.borrow();
    if (!is_valid_metadata_value(current->token())) return;
    token = current->token();
  }
  insert_metadata(metadata, key, std::move(token));
}

}  // namespace

bool is_valid_metadata_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c != 127);
  });
}

void insert_metadata(Metadata& metadata, std::string_view key, std::string value) {
  metadata.erase(std::remove_if(metadata.begin(), metadata.end(), [&](const auto& kv) { return kv.first == key; }),
                 metadata.end());
  metadata.emplace_back(std::string(key), std::move(value));
}

Result<void, grpc::Status> check_buffer_token(std::string_view token) {
  if (is_valid_metadata_value(token)) return {};
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      "failed representing token to string: invalid characters in metadata value");
}

void SessionInterceptor::intercept(Metadata& metadata) const {
  add_token(metadata, session_, "session");
}

void WorkspaceInterceptor::intercept(Metadata& metadata) const {
  add_token(metadata, session_, "session");
  add_token(metadata, workspace_, "workspace");
}

}  // namespace velmar::network
