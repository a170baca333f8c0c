#include "list/merge/yjsspan.hpp"

namespace sorvane {

void YjsSpanState::delete_once() {
  if (value == NOT_INSERTED) internal_error("Cannot deleted NIY item");
  if (value == UINT32_MAX) internal_error("Double delete overflow detected. Refusing to merge.");
  ++value;
}

void YjsSpanState::reinsert() {
  if (value != NOT_INSERTED) internal_error("Invalid insert target - item already marked as inserted");
  value = INSERTED;
}

void YjsSpanState::undelete() {
  if (value <= INSERTED) internal_error("Invalid undelete target");
  --value;
}

void YjsSpanState::uninsert() {
  if (value != INSERTED) internal_error("Invalid insert target - item not inserted");
  value = NOT_INSERTED;
}

std::string YjsSpanState::debug() const { return "YjsSpanState(" + std::to_string(value) + ")"; }

YjsSpan YjsSpan::truncate(uint64_t at) {
  YjsSpan rest = *this;
  rest.ids.start = ids.start + at;
  rest.origin_left = rest.ids.start - 1;
  ids.end = rest.ids.start;
  return rest;
}

bool YjsSpan::can_append(const YjsSpan& next) const {
  return next.ids.start == ids.end && next.origin_left == next.ids.start - 1 &&
         next.origin_right == origin_right && next.state == state && next.was_deleted == was_deleted;
}

void YjsSpan::add_metrics(RunMetrics& m) const {
  if (state.value == YjsSpanState::INSERTED) m.cur += len();
  if (!was_deleted) m.never_deleted += len();
}

void YjsSpan::sub_metrics(RunMetrics& m) const {
  if (state.value == YjsSpanState::INSERTED) m.cur -= len();
  if (!was_deleted) m.never_deleted -= len();
}

}  // namespace sorvane
