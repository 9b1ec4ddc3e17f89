/*
 * Pairs a recency list with a map from digest to page, both changed under one mutex, so each map
 * entry always has exactly one list node.
 */
#include "runtime/capture/view_page_cache.hpp"

#include <utility>

namespace tessoradb::runtime {

std::shared_ptr<const Bytes> ViewPageCache::find(const Digest& digest) {
  const std::lock_guard lock(lock_);
  auto found = entries_.find(digest);
  if (found == entries_.end()) return nullptr;
  // Splicing moves the node without invalidating iterators, so the stored place stays correct.
  order_.splice(order_.begin(), order_, found->second.place);
  return found->second.page;
}

void ViewPageCache::keep(const Digest& digest, std::shared_ptr<const Bytes> page) {
  if (capacity_ == 0 || !page) return;
  // The page dropped past the bound is freed after the lock is let go.
  std::shared_ptr<const Bytes> dropped;
  const std::lock_guard lock(lock_);
  if (entries_.contains(digest)) return;
  order_.push_front(digest);
  entries_.emplace(digest, Entry{std::move(page), order_.begin()});
  // Each call adds at most one entry, so dropping one is enough to restore the bound.
  if (entries_.size() > capacity_) {
    auto oldest = entries_.find(order_.back());
    dropped = std::move(oldest->second.page);
    entries_.erase(oldest);
    order_.pop_back();
  }
}

std::size_t ViewPageCache::size() const {
  const std::lock_guard lock(lock_);
  return entries_.size();
}

}  // namespace tessoradb::runtime
