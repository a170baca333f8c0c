// The sending side of one call: a queue of encoded messages and the call's end,
// written to the client one operation at a time.
//
// The service queues messages and asks for the end while it holds its own lock;
// those steps only touch this object. Starting the actual transport operations is
// kick()'s job, which must run with no lock held, since the transport may run the
// call's completion (and with it the service's bookkeeping) inside the operation.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace velmar::testserver {

// The sending operations of one call, which the outbox starts one at a time; each
// reports its end through Outbox::operation_done (the final status excepted).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void send_headers() = 0;
  virtual void write(const grpc::ByteBuffer* message) = 0;
  virtual void finish(grpc::Status status) = 0;
};

class Outbox {
 public:
  explicit Outbox(Transport* transport) : transport_(transport) {}

  // Queues one message; dropped when the call is already ending.
  void enqueue(std::string bytes);
  // Asks for the call to end with `status` once the messages queued so far are
  // written. The first request wins; messages queued later are dropped.
  void end(grpc::Status status);
  // Sends the response headers now (a stream is accepted before its first message).
  void accept();
  // Starts the next write or the final status, if one is due and nothing is in flight.
  void kick();
  // The reactor's report that the operation in flight has completed.
  void operation_done(bool ok);

  // Keeps the final status back while a thread outside the transport's own
  // callbacks starts reads or sends headers: once the status is sent, the call may be
  // torn down at any moment. False when the call has already ended.
  bool pin();
  void unpin();

  bool ending() const;

 private:
  mutable std::mutex mu_;
  Transport* transport_;  // valid until the final status is sent
  std::deque<std::string> queue_;
  grpc::ByteBuffer current_;  // the message being written
  bool busy_ = false;         // an operation is in flight
  bool finished_ = false;     // the final status has been handed to the transport
  int pins_ = 0;
  std::optional<grpc::Status> end_;
};

}  // namespace velmar::testserver
