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
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <tuple>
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

template <class... S>
asio::awaitable<detail::SelectResult<S...>> select_biased(S&... sources) {
  return detail::select_impl(true, SelectMask{}, sources...);
}

template <class... S>
asio::awaitable<detail::SelectResult<S...>> select_biased(SelectMask mask, S&... sources) {
  return detail::select_impl(true, mask, sources...);
}

template <class... S>
asio::awaitable<detail::SelectResult<S...>> select_random(S&... sources) {
  return detail::select_impl(false, SelectMask{}, sources...);
}

template <class... S>
asio::awaitable<detail::SelectResult<S...>> select_random(SelectMask mask, S&... sources) {
  return detail::select_impl(false, mask, sources...);
}

}  // namespace velmar::runtime
