/*
 * Holds converted scans in one list ordered from least to most recently used, guarded by one
 * mutex. A find that matches moves its entry to the back; an insert first clears out entries of
 * other images, then evicts from the front until the new one fits.
 */
#include "runtime/session/analytical_scan_cache.hpp"

#include <utility>

namespace tessoradb::runtime {

bool same_analytical_content(const AnalyticalContentToken& a, const AnalyticalContentToken& b) {
  if (!a || !b) return false;
  return a == b || *a == *b;
}

std::uint64_t AnalyticalScanCache::entry_bytes(const Entry& entry) noexcept {
  // The image is shared with the branch and every other entry of it, but it
  // is counted per entry: the budget errs on the side of holding less.
  return entry.scan->held_bytes() + entry.key.size() +
         (entry.token ? entry.token->size() * sizeof(Digest) : 0);
}

std::shared_ptr<const AnalyticalCachedScan> AnalyticalScanCache::find(
    const AnalyticalContentToken& token, std::string_view key) {
  if (!token) return nullptr;
  const std::lock_guard lock(mutex_);
  for (auto at = entries_.begin(); at != entries_.end(); ++at) {
    if (at->key != key || !same_analytical_content(at->token, token)) continue;
    // Relinking the node makes it the most recently used without copying it, and the returned
    // shared pointer keeps the scan alive even if the entry is evicted later.
    entries_.splice(entries_.end(), entries_, at);
    ++hits_;
    return entries_.back().scan;
  }
  return nullptr;
}

bool AnalyticalScanCache::insert(AnalyticalContentToken token, std::string key,
                                 std::shared_ptr<const AnalyticalCachedScan> scan) {
  if (!token || !scan) return false;
  Entry entry{std::move(token), std::move(key), std::move(scan), 0};
  // Measured on the built entry, since the parameters have been moved from by now.
  entry.bytes = entry_bytes(entry);
  // Entries leave under the lock and are freed after it.
  std::list<Entry> dropped;
  bool kept = false;
  {
    const std::lock_guard lock(mutex_);
    if (closed_ || entry.bytes > budget_) return false;
    for (auto at = entries_.begin(); at != entries_.end();) {
      // Taken before the splice, after which `at` belongs to `dropped` and could no longer lead
      // through this list.
      const auto next = std::next(at);
      if (!same_analytical_content(at->token, entry.token)) {
        held_ -= at->bytes;
        dropped.splice(dropped.end(), entries_, at);
      } else if (at->key == entry.key) {
        kept = true;
      }
      at = next;
    }
    if (!kept) {
      make_room(entry.bytes, dropped);
      held_ += entry.bytes;
      entries_.push_back(std::move(entry));
      kept = true;
    }
  }
  return kept;
}

void AnalyticalScanCache::make_room(std::uint64_t extra, std::list<Entry>& dropped) {
  // With a budget of 100, entries of 30 and 60 and 20 more wanted, 110 is too much, so the 30 goes
  // and 80 fits. insert has already refused anything above the budget, so its entry fits at the
  // latest once the list is empty.
  while (!entries_.empty() && held_ + extra > budget_) {
    held_ -= entries_.front().bytes;
    dropped.splice(dropped.end(), entries_, entries_.begin());
  }
}

std::uint64_t AnalyticalScanCache::budget_bytes() const {
  const std::lock_guard lock(mutex_);
  return budget_;
}

void AnalyticalScanCache::set_budget_bytes(std::uint64_t budget_bytes) {
  // Declared before the lock and so destroyed after it: evicted scans are freed with the mutex
  // released.
  std::list<Entry> dropped;
  const std::lock_guard lock(mutex_);
  budget_ = budget_bytes;
  make_room(0, dropped);
}

void AnalyticalScanCache::close() {
  std::list<Entry> dropped;
  const std::lock_guard lock(mutex_);
  closed_ = true;
  held_ = 0;
  dropped.swap(entries_);
}

std::size_t AnalyticalScanCache::entry_count() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t AnalyticalScanCache::held_bytes() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

std::uint64_t AnalyticalScanCache::hits() const {
  const std::lock_guard lock(mutex_);
  return hits_;
}

}  // namespace tessoradb::runtime
