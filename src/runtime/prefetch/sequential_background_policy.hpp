// `SequentialBackgroundFetchPolicy`: a background wave takes the hot-page
// hints first, then walks the pages from a cursor that wraps around,
// skipping pages that are resident, pending or already taken. Every examined
// position moves the cursor, so the next wave resumes right after the last
// page looked at, and a full circle of skipped pages leaves it where it was.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/prefetch/selection_policy.hpp"

namespace tessoradb::runtime {

class SequentialBackgroundFetchPolicy final : public BackgroundFetchPolicy {
 public:
  Result<void> observe(const PageObservation&) override { return {}; }
  // At most `limit` pages: hints in their order, then cursor pages in
  // wrap-around order. A proposal that fills up on hints leaves the cursor.
  Result<std::vector<std::uint64_t>> propose(const CacheView& view, std::uint64_t limit) override;
  Result<void> reset() override {
    cursor_ = 0;
    return {};
  }

  // The position after the last page examined; may equal the page count.
  std::uint64_t cursor() const noexcept { return cursor_; }

 private:
  std::uint64_t cursor_ = 0;
};

}  // namespace tessoradb::runtime
