/*
 * Walks a log's operation runs by index, copying each run and trimming the copy and its text to
 * the requested Times, so the log's own rows stay whole.
 */
#include "list/op_iter.hpp"

#include "list/oplog.hpp"
#include "rope/utf8.hpp"

namespace sorvane {

OpIter::OpIter(const OpLog& log, Time start, Time end) : log_(&log), idx_(0), pos_(start), end_(end) {
  idx_ = start < end ? log.op_runs.find_known(start).index : log.op_runs.size();
}

std::optional<OpWithContent> OpIter::next_with_content() {
  if (pos_ >= end_ || idx_ >= log_->op_runs.size()) return std::nullopt;
  KeyedOpRun r = log_->op_runs[idx_];
  std::optional<std::string_view> text = log_->op_content(r.op);
  std::string_view t = text.value_or(std::string_view{});

  if (pos_ > r.time) {
    uint64_t off = pos_ - r.time;
    // The byte cut is measured before truncate, because afterwards r no longer covers the skipped
    // characters.
    size_t cut = r.op.content_pos ? r.op.text_offset(off, t) : 0;
    r = r.truncate(off, t);
    t = t.substr(cut);
  }
  if (r.len() > end_ - pos_) {
    uint64_t keep = end_ - pos_;
    size_t cut = r.op.content_pos ? r.op.text_offset(keep, t) : 0;
    r.truncate(keep, t);
    t = t.substr(0, cut);
  } else {
    // A run clipped at its end leaves idx_ alone, since pos_ then reaches end_ and the next call
    // stops.
    ++idx_;
  }
  pos_ = r.time + r.len();

  OpWithContent out{r, std::nullopt};
  if (r.op.content_pos) out.content = t;
  return out;
}

std::optional<KeyedOpRun> OpIter::next_run() {
  auto r = next_with_content();
  if (!r) return std::nullopt;
  return r->run;
}

}  // namespace sorvane
