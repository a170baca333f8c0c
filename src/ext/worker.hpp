// What the three workers (buffer, cursor, workspace) share: each runs as one task that
// owns it, is handed back with its controller's side, and wakes its pollers when
// something arrives.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio.hpp>

#include "ext/report.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

namespace velmar::ext {

// A started worker: the handle its callers use, and the worker's task, which ends with
// the worker (once it has let go of its streams). Nothing needs to keep the task; a
// caller that must know the worker is gone awaits it.
template <class Controller>
struct Spawned {
  Controller controller;
  runtime::Task<void> task;
};

// Starts `worker->work()` as a task of its own. The task holds the worker, so whatever
// the worker still holds (queue ends, pollers, streams) goes when work() returns.
template <class Worker>
runtime::Task<void> spawn_worker(std::shared_ptr<Worker> worker) {
  return runtime::spawn([](std::shared_ptr<Worker> w) -> asio::awaitable<void> { co_await w->work(); }(
      std::move(worker)));
}

// Wakes every waiting poller once and forgets it; one that has gone is reported with
// `context`, and the others are woken all the same.
inline void wake_pollers(std::vector<runtime::OneShotSender<std::monostate>>& pollers, std::string_view context) {
  for (auto& wake : std::exchange(pollers, {})) warn_on_err(send_reply(wake, std::monostate{}), context);
}

}  // namespace velmar::ext
