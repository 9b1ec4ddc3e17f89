#include "runtime/capture/wal_index_coordinator.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <span>
#include <utility>

#include "runtime/capture/capture_errors.hpp"

namespace tessoradb::runtime {
namespace {

using Clock = std::chrono::steady_clock;

// How long the slot freed for a waiting writer is kept for it: a bound on
// how long a woken thread may take to be scheduled on a loaded machine, not
// a tuned figure. Past it the slot is anybody's again, so a waiter that
// never comes back (its statement failed otherwise) holds nobody up longer.
constexpr auto kWriteTurnGrace = std::chrono::milliseconds(20);

void expire_write_turn(WalIndexState& state, Clock::time_point now) {
  if (state.write_turn != nullptr && now >= state.write_turn_until) state.write_turn = nullptr;
}

// With the writer's slot free, keeps it for the writer that has waited
// longest. True when the turn went to a waiter.
bool pass_write_turn(WalIndexState& state) {
  if (state.locks[kWalWriteLockSlot].exclusive != nullptr || state.write_waiters.empty()) {
    return false;
  }
  const auto now = Clock::now();
  expire_write_turn(state, now);
  if (state.write_turn != nullptr) return false;
  state.write_turn = state.write_waiters.front();
  state.write_turn_until = now + kWriteTurnGrace;
  return true;
}

// Whether the writer's slot is kept for a waiter other than `file`.
bool write_turn_of_another(WalIndexState& state, WalIndexFile file) {
  if (state.write_turn == nullptr || state.write_turn == file) return false;
  expire_write_turn(state, Clock::now());
  return state.write_turn != nullptr;
}

void release_slot(WalIndexState& state, ShmLock& slot, WalIndexFile file, bool exclusive) {
  if (exclusive) {
    if (slot.exclusive != file) return;
    slot.exclusive = nullptr;
    slot.background = false;
  } else if (slot.shared.erase(file) == 0) {
    return;
  }
  ++state.releases;
}

void release_locks(WalIndexState& state, WalIndexFile file) {
  for (auto& slot : state.locks) {
    release_slot(state, slot, file, false);
    release_slot(state, slot, file, true);
  }
  std::erase(state.write_waiters, file);
  if (state.write_turn == file) state.write_turn = nullptr;
  pass_write_turn(state);
}

// Regions are discarded together and only when no file can still hold one
// of their addresses; the next mapping starts from zero-filled regions and
// SQLite rebuilds the index from the WAL.
void discard_regions_if_detached(WalIndexState& state) {
  if (state.attached.empty()) state.regions.clear();
}

// What a lock request comes to for now.
enum class Decision : std::uint8_t { Granted, Busy, WaitForBackground };

bool held_by_another(const std::set<WalIndexFile>& shared, WalIndexFile file) {
  return std::ranges::any_of(shared, [&](auto holder) { return holder != file; });
}

// SQLite restarts the log from its start while holding every reader slot
// but the first.
bool restarts_log(std::size_t first, std::size_t count, bool exclusive) {
  return exclusive && first == kWalFirstReadLockSlot + 1 &&
         count == kWalIndexLockSlots - kWalFirstReadLockSlot - 1;
}

Decision acquire(WalIndexState& state, WalIndexFile file, std::size_t first, std::size_t count,
                 bool exclusive, ShmLockRole role) {
  const auto slots = std::span(state.locks).subspan(first, count);
  // Examine every slot before changing any, so a busy request leaves no
  // partial lock.
  // A background checkpoint is not kept out by a turn: it never waits, and
  // a Busy writer's slot would make it stop half-way.
  const bool write_slot = exclusive && first == kWalWriteLockSlot;
  if (write_slot && role == ShmLockRole::Host && write_turn_of_another(state, file)) {
    return Decision::Busy;
  }
  bool conflict = false;
  bool only_background = true;
  for (const auto& slot : slots) {
    if (slot.exclusive != nullptr && slot.exclusive != file) {
      conflict = true;
      only_background = only_background && slot.background;
    }
    if (exclusive && held_by_another(slot.shared, file)) {
      conflict = true;
      only_background = false;
    }
  }
  if (conflict) {
    const bool waits = role == ShmLockRole::Host && exclusive && only_background;
    return waits ? Decision::WaitForBackground : Decision::Busy;
  }
  if (role == ShmLockRole::BackgroundCheckpoint && restarts_log(first, count, exclusive) &&
      held_by_another(state.locks[kWalFirstReadLockSlot].shared, file)) {
    return Decision::Busy;
  }
  state.attached.insert(file);
  for (auto& slot : slots) {
    if (exclusive) {
      slot.shared.erase(file);
      slot.exclusive = file;
      slot.background = role == ShmLockRole::BackgroundCheckpoint;
    } else {
      slot.shared.insert(file);
    }
  }
  if (write_slot && state.write_turn == file) state.write_turn = nullptr;
  return Decision::Granted;
}

void release(WalIndexState& state, WalIndexFile file, std::size_t first, std::size_t count,
             bool exclusive) {
  for (auto& slot : std::span(state.locks).subspan(first, count)) {
    release_slot(state, slot, file, exclusive);
  }
  pass_write_turn(state);
}

// Runs `step` under the coordinator's lock. A failure escaping the step
// (an allocation that could not be made) poisons the coordinator; this
// caller sees the same error as every later one.
template <class Step>
auto guarded(WalIndexCoordinator& coordinator, Step&& step)
    -> std::invoke_result_t<Step, WalIndexState&> {
  try {
    auto outcome = coordinator.with_state(std::forward<Step>(step));
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return std::move(*outcome);
  } catch (...) {
    return fail(ErrorKind::InternalFailure, "WAL-index coordinator was poisoned");
  }
}

}  // namespace

std::shared_ptr<WalIndexCoordinator> WalIndexCoordinator::create() {
  return std::make_shared<WalIndexCoordinator>();
}

std::unexpected<TessoraDbRuntimeError> WalIndexCoordinator::poisoned() {
  return fail(ErrorKind::InternalFailure, "WAL-index coordinator was poisoned");
}

Result<std::byte*> WalIndexCoordinator::map(WalIndexFile file, std::int64_t region,
                                            std::int64_t size, bool extend) {
  if (region < 0 || size <= 0) {
    return std::unexpected(capture::invalid_index_region());
  }
  const auto index = static_cast<std::size_t>(region);
  const auto bytes = static_cast<std::size_t>(size);
  return guarded(*this, [&](WalIndexState& state) -> Result<std::byte*> {
    if (index < state.regions.size()) {
      auto& existing = state.regions[index];
      if (existing.size != bytes) {
        return std::unexpected(capture::index_region_resized());
      }
      state.attached.insert(file);
      return existing.bytes.get();
    }
    if (!extend) return nullptr;
    if (!state.regions.empty() && state.regions.front().size != bytes) {
      return std::unexpected(capture::index_regions_inconsistent());
    }
    while (state.regions.size() <= index) {
      state.regions.push_back(ShmRegion{std::make_unique<std::byte[]>(bytes), bytes});
    }
    state.attached.insert(file);
    return state.regions[index].bytes.get();
  });
}

Result<ShmLockReply> WalIndexCoordinator::lock(WalIndexFile file, std::int64_t offset,
                                               std::int64_t n, int flags, ShmLockRole role) {
  if (offset < 0 || n < 1) return ShmLockReply::Refused;
  constexpr int kLockShared = SQLITE_SHM_LOCK | SQLITE_SHM_SHARED;
  constexpr int kLockExclusive = SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE;
  constexpr int kUnlockShared = SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED;
  constexpr int kUnlockExclusive = SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE;
  const bool known_flags = flags == kLockShared || flags == kLockExclusive ||
                           flags == kUnlockShared || flags == kUnlockExclusive;
  if (n > static_cast<std::int64_t>(kWalIndexLockSlots) ||
      offset > static_cast<std::int64_t>(kWalIndexLockSlots) - n || !known_flags) {
    return std::unexpected(capture::invalid_index_lock());
  }
  const auto first = static_cast<std::size_t>(offset);
  const auto count = static_cast<std::size_t>(n);
  const bool exclusive = (flags & SQLITE_SHM_EXCLUSIVE) != 0;
  if ((flags & SQLITE_SHM_LOCK) == 0) {
    Result<ShmLockReply> released =
        guarded(*this, [&](WalIndexState& state) -> Result<ShmLockReply> {
          release(state, file, first, count, exclusive);
          return ShmLockReply::Granted;
        });
    released_.notify_all();
    return released;
  }
  try {
    auto guard = mutex_.lock();
    for (;;) {
      if (guard.poisoned() || mutex_.is_poisoned()) {
        guard.unlock();
        return poisoned();
      }
      const std::uint64_t releases = state_.releases;
      switch (acquire(state_, file, first, count, exclusive, role)) {
        case Decision::Granted: return ShmLockReply::Granted;
        case Decision::Busy: return ShmLockReply::Busy;
        case Decision::WaitForBackground: break;
      }
      ++state_.waiting;
      guard.wait(released_, [&] { return state_.releases != releases || mutex_.is_poisoned(); });
      --state_.waiting;
    }
  } catch (...) {
    released_.notify_all();
    return poisoned();
  }
}

Result<void> WalIndexCoordinator::wait_for_write_slot(WalIndexFile file,
                                                      std::chrono::microseconds longest) {
  const auto deadline = Clock::now() + longest;
  try {
    auto guard = mutex_.lock();
    if (guard.poisoned() || mutex_.is_poisoned()) {
      guard.unlock();
      return poisoned();
    }
    auto& waiters = state_.write_waiters;
    if (std::ranges::find(waiters, file) == waiters.end()) waiters.push_back(file);
    // Freed before this writer came to wait: the turn goes out now.
    if (pass_write_turn(state_)) released_.notify_all();
    guard.wait_until(released_, deadline, [&] {
      if (mutex_.is_poisoned()) return true;
      if (state_.locks[kWalWriteLockSlot].exclusive != nullptr) return false;
      return !write_turn_of_another(state_, file);
    });
    std::erase(waiters, file);
    if (mutex_.is_poisoned()) {
      guard.unlock();
      return poisoned();
    }
    return {};
  } catch (...) {
    released_.notify_all();
    return poisoned();
  }
}

Result<void> WalIndexCoordinator::unmap(WalIndexFile file) {
  Result<void> unmapped = guarded(*this, [&](WalIndexState& state) -> Result<void> {
    state.attached.erase(file);
    release_locks(state, file);
    discard_regions_if_detached(state);
    return {};
  });
  // Also when poisoned: a waiting request must see it rather than wait on.
  released_.notify_all();
  return unmapped;
}

Result<void> WalIndexCoordinator::clear_if_detached() {
  return guarded(*this, [](WalIndexState& state) -> Result<void> {
    discard_regions_if_detached(state);
    return {};
  });
}

Result<bool> WalIndexCoordinator::has_regions() {
  return guarded(*this,
                 [](WalIndexState& state) -> Result<bool> { return !state.regions.empty(); });
}

}  // namespace tessoradb::runtime
