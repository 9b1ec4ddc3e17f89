// `ViewPageCache`: the bytes of main-file pages that the connections of one
// database read recently, by piece digest, for every thread to serve again
// without asking the database owner.
//
// Why it is safe without the owner: a reader takes the digests of the pages
// it reads from the view under the database's state lock, and a digest names
// exactly one page image forever. Whatever a checkpoint or a rebase does to
// the view afterwards, the bytes kept under a digest are still that page's
// bytes; an entry is never changed, only dropped. Only bytes the branch
// served for a digest (which it checks against the name) are kept.
//
// Why it matters: each main-file page a reader asked the owner for was one
// job queued behind, and occupying, the thread a committing connection needs
// for its append. Readers that run back to back read the same pages between
// checkpoints.
//
// Bounded by a page count, least recently used out first. Its mutex is a
// leaf: nothing else is taken under it, and page bytes are copied outside it.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "runtime/domain/bytes.hpp"
#include "runtime/domain/domain.hpp"

namespace tessoradb::runtime {

class ViewPageCache {
 public:
  // 128 pages of 64 KiB: 8 MiB a database at most, more than the pages a
  // small table's aggregate reads, little beside SQLite's own caches.
  static constexpr std::size_t kDefaultPages = 128;

  explicit ViewPageCache(std::size_t capacity = kDefaultPages) : capacity_(capacity) {}
  ViewPageCache(const ViewPageCache&) = delete;
  ViewPageCache& operator=(const ViewPageCache&) = delete;

  // The page kept under `digest`, made the most recently used; null when
  // none is kept.
  std::shared_ptr<const Bytes> find(const Digest& digest);
  // Keeps `page` under `digest` (a page already kept stays as it is),
  // dropping the least recently used past the bound. Nothing with a zero
  // capacity.
  void keep(const Digest& digest, std::shared_ptr<const Bytes> page);
  std::size_t size() const;

 private:
  using Order = std::list<Digest>;
  struct Entry {
    std::shared_ptr<const Bytes> page;
    Order::iterator place;
  };

  const std::size_t capacity_;
  mutable std::mutex lock_;
  // Front: most recently used.
  Order order_;
  std::unordered_map<Digest, Entry> entries_;
};

}  // namespace tessoradb::runtime
