#pragma once
// The run contract shared by every run type of the engine.
//
// A run stands for `len()` consecutive items (Times, sequence numbers, characters):
//   uint64_t len() const             -- at least 1 for a stored run;
//   T truncate(uint64_t at)          -- 0 < at < len(): keeps the first `at` items and
//                                       returns the rest (the rest's key moves up by `at`);
//   bool can_append(const T&) const  -- whether the next run continues this one;
//   void append(const T&)            -- joins a run that `can_append` accepted.
// A run kept in an `RleVec` also has `uint64_t key() const`: the first item it covers, so
// it covers key()..key()+len().

#include <concepts>
#include <cstdint>

namespace sorvane {

template <typename T>
concept RunOps = requires(T& run, const T& other, uint64_t at) {
  { other.len() } -> std::convertible_to<uint64_t>;
  { other.can_append(other) } -> std::convertible_to<bool>;
  run.append(other);
};

template <typename T>
concept SplitRun = RunOps<T> && requires(T& run, uint64_t at) {
  { run.truncate(at) } -> std::same_as<T>;
};

template <typename T>
concept KeyedRun = RunOps<T> && requires(const T& run) {
  { run.key() } -> std::convertible_to<uint64_t>;
};

template <typename T>
uint64_t run_end(const T& run) {
  return run.key() + run.len();
}

}  // namespace sorvane
