// One incoming call, whatever its method: every call arrives as a raw two-way
// stream of encoded messages, which lets a hook answer with bytes that do not decode.
//
// Calls are served on the server's one completion queue: each operation with grpc
// carries a tag of its call, and the queue's thread runs its completion. Operations
// may also be started from other threads (a released call, the server's shutdown);
// grpc never completes one inside the call that starts it.
#pragma once

#include <grpcpp/generic/async_generic_service.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hooks.hpp"
#include "methods.hpp"
#include "outbox.hpp"
#include "state.hpp"

namespace velmar::testserver {

// An operation's tag goes to the queue's thread through grpc's completion queue, whose
// lock a thread sanitizer cannot see (grpc comes uninstrumented): the thread that
// starts an operation says so, and the queue's thread takes it up before it reads the
// call. Nothing without the sanitizer.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
inline void handed_over(void* addr) { __tsan_release(addr); }
inline void taken_over(void* addr) { __tsan_acquire(addr); }
#else
inline void handed_over(void*) {}
inline void taken_over(void*) {}
#endif

class Server;

class Call final : public Transport {
 public:
  // One operation with grpc; the queue's thread runs `complete` with its tag.
  struct Op {
    Call* call;
    void (Call::*done)(bool ok);
  };
  static void complete(void* tag, bool ok) {
    taken_over(tag);
    auto* op = static_cast<Op*>(tag);
    taken_over(op->call);
    (op->call->*op->done)(ok);
  }

  // Asks for the next call to arrive: a Call waits for it, and asks for the one after
  // once it has come.
  static void await_next(Server& server);

  // Lets a held call go on. The caller took a reference (ref()) while the call was
  // still on the held list; resume() gives it back.
  void resume();
  // Ends a held call with `status` instead of serving it; gives back the reference.
  void abandon(const grpc::Status& status);
  void ref() { refs_.fetch_add(1); }

  // Guarded by the server's lock of held calls: once the client has cancelled, the
  // call must not be put on hold, or it would be released after it is gone.
  bool cancelled = false;

 private:
  explicit Call(Server& server);

  // Completions, on the queue's thread.
  void arrived(bool ok);
  void read_done(bool ok);
  void sent(bool ok);
  void finished(bool ok);
  void over(bool ok);

  // Transport, for the outbox.
  void send_headers() override;
  void write(const grpc::ByteBuffer* message) override;
  void finish(grpc::Status status) override;

  void begin();
  void proceed();
  void start_read();
  void end(const grpc::Status& status);
  // Starts `op` through `begin(tag)`, counted until it ends (or when it cannot start).
  template <class F>
  void start(Op& op, F&& begin);
  // Counts an operation's end; the transport's reference goes once the call is over.
  void ended();
  // With ops_mu_ held: whether the transport's reference is to be given back now.
  bool release_due();
  void unref();

  Server& server_;
  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_{&context_};
  Op arrived_op_{this, &Call::arrived};
  Op read_op_{this, &Call::read_done};
  Op sent_op_{this, &Call::sent};
  Op finished_op_{this, &Call::finished};
  Op over_op_{this, &Call::over};

  std::shared_ptr<Outbox> out_;
  std::optional<Method> method_;
  Metadata metadata_;
  std::optional<Hook> hook_;
  grpc::ByteBuffer incoming_;
  std::string request_;
  bool have_request_ = false;

  std::mutex ops_mu_;
  int ops_ = 0;        // guarded by ops_mu_: operations started and not yet ended
  bool over_ = false;  // guarded by ops_mu_: grpc reported the call over
  bool released_ = false;  // guarded by ops_mu_: the transport's reference is given back
  // One reference for the transport (given back once the call is over and its last
  // operation has ended) and one for each thread that resumes a held call.
  std::atomic<int> refs_{1};
};

}  // namespace velmar::testserver
