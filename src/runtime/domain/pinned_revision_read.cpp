/*
 * Validates the hot pieces before a pinned revision can exist. The overload taking plain vectors
 * moves them into shared ones and leaves the checks to the other, so the rules stand in one place.
 */
#include "runtime/domain/pinned_revision_read.hpp"

#include <algorithm>
#include <functional>

namespace tessoradb::runtime {

Validated<PinnedRevisionRead> PinnedRevisionRead::create(Digest revision,
                                                         std::vector<Digest> piece_digests,
                                                         std::vector<std::uint64_t> hot_pieces) {
  return create(std::move(revision),
                std::make_shared<const std::vector<Digest>>(std::move(piece_digests)),
                std::make_shared<const std::vector<std::uint64_t>>(std::move(hot_pieces)));
}

Validated<PinnedRevisionRead> PinnedRevisionRead::create(
    Digest revision, std::shared_ptr<const std::vector<Digest>> piece_digests,
    std::shared_ptr<const std::vector<std::uint64_t>> hot_pieces) {
  const auto& hot = *hot_pieces;
  // `greater_equal` finds the first neighbours that do not rise, so 1, 4, 4 is refused at 4 >= 4.
  // An empty list passes, and the size test below guards its `back()`.
  const bool ascending = std::ranges::adjacent_find(hot, std::greater_equal<>()) == hot.end();
  // Ascending, so the last index is the largest.
  if (!ascending || (!hot.empty() && hot.back() >= piece_digests->size())) {
    return std::unexpected(
        ValidationError{"hot_pieces", "hot-piece indexes must be sorted, unique, and in range"});
  }
  return PinnedRevisionRead(std::move(revision), std::move(piece_digests), std::move(hot_pieces));
}

}  // namespace tessoradb::runtime
