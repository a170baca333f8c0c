// The local test service: the five collaboration services in memory on one port,
// plus the control lines that tests use to arrange faults (see hooks.hpp).
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hooks.hpp"
#include "state.hpp"

namespace velmar::testserver {

class Call;

struct ServerConfig {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string tls_cert_pem;  // both empty: plain HTTP/2
  std::string tls_key_pem;
  std::vector<Account> accounts;
  std::vector<Hook> hooks;  // in place from the first call on
  // The largest message it takes; a larger one fails its call (a stream: the whole
  // stream) with RESOURCE_EXHAUSTED. Well above gRPC's default of 4 MiB unless asked.
  int max_receive_bytes = kDefaultMaxReceiveBytes;
  static constexpr int kDefaultMaxReceiveBytes = 64 * 1024 * 1024;
};

class Server {
 public:
  explicit Server(ServerConfig config);
  ~Server();

  // Starts listening and returns the port. Throws std::runtime_error when the
  // address cannot be bound.
  int start();

  // Runs one control line and returns its one-line answer:
  //   hook [COUNT] METHOD ACTION [ARGS]  arrange a fault for calls still to come
  //   now METHOD ACTION [ARGS]           act on every open stream of METHOD ("ok N")
  //   release                            let every held call go on ("ok N")
  //   held                               how many calls are held ("ok N")
  //   clear                              drop the hooks not yet used
  //   rename WORKSPACE BEFORE AFTER      rename a buffer and announce it
  // Answers are "ok", "ok N" or "error: TEXT".
  std::string command(std::string_view line);

  // Ends every open and held call and stops the transport.
  void shutdown();

  ServiceState& state() { return state_; }
  HookTable& hooks() { return hooks_; }
  // Puts a call on hold until "release"; a call whose client has cancelled it
  // (unhold, from its OnCancel) is taken off and never put on again.
  void hold(Call* call);
  void unhold(Call* call);

  // Every Call reports its start and its very end, so that shutdown can wait until
  // the statuses it sent have left. A call that starts while the server stops is
  // refused.
  bool call_started();
  void call_ended();

  // Every call is served on one completion queue, by one thread.
  grpc::AsyncGenericService& service() { return service_; }
  grpc::ServerCompletionQueue* queue() { return queue_.get(); }
  // Starts an operation on the queue; false, and nothing started, once it is closed.
  template <class F>
  bool start_op(F&& start) {
    std::lock_guard lock(queue_mu_);
    if (!queue_open_) return false;
    std::forward<F>(start)();
    return true;
  }

 private:
  std::vector<Call*> take_held();

  ServerConfig config_;
  ServiceState state_;
  HookTable hooks_;
  grpc::AsyncGenericService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> queue_;
  std::mutex queue_mu_;
  bool queue_open_ = false;  // guarded by queue_mu_
  std::thread serving_;      // runs the queue's completions
  std::unique_ptr<grpc::Server> server_;
  std::mutex held_mu_;
  std::vector<Call*> held_;
  std::mutex live_mu_;
  std::condition_variable live_cv_;
  int live_ = 0;
  bool stopping_ = false;
};

}  // namespace velmar::testserver
