// The controller contract shared by the buffer, cursor and workspace handles: the editor
// hands values to a background worker with `send`, takes values with `try_recv`, `recv`
// and `poll`, and may register one callback that the worker runs when new data arrives.
// Every request that awaits the worker's reply goes through `request_from_worker`.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio.hpp>
#include <fmt/format.h>

#include "api/controller_error.hpp"
#include "api/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"

namespace velmar {

// A function the worker runs, on its own task, with a fresh handle of the controller that
// registered it. It may be run any number of times and must not block.
template <class Handle>
class ControllerCallback {
 public:
  template <class F>
    requires(!std::same_as<std::decay_t<F>, ControllerCallback> && std::invocable<F&, Handle>)
  explicit ControllerCallback(F f)
      : fn_(std::make_shared<std::function<void(Handle)>>(std::move(f))) {}

  void operator()(Handle handle) const { (*fn_)(std::move(handle)); }

  // Shows only where the boxed function lives, never what it does.
  std::string debug() const {
    return fmt::format("ControllerCallback {{ {} }}", static_cast<const void*>(fn_.get()));
  }

 private:
  std::shared_ptr<std::function<void(Handle)>> fn_;
};

// The receiving half every handle offers. `Rx` is the value it yields.
template <class C>
concept ReceivingController = requires(const C& c) {
  typename C::Rx;
  { c.try_recv() } -> std::same_as<asio::awaitable<Result<std::optional<typename C::Rx>, ControllerError>>>;
  { c.poll() } -> std::same_as<asio::awaitable<Result<void, ControllerError>>>;
  c.clear_callback();
};

// The sending half of the buffer and cursor handles: `send` queues a value for the worker
// and returns before the worker has looked at it.
template <class C>
concept SendingController = ReceivingController<C> && requires(const C& c, typename C::Tx v) {
  { c.send(std::move(v)) } -> std::same_as<Result<void, ControllerError>>;
};

// Waits until a value can be taken and returns exactly one. `try_recv` may still answer
// nothing after `poll` completed (another clone took the value first); then poll again.
// Takes its own clone of the handle: the loop outlives the call that started it.
template <ReceivingController C>
asio::awaitable<Result<typename C::Rx, ControllerError>> recv_loop(C c) {
  for (;;) {
    Result<void, ControllerError> polled = co_await c.poll();
    if (!polled) co_return Err(polled.error());
    Result<std::optional<typename C::Rx>, ControllerError> got = co_await c.try_recv();
    if (!got) co_return Err(got.error());
    if (got.value()) co_return std::move(*got.value());
  }
}

namespace detail {

// What a request's reply hands its caller: a wake (std::monostate) hands nothing.
template <class T>
using Answer = std::conditional_t<std::is_same_v<T, std::monostate>, void, T>;

// The reply as it arrived; a reply the worker dropped unsent means it ended before
// answering.
template <class T>
Result<Answer<T>, ControllerError> answered(std::optional<T> got) {
  if (!got) return Err(ControllerError::Unfinished);
  if constexpr (std::is_void_v<Answer<T>>) {
    return {};
  } else {
    return std::move(*got);
  }
}

// Awaits the reply to a request that the worker's queue took, or answers Stopped at once
// when the queue refused it (nothing to await).
template <class T>
asio::awaitable<Result<Answer<T>, ControllerError>> await_answer(std::optional<runtime::OneShotReceiver<T>> answer) {
  if (!answer) co_return Err(ControllerError::Stopped);
  co_return answered(co_await answer->recv());
}

}  // namespace detail

// Asks a controller's worker for one reply: queues a one-shot reply sender on `queue` and
// awaits what comes back. A queue that refuses the request (its worker has ended) gives
// Stopped; a reply the worker dropped unsent gives Unfinished; a wake gives nothing.
//
// An unbounded queue takes the request at the call, so the operation handed back holds
// only the reply's receiver, never the queue or the record that owns it.
template <class T>
asio::awaitable<Result<detail::Answer<T>, ControllerError>> request_from_worker(
    const runtime::UnboundedSender<runtime::OneShotSender<T>>& queue) {
  auto [reply, answer] = runtime::oneshot<T>();
  std::optional<runtime::OneShotReceiver<T>> pending;
  if (queue.send(std::move(reply))) pending.emplace(std::move(answer));
  return detail::await_answer(std::move(pending));
}

// The same over a bounded queue, whose send may wait for room: that wait is part of the
// operation, so the caller keeps `queue` alive until the operation completes.
template <class T>
asio::awaitable<Result<detail::Answer<T>, ControllerError>> request_from_worker(
    const runtime::Sender<runtime::OneShotSender<T>>& queue) {
  auto [reply, answer] = runtime::oneshot<T>();
  if (!co_await queue.send(std::move(reply))) co_return Err(ControllerError::Stopped);
  co_return detail::answered(co_await answer.recv());
}

}  // namespace velmar
