// Pacing for a debug check that walks everything it guards and runs after
// every change: a walk each time made long runs of changes quadratic in
// debug builds. Each call pays a share instead, and the walk runs once the
// calls since the last one have paid for its length, so the checks cost a
// bounded amount per change and still hold at every walk. The first call
// always walks.
#pragma once

#include <cstdint>
#include <limits>

namespace tessoradb::runtime {

class PacedWalk {
 public:
  // Whether this call walks `length` entries.
  bool due(std::uint64_t length) noexcept {
    if (credit_ < length) {
      credit_ += kShare;
      return false;
    }
    credit_ = kShare;
    return true;
  }

 private:
  static constexpr std::uint64_t kShare = 256;
  std::uint64_t credit_ = std::numeric_limits<std::uint64_t>::max();
};

}  // namespace tessoradb::runtime
