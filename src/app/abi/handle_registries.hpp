// The handles the application interface gives the host instead of pointers.
// One process-wide counter feeds every registry, so a handle names at most
// one object of one kind for the life of the process: it starts at 1, never
// reaches 0 or 2^64 - 1, and a number once taken (even by a registration
// that then failed) is never taken again.
//
// A registry maps handles to shared entries under a mutex held for one map
// operation only, never while an entry's lock is waited for: an entry's lock
// may be held for long (a database's close waits under it for a sync hook
// that may look up any handle). A lookup hands out its own reference, so an entry lives
// on while a call uses it after a concurrent release removed it; the call
// then sees `released` under the entry's lock. Registries are made on first
// use and never destroyed; a poisoned registry or entry lock stays poisoned.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "app/abi/abi_errors.hpp"
#include "app/sdk/sdk_errors.hpp"
#include "app/sdk/tessoradb_error.hpp"
#include "runtime/platform/poisonable_mutex.hpp"
#include "runtime/platform/remembered_lookup.hpp"

namespace tessoradb::app::abi {

// What a registry's failures say.
struct HandleKind {
  std::string_view word;              // names the handle in zero, unknown and released failures
  std::string_view exhaustion_word;   // names the handle space once it is exhausted
  std::string_view registry_lock;     // names the map's lock once it is poisoned
  std::string_view live_handle_hint;  // the hint of the zero and unknown failures
};

// What an entry with flags says once its close export has run.
struct ClosedKind {
  std::string_view word;
  std::string_view code;
  std::string_view hint;
};

inline constexpr HandleKind kDatabaseHandles{"database", "database", "database registry",
                                             kLiveHandleHint};
inline constexpr HandleKind kSnapshotHandles{"snapshot", "snapshot", "snapshot registry",
                                             kLiveHandleHint};
inline constexpr HandleKind kRemoteHandles{"remote", "remote", "remote registry", kLiveHandleHint};
inline constexpr HandleKind kConnectionHandles{"connection", "connection", "connection registry",
                                               kLiveHandleHint};
inline constexpr HandleKind kTransactionHandles{"transaction", "transaction",
                                                "transaction registry", kLiveHandleHint};
inline constexpr HandleKind kRowsHandles{"rows", "rows", "rows registry",
                                         "Pass a live rows handle and retry."};
inline constexpr HandleKind kStringListHandles{
    "string-list", "string list", "string-list registry",
    "Use the list only until its owning result is released."};

inline constexpr ClosedKind kRemoteClosed{"remote", "remote_closed", errors::kRemoteClosedHint};
inline constexpr ClosedKind kDatabaseClosed{"database", "database_closed",
                                            errors::kDatabaseClosedHint};
inline constexpr ClosedKind kConnectionClosed{"connection", "connection_closed",
                                              errors::kConnectionClosedHint};
inline constexpr ClosedKind kSnapshotClosed{"snapshot", "snapshot_closed",
                                            errors::kSnapshotClosedHint};

// The next handle, or the exhaustion failure naming `kind`.
Result<std::uint64_t> take_handle(const HandleKind& kind);

namespace testing_hooks {
// The value the next taker would get; lets tests start near exhaustion.
std::uint64_t next_handle() noexcept;
void set_next_handle(std::uint64_t value) noexcept;
}  // namespace testing_hooks

// The open, closed and released flags of an entry that has them.
struct Lifecycle {
  bool closed = false;
  bool released = false;
};

// An entry whose fields (`Fields`, with a `lifecycle` member when the kind
// closes) are reached only under the entry's own lock.
template <class Fields>
class GuardedEntry {
 public:
  // The fields, held for as long as this lives.
  class Access {
   public:
    Fields& operator*() const noexcept { return *fields_; }
    Fields* operator->() const noexcept { return fields_; }

    // Lets the lock go until `ready()` holds after a `change_and_notify`.
    template <class Predicate>
    void wait(Predicate ready) {
      guard_.wait(*changed_, std::move(ready));
    }
    // Wakes every `wait` on the entry, after a change made under the lock.
    void notify_all() const noexcept { changed_->notify_all(); }

   private:
    friend class GuardedEntry;
    Access(runtime::PoisonableMutex::Guard guard, Fields& fields,
           std::condition_variable& changed)
        : guard_(std::move(guard)), fields_(&fields), changed_(&changed) {}
    runtime::PoisonableMutex::Guard guard_;
    Fields* fields_;
    std::condition_variable* changed_;
  };

  template <class... Args>
  explicit GuardedEntry(Args&&... args) : fields_{std::forward<Args>(args)...} {}

  // Waits for the lock; a lock a contained failure left poisoned is refused
  // as `word`'s poisoned lock.
  Result<Access> lock(std::string_view word) {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::unexpected(lock_poisoned(word));
    return Access(std::move(guard), fields_, changed_);
  }

  // `change(fields)` under the lock, poisoned or not, then wakes every
  // `Access::wait`: for bookkeeping that must happen whatever an earlier
  // failure left.
  template <class Change>
  void change_and_notify(Change&& change) noexcept {
    {
      auto guard = mutex_.lock();
      std::forward<Change>(change)(fields_);
    }
    changed_.notify_all();
  }

  // Whether a contained failure left the lock poisoned; without the lock.
  bool poisoned() const noexcept { return mutex_.is_poisoned(); }

  // The fields without the lock, for a member set when the entry is made
  // and never written again; each caller names the member it reads.
  const Fields& constant_fields() const noexcept { return fields_; }

 private:
  runtime::PoisonableMutex mutex_;
  std::condition_variable changed_;
  Fields fields_;
};

// The state check of an export about to use an entry's object: released
// first, then closed.
Result<void> check_not_released(const Lifecycle& lifecycle, std::string_view word);
Result<void> check_open(const Lifecycle& lifecycle, const ClosedKind& kind);

// Counter bookkeeping: the given failure instead of wrapping.
Result<void> count_up(std::uint64_t& counter, TessoraDBError (*overflow)());
Result<void> count_down(std::uint64_t& counter, TessoraDBError (*underflow)());

// One registry: handles to shared entries of one kind.
template <class Entry>
class HandleRegistry {
 public:
  explicit HandleRegistry(const HandleKind& kind) : kind_(kind) {}
  HandleRegistry(const HandleRegistry&) = delete;
  HandleRegistry& operator=(const HandleRegistry&) = delete;

  const HandleKind& kind() const noexcept { return kind_; }

  // Takes a handle, then stores the entry under it. On failure the entry is
  // dropped here and the handle is never used.
  Result<std::uint64_t> insert(std::shared_ptr<Entry> entry) {
    auto handle = take_handle(kind_);
    if (!handle) return std::unexpected(std::move(handle.error()));
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::unexpected(lock_poisoned(kind_.registry_lock));
    auto [position, inserted] = entries_.try_emplace(*handle, std::move(entry));
    if (!inserted) return std::unexpected(handle_collision(kind_.word));
    return *handle;
  }

  // Handle 0 is refused; otherwise as `find`.
  Result<std::shared_ptr<Entry>> lookup(std::uint64_t handle) const {
    if (handle == 0) return std::unexpected(handle_zero(kind_.word, kind_.live_handle_hint));
    return find(handle);
  }

  // This thread's memory of its last lookup (see remembered_lookup.hpp).
  using Remembered = runtime::platform::RememberedLookup<Entry>;

  // As `lookup`, reusing `remembered` (this thread's own) when it still holds.
  Result<std::shared_ptr<Entry>> lookup_remembered(std::uint64_t handle,
                                                   Remembered& remembered) const {
    return remembered.find(handle, removals_, mutex_.is_poisoned(),
                           [this](std::uint64_t key) { return lookup(key); });
  }

  // A new reference to the entry; the registry lock is given back before the
  // caller locks the entry.
  Result<std::shared_ptr<Entry>> find(std::uint64_t handle) const {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::unexpected(lock_poisoned(kind_.registry_lock));
    auto position = entries_.find(handle);
    if (position == entries_.end()) {
      return std::unexpected(handle_unknown(kind_.word, kind_.live_handle_hint));
    }
    return position->second;
  }

  // Removes the handle's entry and hands back the registry's reference.
  Result<std::shared_ptr<Entry>> remove(std::uint64_t handle) {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::unexpected(lock_poisoned(kind_.registry_lock));
    auto node = entries_.extract(handle);
    if (node.empty()) return std::unexpected(handle_unknown(kind_.word, kind_.live_handle_hint));
    removals_.fetch_add(1, std::memory_order_acq_rel);
    return std::move(node.mapped());
  }

  // The release of an entry: handle 0 refused; `decide(entry)` (which locks
  // the entry, checks it may go and marks it released), outside the
  // registry lock, then, when it succeeds, the removal of the handle. Of two
  // releases racing past their decisions, the one that removes the handle
  // succeeds and the other is refused as unknown. The entry's last
  // reference, if the registry's was that, goes after the registry lock.
  template <class Decide>
  Result<void> release(std::uint64_t handle, Decide&& decide) {
    auto entry = lookup(handle);
    if (!entry) return std::unexpected(std::move(entry.error()));
    Result<void> decided = std::forward<Decide>(decide)(**entry);
    if (!decided) return decided;
    auto guard = mutex_.lock();
    if (guard.poisoned()) return std::unexpected(lock_poisoned(kind_.registry_lock));
    auto position = entries_.find(handle);
    if (position == entries_.end() || position->second != *entry) {
      return std::unexpected(handle_unknown(kind_.word, kind_.live_handle_hint));
    }
    entries_.erase(position);
    removals_.fetch_add(1, std::memory_order_acq_rel);
    return {};
  }

 private:
  const HandleKind& kind_;
  mutable runtime::PoisonableMutex mutex_;
  // Entries removed so far; what `lookup_remembered` trusts its memory by.
  std::atomic<std::uint64_t> removals_{0};
  std::map<std::uint64_t, std::shared_ptr<Entry>> entries_;
};

}  // namespace tessoradb::app::abi
