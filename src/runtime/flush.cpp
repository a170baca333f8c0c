#include "runtime/flush.hpp"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace velmar::runtime {
namespace {

constexpr std::string_view kTarget = "velmar::runtime::flush";

struct Party {
  UnboundedSender<FlushRequest> requests;
  // Requests sent and not yet answered: above zero before a flush asks, an earlier one
  // gave up on this party.
  std::shared_ptr<std::atomic<int>> unanswered;
};

struct Registry {
  std::mutex mu;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, Party> parties;
};

Registry& registry() {
  // Never destroyed: parties may still leave while the process exits.
  static Registry* r = new Registry();
  return *r;
}

asio::awaitable<std::size_t> await_answers(std::vector<OneShotReceiver<std::monostate>> answers,
                                           std::chrono::milliseconds limit) {
  auto [expired_tx, expired] = oneshot<std::monostate>();
  auto timer = std::make_shared<asio::steady_timer>(runtime().timer_context(), limit);
  spawn([](std::shared_ptr<asio::steady_timer> timer, OneShotSender<std::monostate> tx) -> asio::awaitable<void> {
    (void)co_await wait_timer(*timer);
    (void)tx.send(std::monostate{});
  }(timer, std::move(expired_tx)));
  std::size_t answered = 0;
  for (auto& answer : answers) {
    const bool in_time = co_await select_biased(on(answer, [](std::optional<std::monostate>) { return true; }),
                                                on(expired, [](std::optional<std::monostate>) { return false; }));
    if (!in_time) break;
    ++answered;
  }
  timer->cancel();
  co_return answers.size() - answered;
}

// A host may end the process without closing its state (os.exit, an editor that quits
// and leaves its Lua state as it is), right after a driver's stop or with nothing driving
// at all. The streams are then closed in order here, so that the service takes what the
// editor sent before its connection goes with the process.
void flush_at_exit() {
  try {
    (void)flush_all(FlushDepth::Ended);
  } catch (...) {
    // Nothing may escape into the process's exit.
  }
}

}  // namespace

std::pair<Flushable, Receiver<FlushRequest>> Flushable::enrol() {
  // Registered with the first party, after the transport's own state exists, so that it
  // runs at exit before that state is torn down.
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(flush_at_exit); });
  auto [tx, rx] = unbounded_channel<FlushRequest>();
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const std::uint64_t id = r.next_id++;
  r.parties.emplace(id, Party{std::move(tx), std::make_shared<std::atomic<int>>(0)});
  return {Flushable(id), std::move(rx)};
}

void Flushable::leave() {
  if (id_ == 0) return;
  Party gone;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.parties.find(id_);
    if (it != r.parties.end()) {
      gone = std::move(it->second);
      r.parties.erase(it);
    }
  }
  id_ = 0;
  // `gone` closes the party's request queue outside the lock.
}

std::size_t flushable_count() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.parties.size();
}

std::size_t flush_all(FlushDepth depth, std::chrono::milliseconds limit) {
  if (Runtime::on_runtime_thread()) return 0;
  std::vector<OneShotReceiver<std::monostate>> answers;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    for (auto& [id, party] : r.parties) {
      const bool stalled = party.unanswered->load(std::memory_order_acquire) > 0;
      auto [reply_tx, reply_rx] = oneshot<std::monostate>();
      party.unanswered->fetch_add(1, std::memory_order_acq_rel);
      // A party that ended but has not left yet drops the request: that answers it.
      (void)party.requests.send(FlushRequest(depth, std::move(reply_tx), party.unanswered));
      if (!stalled) answers.push_back(std::move(reply_rx));
    }
  }
  if (answers.empty()) return 0;
  const std::size_t asked = answers.size();
  try {
    const std::size_t late = spawn(await_answers(std::move(answers), limit)).join();
    if (late > 0) log::warn(kTarget, "{} of {} workers did not finish sending in time", late, asked);
    return late;
  } catch (const std::exception& e) {
    log::error(kTarget, "could not wait for the workers to finish sending: {}", e.what());
    return asked;
  }
}

}  // namespace velmar::runtime
