#include "server.hpp"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>

#include "call.hpp"

namespace velmar::testserver {
namespace {

std::string bind_address(const std::string& host, int port) {
  // A colon in the host means IPv6, which needs brackets to set the port apart: "::1" with 8080
  // gives "[::1]:8080", while "[::1]" is left alone. An empty host has no colon, so front() isn't
  // reached.
  bool bare_ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  return (bare_ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::vector<std::string> words(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Gives the rest of the line untouched, spacing included, where words() would lose it: "hook Login
// end" leaves " Login end". A line of one word gives an empty view.
std::string_view after_first_word(std::string_view line) {
  auto start = line.find_first_not_of(" \t");
  auto end = line.find_first_of(" \t", start);
  if (end == std::string_view::npos) return {};
  return line.substr(end);
}

}  // namespace

Server::Server(ServerConfig config) : config_(std::move(config)), state_(config_.accounts) {
  for (const auto& hook : config_.hooks) hooks_.add(hook);
}

// Does nothing more after an explicit shutdown(), which leaves server_ empty.
Server::~Server() { shutdown(); }

int Server::start() {
  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (config_.tls_cert_pem.empty()) {
    credentials = grpc::InsecureServerCredentials();
  } else {
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({config_.tls_key_pem, config_.tls_cert_pem});
    credentials = grpc::SslServerCredentials(options);
  }
  int port = 0;
  builder.AddListeningPort(bind_address(config_.host, config_.port), credentials, &port);
  // A port that is taken must fail here rather than be shared with another server.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(config_.max_receive_bytes);
  // What it sends is what it took, stored patches and names; it passes them all on.
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterAsyncGenericService(&service_);
  queue_ = builder.AddCompletionQueue();
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0)
    throw std::runtime_error("cannot listen on " + bind_address(config_.host, config_.port));
  // One thread serves every call: a message passed from one client to another is read
  // and written on by the thread that the first one's bytes woke.
  {
    std::lock_guard lock(queue_mu_);
    queue_open_ = true;
  }
  serving_ = std::thread([this] {
    void* tag = nullptr;
    bool ok = false;
    while (queue_->Next(&tag, &ok)) Call::complete(tag, ok);
  });
  Call::await_next(*this);
  return port;
}

void Server::shutdown() {
  if (!server_) return;
  {
    std::lock_guard lock(live_mu_);
    stopping_ = true;
  }
  grpc::Status closing(grpc::StatusCode::UNAVAILABLE, "server shutting down");
  for (Call* call : take_held()) call->abandon(closing);
  state_.end_all(closing);
  {
    // Once every call has sent its status, the transport can drop the connections
    // at once: an idle client connection would otherwise hold it to its deadline.
    std::unique_lock lock(live_mu_);
    live_cv_.wait_for(lock, std::chrono::seconds(2), [this] { return live_ == 0; });
  }
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  {
    // The queue's thread takes what is left on it, and then ends.
    std::lock_guard lock(queue_mu_);
    queue_open_ = false;
    queue_->Shutdown();
  }
  serving_.join();
  server_.reset();
  queue_.reset();
}

// Counts the call even when the answer is false, so call_ended() has to follow in both cases.
bool Server::call_started() {
  std::lock_guard lock(live_mu_);
  ++live_;
  return !stopping_;
}

void Server::call_ended() {
  std::lock_guard lock(live_mu_);
  if (--live_ == 0) live_cv_.notify_all();
}

void Server::hold(Call* call) {
  std::lock_guard lock(held_mu_);
  // A cancellation can come before the call is parked. unhold() sets the flag under the same lock,
  // so either this line sees it and doesn't park the call, or unhold() finds the call in the list
  // and removes it.
  if (!call->cancelled) held_.push_back(call);
}

void Server::unhold(Call* call) {
  std::lock_guard lock(held_mu_);
  call->cancelled = true;
  std::erase(held_, call);
}

std::vector<Call*> Server::take_held() {
  std::lock_guard lock(held_mu_);
  // The reference keeps each call alive while it is resumed outside the lock, even
  // when its client cancels it meanwhile.
  for (Call* call : held_) call->ref();
  // Leaves the list empty, so a call is handed out once, either to a release or to the shutdown.
  return std::exchange(held_, {});
}

std::string Server::command(std::string_view line) {
  auto w = words(line);
  if (w.empty()) return "error: empty command";
  const std::string& verb = w[0];
  try {
    if (verb == "hook") {
      // Parsed from the raw line rather than from w, so a message in the hook keeps its spaces.
      hooks_.add(parse_hook(after_first_word(line)));
      return "ok";
    }
    if (verb == "now") {
      return "ok " + std::to_string(state_.act_on_open(parse_now(after_first_word(line))));
    }
    // With extra words a verb like this doesn't match and falls through to the unknown command
    // answer.
    if (verb == "release" && w.size() == 1) {
      auto calls = take_held();
      for (Call* call : calls) call->resume();
      return "ok " + std::to_string(calls.size());
    }
    if (verb == "held" && w.size() == 1) {
      std::lock_guard lock(held_mu_);
      return "ok " + std::to_string(held_.size());
    }
    if (verb == "clear" && w.size() == 1) {
      hooks_.clear();
      return "ok";
    }
    if (verb == "streams" && w.size() <= 2) {
      std::optional<Method> method;
      if (w.size() == 2) {
        method = method_from_name(w[1]);
        if (!method || !is_stream(*method)) return "error: not a stream method '" + w[1] + "'";
      }
      return "ok " + std::to_string(state_.open_streams(method));
    }
    if (verb == "last" && w.size() == 2) {
      auto method = method_from_name(w[1]);
      if (!method || is_stream(*method)) return "error: not a unary method '" + w[1] + "'";
      auto bytes = state_.last_request(*method);
      if (!bytes) return "error: no call of " + w[1] + " yet";
      std::string hex;
      // The bytes must be unsigned, or those from 0x80 up would give a negative index. 0x2f
      // becomes "2" (0x2f >> 4) and "f" (0x2f & 15).
      for (unsigned char c : *bytes) {
        static const char* digits = "0123456789abcdef";
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
      }
      // An empty request body is a valid answer and gives a plain "ok" without a trailing space.
      return hex.empty() ? "ok" : "ok " + hex;
    }
    if (verb == "tokens" && w.size() == 1) {
      std::string answer = "ok";
      for (const auto& token : state_.issued_tokens()) answer += " " + token;
      return answer;
    }
    if (verb == "rename" && w.size() == 4) {
      // An empty string stands for success; anything else is the reason for the refusal.
      std::string error = state_.rename(w[1], w[2], w[3]);
      return error.empty() ? "ok" : "error: " + error;
    }
  } catch (const HookError& e) {
    return std::string("error: ") + e.what();
  }
  return "error: unknown command '" + std::string(line) + "'";
}

}  // namespace velmar::testserver
