// What one thread remembers of its last lookup in a handle registry. A host
// thread works on one handle call after call (the statements of one
// transaction), so the same entry is handed back without the registry's
// lock while the registry has removed nothing since: handles are never
// reused, so an insert cannot make the memory stale. A removal racing with
// the reuse orders the reuse before it, as a locked lookup that took the
// lock first would be; what an entry's users trust is the entry's own state,
// checked under its own lock, in either case. Each registry counts its
// removals in an atomic it bumps after every removal.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace tessoradb::runtime::platform {

template <class Entry>
class RememberedLookup {
 public:
  // `lookup(key)` is the registry's locked lookup; `poisoned` whether its
  // lock is poisoned (a poisoned registry answers only through `lookup`).
  template <class Lookup>
  auto find(std::uint64_t key, const std::atomic<std::uint64_t>& removals, bool poisoned,
            Lookup&& lookup) -> std::invoke_result_t<Lookup&, std::uint64_t> {
    if (key != 0 && key_ == key && !poisoned &&
        removals.load(std::memory_order_acquire) == removals_) {
      if (std::shared_ptr<Entry> entry = entry_.lock()) return entry;
    }
    const std::uint64_t seen = removals.load(std::memory_order_acquire);
    auto found = lookup(key);
    if (found) {
      key_ = key;
      removals_ = seen;
      entry_ = *found;
    } else {
      // A released entry's block is not kept waiting for the next lookup.
      *this = RememberedLookup{};
    }
    return found;
  }

  // Whether nothing is remembered, not even the block of an entry gone since.
  bool remembers_nothing() const noexcept {
    const std::weak_ptr<Entry> none;
    return key_ == 0 && !entry_.owner_before(none) && !none.owner_before(entry_);
  }

 private:
  std::uint64_t key_ = 0;
  std::uint64_t removals_ = 0;
  std::weak_ptr<Entry> entry_;
};

}  // namespace tessoradb::runtime::platform
