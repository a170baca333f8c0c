// The result of a fallible operation: a value of T, or an error of E. The template is the
// engine's; the core names it here with its own error types.
#pragma once

// Angle brackets: the engine's header of the same name, not this one.
#include <result.hpp>

namespace velmar {

template <class T, class E>
using Result = sorvane::Result<T, E>;
using sorvane::Err;

}  // namespace velmar
