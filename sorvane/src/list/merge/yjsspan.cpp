/*
 * Keeps an item's state as one counter that goes from NOT_INSERTED to INSERTED and then up by one
 * per delete, each step being checked before the value changes.
 */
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
  // Only a value above INSERTED holds a delete to take back.
  if (value <= INSERTED) internal_error("Invalid undelete target");
  --value;
}

void YjsSpanState::uninsert() {
  if (value != INSERTED) internal_error("Invalid insert target - item not inserted");
  value = NOT_INSERTED;
}

std::string YjsSpanState::debug() const { return "YjsSpanState(" + std::to_string(value) + ")"; }

}  // namespace sorvane
