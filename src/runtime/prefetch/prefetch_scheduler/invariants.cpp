/*
 * Debug-build check that the scheduler's containers still describe one consistent state; with
 * NDEBUG defined the body is empty. It walks the requests first, then the page maps, and compares
 * both with the stored counters and the bound generation.
 */
#include <cassert>
#include <map>
#include <set>

#include "runtime/domain/page_size.hpp"
#include "runtime/prefetch/prefetch_scheduler.hpp"

namespace tessoradb::runtime {

void PrefetchScheduler::assert_invariants() const {
#ifndef NDEBUG
  assert(policy_ != nullptr);
  assert(limit_ >= 1 && limit_ <= concurrency_);
  std::uint64_t dispatched = 0;
  std::size_t queued = 0;
  for (const auto& [token, request] : requests_) {
    assert(request.token == token && token < next_token_);
    // A smaller value is more urgent, so promotion may only move queued_priority below the
    // priority the request was created with.
    assert(request.queued_priority <= request.priority);
    if (request.dispatched) {
      ++dispatched;
      continue;
    }
    ++queued;
    assert(queue_.contains(QueueEntry{request.queued_priority, token, token}));
    assert(generation_ && request.generation == generation_->id);
    assert(!request.demanded || request.queued_priority == FetchPriority::Demand);
  }
  assert(dispatched == active_);
  // Each undispatched request was found in queue_ above, so equal sizes also prove that the queue
  // holds no stray entry.
  assert(queued == queue_.size());
  if (!generation_) {
    assert(pending_map_.empty() && ready_.empty() && queue_.empty());
    assert(ready_digests_.empty() && ready_not_resident_ == 0);
    return;
  }
  std::set<std::uint64_t> pages;
  for (const auto& [index, token] : pending_map_) {
    auto request = requests_.find(token);
    assert(request != requests_.end() && request->second.piece.index == index);
    assert(request->second.generation == generation_->id);
    pages.insert(index);
  }
  for (const auto& [index, ready] : ready_) {
    assert(ready.bytes.size() == kPageBytes);
    assert(ready.piece.index == index && ready.piece.revision == generation_->revision);
    pages.insert(index);
  }
  // A page stays pending exactly as long as a request or ready bytes hold it, which is the rule
  // release_page() keeps.
  assert(pages == generation_->pending);
  assert(pages.size() <= pending_limit());
  std::map<Digest, std::uint64_t> holders;
  for (const auto& [index, ready] : ready_) ++holders[ready.piece.digest];
  assert(holders == ready_digests_);
  assert(covered_unique_pages() == recount_covered_unique_pages());
#endif
}

}  // namespace tessoradb::runtime
