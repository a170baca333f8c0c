// The controller contract shared by the buffer, cursor and workspace handles: the editor
// hands values to a background worker with `send`, takes values with `try_recv`, `recv`
// and `poll`, and may register one callback that the worker runs when new data arrives.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio.hpp>
#include <fmt/format.h>

#include "api/controller_error.hpp"
#include "api/result.hpp"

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

}  // namespace velmar
