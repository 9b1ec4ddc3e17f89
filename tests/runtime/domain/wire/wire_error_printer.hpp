// Lets GoogleTest print a `WireError` by its debug form in failure messages.
#pragma once

#include <ostream>

#include "runtime/domain/wire/wire_error.hpp"

namespace tessoradb::runtime {

inline void PrintTo(const WireError& error, std::ostream* out) {
  *out << error.debug_string();
}

}  // namespace tessoradb::runtime
