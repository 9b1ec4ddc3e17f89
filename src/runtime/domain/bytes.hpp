// Owned bytes: stored values, objects, pages and encoded records.
#pragma once

#include <cstdint>
#include <vector>

namespace tessoradb::runtime {

using Bytes = std::vector<std::uint8_t>;

}  // namespace tessoradb::runtime
