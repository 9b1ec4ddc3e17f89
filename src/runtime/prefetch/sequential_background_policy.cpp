/*
 * Builds a background wave in two passes over the same cache view: hinted pages first, then pages
 * from a persistent cursor. Both passes share one eligibility test, and the wave ends once the
 * limit is reached.
 */
#include "runtime/prefetch/sequential_background_policy.hpp"

#include <algorithm>
#include <set>

namespace tessoradb::runtime {

Result<std::vector<std::uint64_t>> SequentialBackgroundFetchPolicy::propose(
    const CacheView& view, std::uint64_t limit) {
  const std::uint64_t pages = view.page_count();
  std::vector<std::uint64_t> proposal;
  if (limit == 0 || pages == 0) return proposal;
  proposal.reserve(std::min(pages, limit));
  std::set<std::uint64_t> taken;
  const auto eligible = [&](std::uint64_t index) {
    return !view.is_resident(index) && !view.is_pending(index) && !taken.contains(index);
  };

  for (std::uint64_t hint : view.hints()) {
    if (proposal.size() >= limit) return proposal;
    if (hint >= pages || !eligible(hint)) continue;
    taken.insert(hint);
    proposal.push_back(hint);
  }

  // With 10 pages, cursor 8, limit 3 and nothing skipped, this takes 8, 9 and 0 and leaves the
  // cursor at 1.
  for (std::uint64_t examined = 0; examined < pages && proposal.size() < limit; ++examined) {
    const std::uint64_t position = cursor_ % pages;
    cursor_ = position + 1;
    // Each position is examined once per proposal, so only hints can repeat.
    if (!eligible(position)) continue;
    proposal.push_back(position);
  }
  return proposal;
}

}  // namespace tessoradb::runtime
