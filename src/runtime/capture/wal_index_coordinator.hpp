// The WAL index of one session, kept in process memory instead of a "-shm"
// file: the regions SQLite maps and the eight lock slots it contends for.
// Every connection of the session maps the same regions and takes the same
// locks, each from its own connection-owner thread; the WAL VFS forwards its
// shared-memory methods here.
//
// The mutex guards the bookkeeping only. The bytes of the regions are read
// and written by SQLite directly, ordered by these locks and its barriers, as
// with a shared-memory file. A region is one allocation that never moves or
// resizes while it exists, so an address handed out stays valid until the
// last attached file lets go.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <type_traits>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/platform/poisonable_mutex.hpp"

namespace tessoradb::runtime {

// The main database file as the WAL VFS sees it (the address of its open
// file), stable and unique while SQLite keeps the file open.
using WalIndexFile = const void*;

// SQLite's SQLITE_SHM_NLOCK.
inline constexpr std::size_t kWalIndexLockSlots = 8;
// SQLite's slots: the writer's, the checkpointer's, recovery's, then one per
// reader mark. A reader holding the first mark's slot reads the database
// file alone; the others read through the log.
inline constexpr std::size_t kWalWriteLockSlot = 0;
inline constexpr std::size_t kWalFirstReadLockSlot = 3;

// On whose behalf SQLite asks for a lock.
enum class ShmLockRole : std::uint8_t {
  // The host's statements and checkpoints, and the library's in line with
  // them.
  Host = 0,
  // The checkpoint the library queues by itself after a statement. Nobody
  // asked for it, so nobody may fail because of it: the host's requests for
  // an exclusive lock it holds wait until it lets go, and it never restarts
  // the log under a reader.
  BackgroundCheckpoint = 1,
};

struct ShmLock {
  WalIndexFile exclusive = nullptr;  // none when null
  // The exclusive holder took it for a background checkpoint.
  bool background = false;
  std::set<WalIndexFile> shared;
};

struct ShmRegion {
  std::unique_ptr<std::byte[]> bytes;
  std::size_t size = 0;
};

// Invariants: all regions have one size; regions are discarded only while
// `attached` is empty; every file holding a lock or a region address is in
// `attached`; a slot is `background` only while it has an exclusive holder.
// `releases` counts the changes that can let a waiting request through;
// `waiting` is the number of requests waiting for a background checkpoint.
// `write_waiters` are the files sleeping in `wait_for_write_slot`, in order
// of arrival, each once; `write_turn`, when set, is the waiter the writer's
// slot was last freed for, which it keeps from every other file until it
// takes the slot, leaves or `write_turn_until` passes.
struct WalIndexState {
  std::array<ShmLock, kWalIndexLockSlots> locks;
  std::vector<ShmRegion> regions;
  std::set<WalIndexFile> attached;
  std::uint64_t releases = 0;
  std::size_t waiting = 0;
  std::deque<WalIndexFile> write_waiters;
  WalIndexFile write_turn = nullptr;
  std::chrono::steady_clock::time_point write_turn_until;
};

// How a lock request ends when it is well formed enough to be considered.
enum class ShmLockReply : std::uint8_t {
  Granted = 0,
  // Another file holds a conflicting lock; nothing changed. Waiting and
  // retrying are SQLite's business.
  Busy = 1,
  // A negative offset or an empty range: SQLite gets an I/O error and
  // nothing is recorded.
  Refused = 2,
};

class WalIndexCoordinator {
 public:
  WalIndexCoordinator() = default;
  WalIndexCoordinator(const WalIndexCoordinator&) = delete;
  WalIndexCoordinator& operator=(const WalIndexCoordinator&) = delete;

  // Eight free slots, no regions, nothing attached. Shared by the session and
  // every WAL VFS registration of it.
  static std::shared_ptr<WalIndexCoordinator> create();

  // The address of region `region`, creating it (and every region before it,
  // zero-filled) when `extend` is set. Null when the region does not exist
  // and `extend` is not set; the file is then not attached. Fails with
  // contract_violation for a negative region or non-positive size, for a
  // size differing from the existing regions', and with internal_failure once
  // poisoned.
  Result<std::byte*> map(WalIndexFile file, std::int64_t region, std::int64_t size, bool extend);

  // All-or-nothing lock or unlock of slots offset .. offset + n - 1 with
  // SQLite's xShmLock flags. Busy when another file holds a conflicting
  // lock; a sole shared holder upgrades in place. Unlocking what the file
  // does not hold is granted and changes nothing. Fails with
  // contract_violation for a range past the eight slots or flags other than
  // the four lock/unlock x shared/exclusive combinations, and with
  // internal_failure once poisoned.
  //
  // A host's exclusive request whose only conflicts are a background
  // checkpoint's exclusive locks waits until they are released (the
  // checkpoint never waits for anything of the host's, so the wait is
  // bounded by its own work) instead of answering Busy. A background
  // checkpoint's request to restart the log (exclusive on every reader slot
  // but the first) is Busy while another file reads the database file alone:
  // a restart without a commit would leave that reader's snapshot unusable
  // for a write.
  Result<ShmLockReply> lock(WalIndexFile file, std::int64_t offset, std::int64_t n, int flags,
                            ShmLockRole role = ShmLockRole::Host);

  // What a writer does in place of sleeping after its request for the
  // writer's slot was Busy (SQLite's busy handler sleeps through the VFS):
  // waits until the slot is free for `file` or `longest` has passed, never
  // longer. The connections of a session would otherwise sleep in SQLite's
  // backoff, whose steps grow to 100 ms, long after the holder committed.
  // When the slot is freed while files wait here, the first of them gets
  // the turn: every other request for the slot is Busy until it takes the
  // slot (or a short grace passes), so a writer that waited is not overtaken
  // by one that never did, and SQLite's count of sleeps, which it compares
  // with the busy timeout, grows only while the slot is really held. Fails
  // only once poisoned.
  Result<void> wait_for_write_slot(WalIndexFile file, std::chrono::microseconds longest);

  // Detaches the file and frees every lock it held; the regions go with the
  // last attached file. Fails only once poisoned.
  Result<void> unmap(WalIndexFile file);

  // Discards the regions if no file is attached. Fails only once poisoned.
  Result<void> clear_if_detached();

  // Whether any region exists (the WAL VFS answers xAccess on "-shm" by it).
  Result<bool> has_regions();

  // Locks the state and runs `action` on it. A failure that escapes `action`
  // poisons the coordinator for the rest of the session.
  template <class Action>
  Result<std::invoke_result_t<Action, WalIndexState&>> with_state(Action&& action) {
    auto guard = mutex_.lock();
    if (guard.poisoned()) {
      guard.unlock();
      return poisoned();
    }
    if constexpr (std::is_void_v<std::invoke_result_t<Action, WalIndexState&>>) {
      action(state_);
      return {};
    } else {
      return action(state_);
    }
  }

 private:
  static std::unexpected<TessoraDbRuntimeError> poisoned();

  PoisonableMutex mutex_;
  // Signalled whenever `state_.releases` grows.
  std::condition_variable released_;
  WalIndexState state_;
};

}  // namespace tessoradb::runtime
