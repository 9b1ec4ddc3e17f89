#include "runtime/capture/wal_index_coordinator.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <new>
#include <span>
#include <utility>

namespace tessoradb::runtime {
namespace {

void release_locks(WalIndexState& state, WalIndexFile file) {
  for (auto& slot : state.locks) {
    slot.shared.erase(file);
    if (slot.exclusive == file) slot.exclusive = nullptr;
  }
}

// Regions are discarded together and only when no file can still hold one
// of their addresses; the next mapping starts from zero-filled regions and
// SQLite rebuilds the index from the WAL.
void discard_regions_if_detached(WalIndexState& state) {
  if (state.attached.empty()) state.regions.clear();
}

ShmLockReply acquire(WalIndexState& state, WalIndexFile file, std::size_t first, std::size_t count,
                     bool exclusive) {
  const auto slots = std::span(state.locks).subspan(first, count);
  // Examine every slot before changing any, so a busy request leaves no
  // partial lock.
  for (const auto& slot : slots) {
    if (slot.exclusive != nullptr && slot.exclusive != file) return ShmLockReply::Busy;
    if (exclusive &&
        std::ranges::any_of(slot.shared, [&](auto holder) { return holder != file; })) {
      return ShmLockReply::Busy;
    }
  }
  state.attached.insert(file);
  for (auto& slot : slots) {
    if (exclusive) {
      slot.shared.erase(file);
      slot.exclusive = file;
    } else {
      slot.shared.insert(file);
    }
  }
  return ShmLockReply::Granted;
}

void release(WalIndexState& state, WalIndexFile file, std::size_t first, std::size_t count,
             bool exclusive) {
  for (auto& slot : std::span(state.locks).subspan(first, count)) {
    if (exclusive) {
      if (slot.exclusive == file) slot.exclusive = nullptr;
    } else {
      slot.shared.erase(file);
    }
  }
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
    return fail(ErrorKind::ContractViolation, "SQLite requested an invalid WAL-index region");
  }
  const auto index = static_cast<std::size_t>(region);
  const auto bytes = static_cast<std::size_t>(size);
  return guarded(*this, [&](WalIndexState& state) -> Result<std::byte*> {
    if (index < state.regions.size()) {
      auto& existing = state.regions[index];
      if (existing.size != bytes) {
        return fail(ErrorKind::ContractViolation, "SQLite changed the WAL-index region size");
      }
      state.attached.insert(file);
      return existing.bytes.get();
    }
    if (!extend) return nullptr;
    if (!state.regions.empty() && state.regions.front().size != bytes) {
      return fail(ErrorKind::ContractViolation, "WAL-index regions have inconsistent sizes");
    }
    while (state.regions.size() <= index) {
      state.regions.push_back(ShmRegion{std::make_unique<std::byte[]>(bytes), bytes});
    }
    state.attached.insert(file);
    return state.regions[index].bytes.get();
  });
}

Result<ShmLockReply> WalIndexCoordinator::lock(WalIndexFile file, std::int64_t offset,
                                               std::int64_t n, int flags) {
  if (offset < 0 || n < 1) return ShmLockReply::Refused;
  constexpr int kLockShared = SQLITE_SHM_LOCK | SQLITE_SHM_SHARED;
  constexpr int kLockExclusive = SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE;
  constexpr int kUnlockShared = SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED;
  constexpr int kUnlockExclusive = SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE;
  const bool known_flags = flags == kLockShared || flags == kLockExclusive ||
                           flags == kUnlockShared || flags == kUnlockExclusive;
  if (n > static_cast<std::int64_t>(kWalIndexLockSlots) ||
      offset > static_cast<std::int64_t>(kWalIndexLockSlots) - n || !known_flags) {
    return fail(ErrorKind::ContractViolation, "SQLite requested an invalid WAL-index lock");
  }
  const auto first = static_cast<std::size_t>(offset);
  const auto count = static_cast<std::size_t>(n);
  const bool exclusive = (flags & SQLITE_SHM_EXCLUSIVE) != 0;
  return guarded(*this, [&](WalIndexState& state) -> Result<ShmLockReply> {
    if ((flags & SQLITE_SHM_LOCK) != 0) return acquire(state, file, first, count, exclusive);
    release(state, file, first, count, exclusive);
    return ShmLockReply::Granted;
  });
}

Result<void> WalIndexCoordinator::unmap(WalIndexFile file) {
  return guarded(*this, [&](WalIndexState& state) -> Result<void> {
    state.attached.erase(file);
    release_locks(state, file);
    discard_regions_if_detached(state);
    return {};
  });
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
