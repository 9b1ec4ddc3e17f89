// Plain work on a database or an explicit connection, outside any
// application transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "app/abi/owner_entries.hpp"
#include "app/abi/transaction_entry.hpp"

namespace tessoradb::app::abi {

// Looks the owner up, refuses a call from its own session's sync hook
// before any lock is taken, and locks its entry, refusing it when released.
// `entry` keeps the entry alive while its lock is held.
template <class Fields>
Result<OwnerAccess<Fields>> lock_owner_entry(std::uint64_t handle,
                                             std::shared_ptr<SessionEntry<Fields>>& entry) {
  using Kind = OwnerKind<Fields>;
  thread_local typename std::remove_reference_t<decltype(Kind::registry())>::Remembered last;
  auto found = Kind::registry().lookup_remembered(handle, last);
  if (!found) return std::unexpected(std::move(found.error()));
  entry = std::move(*found);
  if (auto refused = refuse_from_own_hook(*entry); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto fields = entry->lock(Kind::handles.word);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if (auto live = check_not_released((*fields)->lifecycle, Kind::handles.word); !live) {
    return std::unexpected(std::move(live.error()));
  }
  return fields;
}

// `lock_owner_entry`, also refusing an owner that is closed or holds an
// open application transaction; then runs `work` with the owner's SDK
// object, the entry still locked.
template <class Fields, class Work>
Result<void> with_live_owner(std::uint64_t handle, Work&& work) {
  std::shared_ptr<SessionEntry<Fields>> entry;
  return with_live_owner<Fields>(handle, entry, std::forward<Work>(work));
}

// The same, `entry` keeping the entry, and so the owner, alive afterwards.
template <class Fields, class Work>
Result<void> with_live_owner(std::uint64_t handle, std::shared_ptr<SessionEntry<Fields>>& entry,
                             Work&& work) {
  using Kind = OwnerKind<Fields>;
  auto fields = lock_owner_entry<Fields>(handle, entry);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if (auto live = check_open((*fields)->lifecycle, Kind::closed); !live) return live;
  if (auto free = ensure_no_transaction((*fields)->active_transaction, Kind::handles.word); !free) {
    return free;
  }
  return std::forward<Work>(work)(Kind::sdk(**fields));
}

// `with_live_owner` for a statement on a database handle, with the entry's
// lock held for the checks alone: the call is counted in
// `calls_in_flight`, then `work` runs on the database with the lock let go,
// so that several threads' statements on one database handle reach the
// database together and are ordered there (its operation lock, then
// SQLite). `entry` keeps the database alive until the count falls again.
// A close under way meanwhile waits in the database for the statement
// already admitted there, and a statement admitted after it fails as
// closed, as one that waited for the entry's lock would; a transaction's
// begin waits for the count to reach zero, and no statement starts while
// it does.
template <class Work>
Result<void> with_pinned_database(std::uint64_t handle, Work&& work) {
  std::shared_ptr<DatabaseEntry> entry;
  Database* database = nullptr;
  {
    auto fields = lock_owner_entry<DatabaseFields>(handle, entry);
    if (!fields) return std::unexpected(std::move(fields.error()));
    fields->wait([&] { return !(*fields)->transaction_beginning; });
    if (auto live = check_open((*fields)->lifecycle, kDatabaseClosed); !live) return live;
    if (auto free = ensure_no_transaction((*fields)->active_transaction, kDatabaseHandles.word);
        !free) {
      return free;
    }
    ++(*fields)->calls_in_flight;
    // Never replaced while the entry lives.
    database = (*fields)->database.get();
  }
  struct InFlight {
    DatabaseEntry& entry;
    ~InFlight() {
      entry.change_and_notify([](DatabaseFields& fields) { --fields.calls_in_flight; });
    }
  } const in_flight{*entry};
  return std::forward<Work>(work)(*database);
}

}  // namespace tessoradb::app::abi
