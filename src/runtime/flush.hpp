// Flushing before the runtime stops being driven: every party that holds work accepted
// from the editor (a buffer worker with queued changes) enrols here, and a driver that
// stops, or a host state that closes, asks all of them to send what they hold and waits
// for their answers, a few seconds at most.
//
// A party serves its requests from its own task, where its state lives; it answers a
// request with done(), or by dropping it, which a party that ends does with every
// request it still holds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"

namespace velmar::runtime {

enum class FlushDepth {
  // Everything accepted so far is sent and handed to the transport; the party goes on
  // serving as before.
  Sent,
  // As Sent, then the party closes its streams in order, waits for the service to end
  // them (so the service has taken everything), and stops.
  Ended,
};

// How long one flush waits for its parties; a service that does not answer holds the
// editor this long at most.
inline constexpr std::chrono::seconds kFlushLimit{3};

class FlushRequest {
 public:
  FlushRequest(FlushDepth depth, OneShotSender<std::monostate> reply,
               std::shared_ptr<std::atomic<int>> unanswered)
      : depth_(depth), reply_(std::move(reply)), unanswered_(std::move(unanswered)) {}
  FlushRequest(FlushRequest&&) noexcept = default;
  FlushRequest& operator=(FlushRequest&& other) noexcept {
    if (this != &other) {
      release();
      depth_ = other.depth_;
      reply_ = std::move(other.reply_);
      unanswered_ = std::move(other.unanswered_);
    }
    return *this;
  }
  ~FlushRequest() { release(); }

  FlushDepth depth() const { return depth_; }
  void done() { release(); }

 private:
  void release() {
    if (unanswered_) unanswered_->fetch_sub(1, std::memory_order_acq_rel);
    unanswered_.reset();
    (void)reply_.send(std::monostate{});
  }

  FlushDepth depth_;
  OneShotSender<std::monostate> reply_;
  std::shared_ptr<std::atomic<int>> unanswered_;
};

// A party's place among those that flush_all() reaches; destroying it leaves.
class Flushable {
 public:
  Flushable() = default;
  Flushable(Flushable&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  Flushable& operator=(Flushable&& other) noexcept {
    if (this != &other) {
      leave();
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~Flushable() { leave(); }

  // Enrols a new party; its requests arrive on the receiver.
  static std::pair<Flushable, Receiver<FlushRequest>> enrol();

 private:
  explicit Flushable(std::uint64_t id) : id_(id) {}
  void leave();

  std::uint64_t id_ = 0;
};

// Asks every enrolled party to flush to `depth` and waits until each has answered (or
// ended), `limit` at most, driving the runtime when no other thread does. Returns how
// many parties did not answer in time.
//
// Returns at once when no party is enrolled, and on the runtime's own thread, where the
// wait could never end. A party that an earlier flush gave up on is asked again but not
// waited for until it has answered, so that a service that does not answer holds a run
// of flushes (a driver's stop, then the host's close) for one limit, not one each.
std::size_t flush_all(FlushDepth depth, std::chrono::milliseconds limit = kFlushLimit);

// How many parties are enrolled right now.
std::size_t flushable_count();

}  // namespace velmar::runtime
