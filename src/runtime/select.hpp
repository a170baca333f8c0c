// Selection over several sources: channel receivers and one-shot receivers
// (anything with select_item, select_take() and select_watch()).
//
// select_biased() tries the sources in their order and yields the first one
// ready; select_random() starts at a random source each time it looks, so
// none is favoured. When none is ready, the select registers one Notify with
// every source, looks once more, and waits for that Notify.
//
// The result is a variant whose index is the source's position and whose
// alternative is that source's select_item (for a receiver: the value, or
// nullopt when it is closed). A SelectMask leaves sources out, for example
// ones already found closed; at least one source must be enabled.
// A source is watched by at most one select at a time.
//
// The named form reads as a worker's turn: each source comes with its own
// handler, and the select runs the handler of the source it picked and
// yields what the handler returns (no variant):
//
//   bool go_on = co_await select_biased(
//       on(acks, [&](std::optional<Ack> a) { ... return true; }),
//       on_if(!server_done, server, [&](auto ev) -> asio::awaitable<bool> { ... }));
//
// A handler is called with the source's select_item, and may return a value
// or an awaitable of one; every handler yields the same type (or void).
// on_if(false, ...) leaves its source out of this select, as a mask bit does.
// on_item(source, closed, handler) hands the handler the item itself and runs
// closed() instead once the source is closed (a stream: has ended), so the
// closed check of a source is written once, in the arm that names it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <functional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio.hpp>

#include "runtime/notify.hpp"
#include "runtime/park.hpp"

namespace velmar::runtime {

struct SelectMask {
  std::uint32_t bits = ~std::uint32_t{0};
  bool enabled(std::size_t i) const { return (bits >> i) & 1u; }
  void disable(std::size_t i) { bits &= ~(std::uint32_t{1} << i); }
  bool any(std::size_t count) const {
    return (bits & ((count >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << count) - 1))) != 0;
  }
};

namespace detail {

std::size_t random_below(std::size_t n);

template <class... S>
using SelectResult = std::variant<typename S::select_item...>;

template <std::size_t I, class Result, class Tuple>
bool try_source(Tuple& sources, std::optional<Result>& out) {
  auto item = std::get<I>(sources).select_take();
  if (!item) return false;
  out.emplace(std::in_place_index<I>, std::move(*item));
  return true;
}

// Tries source `index` (a runtime value) through a table of the compile-time
// tries.
template <class Result, class Tuple, std::size_t... I>
bool try_at(std::size_t index, Tuple& sources, std::optional<Result>& out,
            std::index_sequence<I...>) {
  using Fn = bool (*)(Tuple&, std::optional<Result>&);
  static constexpr Fn table[] = {&try_source<I, Result, Tuple>...};
  return table[index](sources, out);
}

// Registers one Notify with every enabled source, and takes it back.
template <class Tuple>
struct WatchAll {
  Tuple& sources;
  SelectMask mask;
  bool active = false;

  template <std::size_t... I>
  void set(Notify* n, std::index_sequence<I...>) {
    ((mask.enabled(I) ? std::get<I>(sources).select_watch(n) : void()), ...);
  }
  void watch(Notify* n) {
    set(n, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
    active = true;
  }
  ~WatchAll() {
    if (active) set(nullptr, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
  }
};

template <class... S>
asio::awaitable<SelectResult<S...>> select_impl(bool biased, SelectMask mask, S&... src) {
  constexpr std::size_t N = sizeof...(S);
  static_assert(N >= 1 && N <= 32);
  if (!mask.any(N)) throw std::logic_error("select over no enabled source");
  using Result = SelectResult<S...>;
  auto sources = std::tie(src...);
  std::optional<Result> out;
  Notify notify;
  WatchAll<decltype(sources)> watching{sources, mask};
  for (;;) {
    if (budget_spent()) co_await yield_now();
    std::size_t start = biased ? 0 : random_below(N);
    for (std::size_t k = 0; k < N; ++k) {
      std::size_t i = (start + k) % N;
      if (mask.enabled(i) && try_at<Result>(i, sources, out, std::index_sequence_for<S...>{})) {
        co_return std::move(*out);
      }
    }
    if (!watching.active) {
      // Look once more after registering, so that nothing that arrived in
      // between is missed.
      watching.watch(&notify);
      continue;
    }
    co_await notify.notified();
  }
}

}  // namespace detail

// Anything a select can watch (a receiver of a channel, a one-shot, a stream).
template <class S>
concept SelectSource = requires(S& s, Notify* n) {
  typename S::select_item;
  { s.select_take() } -> std::same_as<std::optional<typename S::select_item>>;
  s.select_watch(n);
};

template <SelectSource... S>
asio::awaitable<detail::SelectResult<S...>> select_biased(S&... sources) {
  return detail::select_impl(true, SelectMask{}, sources...);
}

template <SelectSource... S>
asio::awaitable<detail::SelectResult<S...>> select_biased(SelectMask mask, S&... sources) {
  return detail::select_impl(true, mask, sources...);
}

template <SelectSource... S>
asio::awaitable<detail::SelectResult<S...>> select_random(S&... sources) {
  return detail::select_impl(false, SelectMask{}, sources...);
}

template <SelectSource... S>
asio::awaitable<detail::SelectResult<S...>> select_random(SelectMask mask, S&... sources) {
  return detail::select_impl(false, mask, sources...);
}

// --- The named form -------------------------------------------------------

// One source of a named select with its handler; made by on() and on_if().
template <SelectSource S, class H>
struct SelectArm {
  S* source;
  H handler;
  bool enabled;
};

template <SelectSource S, class H>
SelectArm<S, std::decay_t<H>> on(S& source, H&& handler) {
  return {&source, std::forward<H>(handler), true};
}

template <SelectSource S, class H>
SelectArm<S, std::decay_t<H>> on_if(bool enabled, S& source, H&& handler) {
  return {&source, std::forward<H>(handler), enabled};
}

namespace detail {

template <class T>
struct is_select_arm : std::false_type {};
template <class S, class H>
struct is_select_arm<SelectArm<S, H>> : std::true_type {};

template <class T>
struct awaited {
  using type = T;
  static constexpr bool is_awaitable = false;
};
template <class T, class E>
struct awaited<asio::awaitable<T, E>> {
  using type = T;
  static constexpr bool is_awaitable = true;
};

template <class Arm>
using arm_raw_result =
    std::invoke_result_t<decltype(Arm::handler)&, typename std::remove_pointer_t<decltype(Arm::source)>::select_item&&>;

template <class Arm>
using arm_result = typename awaited<arm_raw_result<Arm>>::type;

template <class R, class Arm>
asio::awaitable<R> run_handler(Arm& arm, typename std::remove_pointer_t<decltype(Arm::source)>::select_item item) {
  using Raw = arm_raw_result<Arm>;
  if constexpr (awaited<Raw>::is_awaitable) {
    if constexpr (std::is_void_v<R>) {
      co_await std::invoke(arm.handler, std::move(item));
    } else {
      co_return co_await std::invoke(arm.handler, std::move(item));
    }
  } else if constexpr (std::is_void_v<R>) {
    std::invoke(arm.handler, std::move(item));
  } else {
    co_return std::invoke(arm.handler, std::move(item));
  }
}

template <std::size_t I, class R, class Arms, class Picked>
asio::awaitable<R> run_arm(Arms& arms, Picked& picked) {
  return run_handler<R>(std::get<I>(arms), std::move(std::get<I>(picked)));
}

template <class R, class Arms, class Picked, std::size_t... I>
asio::awaitable<R> dispatch(Arms& arms, Picked& picked, std::index_sequence<I...>) {
  using Fn = asio::awaitable<R> (*)(Arms&, Picked&);
  static constexpr Fn table[] = {&run_arm<I, R, Arms, Picked>...};
  return table[picked.index()](arms, picked);
}

template <class... Arms>
asio::awaitable<std::common_type_t<arm_result<Arms>...>> select_named(bool biased, Arms... arms) {
  using R = std::common_type_t<arm_result<Arms>...>;
  SelectMask mask;
  std::size_t i = 0;
  ((arms.enabled ? void() : mask.disable(i), ++i), ...);
  auto picked = co_await select_impl(biased, mask, *arms.source...);
  auto all = std::tie(arms...);
  if constexpr (std::is_void_v<R>) {
    co_await dispatch<R>(all, picked, std::index_sequence_for<Arms...>{});
  } else {
    co_return co_await dispatch<R>(all, picked, std::index_sequence_for<Arms...>{});
  }
}

}  // namespace detail

namespace detail {

// The handler of an on_item arm. Synchronous when both parts are, otherwise one
// awaitable of their common result.
template <class Closed, class H>
struct ItemHandler {
  Closed closed;
  H handler;

  template <class T>
  auto operator()(std::optional<T> item) {
    using ClosedRaw = std::invoke_result_t<Closed&>;
    using ServeRaw = std::invoke_result_t<H&, T&&>;
    using R = std::common_type_t<typename awaited<ClosedRaw>::type, typename awaited<ServeRaw>::type>;
    if constexpr (awaited<ClosedRaw>::is_awaitable || awaited<ServeRaw>::is_awaitable) {
      return run<R, ClosedRaw, ServeRaw>(std::move(item));
    } else {
      if (!item) return R(std::invoke(closed));
      return R(std::invoke(handler, std::move(*item)));
    }
  }

  template <class R, class ClosedRaw, class ServeRaw, class T>
  asio::awaitable<R> run(std::optional<T> item) {
    if (!item) {
      if constexpr (awaited<ClosedRaw>::is_awaitable) {
        co_return co_await std::invoke(closed);
      } else {
        co_return std::invoke(closed);
      }
    }
    if constexpr (awaited<ServeRaw>::is_awaitable) {
      co_return co_await std::invoke(handler, std::move(*item));
    } else {
      co_return std::invoke(handler, std::move(*item));
    }
  }
};

}  // namespace detail

template <SelectSource S, class Closed, class H>
auto on_item(S& source, Closed&& closed, H&& handler) {
  return on(source, detail::ItemHandler<std::decay_t<Closed>, std::decay_t<H>>{std::forward<Closed>(closed),
                                                                              std::forward<H>(handler)});
}

template <SelectSource S, class Closed, class H>
auto on_item_if(bool enabled, S& source, Closed&& closed, H&& handler) {
  return on_if(enabled, source,
               detail::ItemHandler<std::decay_t<Closed>, std::decay_t<H>>{std::forward<Closed>(closed),
                                                                         std::forward<H>(handler)});
}

template <class A>
concept NamedSelectArm = detail::is_select_arm<std::decay_t<A>>::value;

// Picks the first ready source in the order given and runs its handler.
template <NamedSelectArm... Arms>
auto select_biased(Arms... arms) {
  return detail::select_named(true, std::move(arms)...);
}

// Picks a ready source without favouring any and runs its handler.
template <NamedSelectArm... Arms>
auto select_random(Arms... arms) {
  return detail::select_named(false, std::move(arms)...);
}

}  // namespace velmar::runtime
