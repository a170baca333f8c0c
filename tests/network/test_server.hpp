// A small grpc++ server for the network tests, on 127.0.0.1 and a free port. It serves
// every method path generically, on raw bytes:
//   /test.Echo/Echo     echoes each message, ends OK when the client half-closes
//   /test.Echo/Fail     ends with NotFound "gone" after the first message
//   /test.Echo/Refuse   ends with Unauthenticated "go away" before any headers
//   /test.Echo/Held     like Echo, but reads nothing until release() is called
//   a path given to refuse(path, status)  ends with that status before any headers
//   anything else       records the call's metadata; a unary-looking call (one
//                       message in) gets one empty reply, a stream gets none
// Every call's method and metadata are recorded; cancellations are counted.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmar::testing {

struct RecordedCall {
  std::string method;
  std::multimap<std::string, std::string> metadata;
};

class TestServer {
 public:
  // Plain HTTP/2, or TLS with the given PEM key and certificate chain.
  explicit TestServer(std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials())
      : service_(this) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", creds, &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~TestServer() {
    // The reactors' last callbacks touch the members below: the server goes first.
    server_->Shutdown();
    server_->Wait();
    server_.reset();
  }

  int port() const { return port_; }
  std::string http() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedCall> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until `n` calls have arrived.
  void wait_calls(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_.size() >= n; });
  }
  int cancellations() const { return cancellations_.load(); }
  void wait_cancellations(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return cancellations_.load() >= n; });
  }
  // Calls of `path` end with `status` before any headers, as a server's own refusal.
  void refuse(std::string path, grpc::Status status) {
    std::lock_guard lock(mu_);
    refused_.emplace(std::move(path), std::move(status));
  }
  // Lets every held call start reading.
  void release() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mu_);
      released_ = true;
      held.swap(held_);
    }
    for (auto& f : held) f();
  }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(TestServer* server, grpc::GenericCallbackServerContext* ctx) : server_(server), method_(ctx->method()) {
      RecordedCall call{method_, {}};
      for (const auto& [k, v] : ctx->client_metadata()) {
        call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
      {
        std::lock_guard lock(server->mu_);
        server->calls_.push_back(std::move(call));
      }
      server->cv_.notify_all();
      if (method_ == "/test.Echo/Refuse") {
        Finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "go away"));
        return;
      }
      if (auto refusal = server->refusal(method_)) {
        Finish(*refusal);
        return;
      }
      StartSendInitialMetadata();
      if (method_ == "/test.Echo/Held") {
        std::lock_guard lock(server->mu_);
        if (!server->released_) {
          server->held_.push_back([this] { StartRead(&in_); });
          return;
        }
      }
      StartRead(&in_);
    }

    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status::OK);
        return;
      }
      ++reads_;
      if (method_ == "/test.Echo/Fail") {
        Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"));
        return;
      }
      if (method_ == "/test.Echo/Echo" || method_ == "/test.Echo/Held") {
        out_ = in_;
        StartWrite(&out_);
        return;
      }
      if (reads_ == 1 && !is_stream()) {
        out_.Clear();
        grpc::Slice empty("", 0);
        out_ = grpc::ByteBuffer(&empty, 1);
        StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
        return;
      }
      StartRead(&in_);
    }
    void OnWriteDone(bool ok) override {
      if (!ok) return;
      if (method_ == "/test.Echo/Echo" || method_ == "/test.Echo/Held") StartRead(&in_);
    }
    void OnCancel() override {
      {
        std::lock_guard lock(server_->mu_);
        server_->cancellations_.fetch_add(1);
      }
      server_->cv_.notify_all();
    }
    void OnDone() override { delete this; }

   private:
    bool is_stream() const { return method_.size() >= 7 && method_.compare(method_.size() - 7, 7, "/Attach") == 0; }

    TestServer* server_;
    std::string method_;
    grpc::ByteBuffer in_;
    grpc::ByteBuffer out_;
    int reads_ = 0;
  };

  class Service final : public grpc::CallbackGenericService {
   public:
    explicit Service(TestServer* server) : server_(server) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
      return new Reactor(server_, ctx);
    }

   private:
    TestServer* server_;
  };

  std::optional<grpc::Status> refusal(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = refused_.find(path);
    if (it == refused_.end()) return std::nullopt;
    return it->second;
  }

  Service service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedCall> calls_;
  std::atomic<int> cancellations_{0};
  bool released_ = false;
  std::vector<std::function<void()>> held_;
  std::map<std::string, grpc::Status> refused_;
};

}  // namespace velmar::testing
