// Taking the value out of a result in a test.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "api/controller_error.hpp"
#include "api/result.hpp"
#include "ext/errors.hpp"

namespace velmar::testing {

// The value of a result; a failure fails the test and ends the task (run() reports it).
template <class T, class E>
T must(Result<T, E> r, const char* what = "required result") {
  if (!r.ok()) {
    ADD_FAILURE() << what << ": " << display_text(r.error());
    throw std::runtime_error("required result failed");
  }
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

}  // namespace velmar::testing
