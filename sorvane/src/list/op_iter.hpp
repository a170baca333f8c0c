#pragma once
// OpIter: the operations of a Time range of a log, run by run, each clipped to the range
// (Time, loc and content cut to match). The log must not change while one is in use.

#include <cstddef>
#include <optional>
#include <string_view>

#include "list/internal_op.hpp"
#include "list/types.hpp"

namespace sorvane {

class OpLog;

// A clipped run with its text (none when the log does not know it).
struct OpWithContent {
  KeyedOpRun run;
  std::optional<std::string_view> content;
};

class OpIter {
 public:
  OpIter(const OpLog& log, Time start, Time end);

  std::optional<KeyedOpRun> next_run();
  std::optional<OpWithContent> next_with_content();
  // The same as next_with_content, for generic iterator adapters.
  std::optional<OpWithContent> next() { return next_with_content(); }

 private:
  const OpLog* log_;
  size_t idx_;
  Time pos_;
  Time end_;
};

}  // namespace sorvane
