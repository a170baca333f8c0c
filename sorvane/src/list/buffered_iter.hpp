#pragma once
// BufferedIter: an iterator with a one-item push-back slot, for readers that take an item,
// use part of it and hand the rest back. `next` yields the pushed-back item first.
// Pushing back while the slot is full is an engine bug.
//
// Inner: any type with `std::optional<Item> next()`.

#include <optional>
#include <utility>

#include "list/types.hpp"

namespace sorvane {

template <typename Inner, typename Item>
class BufferedIter {
 public:
  explicit BufferedIter(Inner inner) : inner_(std::move(inner)) {}

  std::optional<Item> next() {
    if (buffer_) {
      std::optional<Item> item = std::move(buffer_);
      buffer_.reset();
      return item;
    }
    return inner_.next();
  }

  void push_back(Item item) {
    SORVANE_CHECK(!buffer_.has_value(), "assertion failed: self.buffer.is_none()");
    buffer_ = std::move(item);
  }

 private:
  Inner inner_;
  std::optional<Item> buffer_;
};

}  // namespace sorvane
