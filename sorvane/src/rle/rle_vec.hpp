#pragma once
// RleVec: a vector of runs kept sorted by key, each run covering key..key+len, no two
// runs overlapping. Runs pushed at the end join the last run when it `can_append` them,
// so a burst of continuing runs is stored as one. Lookups by key are binary searches.
//
// Pointers returned by lookups stay valid until the vector next changes. Lookups that
// require a present key (`find_known`, the start of `iter_range`) and `insert` of a key
// already held are engine invariants: they end in `internal_error`.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "list/types.hpp"
#include "rle/run.hpp"

namespace sorvane {

template <KeyedRun T>
class RleVec {
 public:
  // Result of `find_index`: the run holding the key, or where such a run would go.
  struct Index {
    bool found = false;
    size_t index = 0;
  };
  // A run holding a key, with the key's offset in it.
  struct Hit {
    const T* run = nullptr;
    size_t index = 0;
    uint64_t offset = 0;
  };
  // Result of `find_sparse`: a run holding the key (run, index, offset), or the gap
  // around it: gap.start is the previous run's end (0 if none), gap.end the next run's
  // key (all ones if none), offset = key - gap.start and index where a run would go.
  struct Sparse {
    const T* run = nullptr;
    size_t index = 0;
    uint64_t offset = 0;
    Span gap{};
    bool found() const { return run != nullptr; }
  };

  RleVec() = default;

  size_t size() const { return runs_.size(); }
  bool empty() const { return runs_.empty(); }
  const T& operator[](size_t i) const { return runs_[i]; }
  const T& back() const { return runs_.back(); }
  auto begin() const { return runs_.begin(); }
  auto end() const { return runs_.end(); }
  // One past the last key covered, or 0 when empty.
  uint64_t end_key() const { return runs_.empty() ? 0 : run_end(runs_.back()); }

  // Direct access for code that must cut the vector back (rolling back a failed merge)
  // or update a run in place; it must keep the runs sorted and disjoint.
  std::vector<T>& runs() { return runs_; }
  const std::vector<T>& runs() const { return runs_; }

  // Appends `run` after every run held, joining it to the last one when allowed.
  // Returns whether it joined.
  bool push(const T& run) {
    if (!runs_.empty() && runs_.back().can_append(run)) {
      runs_.back().append(run);
      return true;
    }
    runs_.push_back(run);
    return false;
  }

  Index find_index(uint64_t key) const {
    // First run whose key is above `key`; the one before it is the only candidate.
    auto it = std::upper_bound(runs_.begin(), runs_.end(), key,
                               [](uint64_t k, const T& r) { return k < static_cast<uint64_t>(r.key()); });
    size_t idx = static_cast<size_t>(it - runs_.begin());
    if (idx > 0 && key < run_end(runs_[idx - 1])) return {true, idx - 1};
    return {false, idx};
  }

  std::optional<Hit> find(uint64_t key) const {
    Index i = find_index(key);
    if (!i.found) return std::nullopt;
    const T& r = runs_[i.index];
    return Hit{&r, i.index, key - r.key()};
  }

  Hit find_known(uint64_t key) const {
    std::optional<Hit> h = find(key);
    SORVANE_CHECK(h.has_value(), "assertion failed: run holding key not found");
    return *h;
  }

  Sparse find_sparse(uint64_t key) const {
    Index i = find_index(key);
    if (i.found) {
      const T& r = runs_[i.index];
      return Sparse{&r, i.index, key - r.key(), {}};
    }
    uint64_t gap_start = i.index == 0 ? 0 : run_end(runs_[i.index - 1]);
    uint64_t gap_end = i.index == runs_.size() ? ~uint64_t{0} : runs_[i.index].key();
    return Sparse{nullptr, i.index, key - gap_start, Span{gap_start, gap_end}};
  }

  // Puts `run` at its place by key (filling a gap), joining it to the previous run or
  // else to the next one when the run rules allow.
  void insert(const T& run) {
    Index i = find_index(run.key());
    SORVANE_CHECK(!i.found, "Item already exists");
    size_t idx = i.index;
    SORVANE_CHECK(idx == runs_.size() || run_end(run) <= static_cast<uint64_t>(runs_[idx].key()),
                  "Item already exists");
    if (idx > 0 && runs_[idx - 1].can_append(run)) {
      runs_[idx - 1].append(run);
      return;
    }
    if (idx < runs_.size() && run.can_append(runs_[idx])) {
      T joined = run;
      joined.append(runs_[idx]);
      runs_[idx] = joined;
      return;
    }
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(idx), run);
  }

  // The runs covering start..end, the first and last clipped to it. `start` must lie
  // inside a run; iteration stops early at a gap.
  class RangeIter {
   public:
    std::optional<T> next() {
      if (idx_ >= vec_->runs_.size() || pos_ >= end_) return std::nullopt;
      T r = vec_->runs_[idx_];
      if (static_cast<uint64_t>(r.key()) > pos_) return std::nullopt;
      uint64_t off = pos_ - r.key();
      if (off > 0) r = r.truncate(off);
      if (r.len() > end_ - pos_) r.truncate(end_ - pos_);
      pos_ += r.len();
      ++idx_;
      return r;
    }

   private:
    friend class RleVec;
    RangeIter(const RleVec* v, size_t idx, uint64_t start, uint64_t end)
        : vec_(v), idx_(idx), pos_(start), end_(end) {}
    const RleVec* vec_;
    size_t idx_;
    uint64_t pos_;
    uint64_t end_;
  };

  RangeIter iter_range(uint64_t start, uint64_t end) const requires SplitRun<T> {
    if (start >= end) return RangeIter(this, runs_.size(), start, end);
    return RangeIter(this, find_known(start).index, start, end);
  }

 private:
  std::vector<T> runs_;
};

}  // namespace sorvane
