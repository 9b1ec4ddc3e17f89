/*
 * Names the bucket cells and decides whether a swap's expectation holds.
 */
#include "runtime/storage/bucket_storage.hpp"

#include <algorithm>

namespace tessoradb::runtime {

std::string_view bucket_cell_name(BucketCell cell) noexcept {
  return cell == BucketCell::Head ? "head" : "floor";
}

bool cell_matches(const CellExpectation& expected, const std::optional<Bytes>& current) noexcept {
  if (!expected || !current) return !expected && !current;
  // Both are present here; the four-iterator form also compares lengths, so a prefix never
  // matches.
  return std::equal(expected->begin(), expected->end(), current->begin(), current->end());
}

}  // namespace tessoradb::runtime
