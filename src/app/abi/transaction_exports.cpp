// Application transactions on a database or an explicit connection: begin,
// commit, rollback, release and the question whether SQLite still holds one.
#include <type_traits>
#include <utility>
#include <variant>

#include "app/abi/abi_errors.hpp"
#include "app/abi/export_frame.hpp"
#include "app/abi/owner_entries.hpp"
#include "app/abi/owner_frame.hpp"
#include "app/abi/transaction_entry.hpp"
#include "runtime/platform/wait_left_to_caller.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {

namespace {

// Settles a commit or rollback from the end statement's result and the
// question asked after it (whose own failure is not reported).
Result<void> settle_end(TransactionFields& transaction, std::optional<std::uint64_t>& active,
                        Result<void> ended, const Result<bool>& still_active,
                        TransactionState success) {
  const bool known_inside = still_active && *still_active;
  const bool known_outside = still_active && !*still_active;
  if (ended) {
    if (known_inside) return std::unexpected(transaction_remained_active());
    end_transaction(transaction, active, success);
    return {};
  }
  if (known_outside) end_transaction(transaction, active, TransactionState::ended);
  return ended;
}

Result<void> commit_transaction(std::uint64_t handle, TransactionFields& transaction) {
  if (transaction.released) return std::unexpected(transaction_released(kLiveHandleHint));
  switch (transaction.state) {
    case TransactionState::committed: return {};
    case TransactionState::rolled_back:
    case TransactionState::ended: return std::unexpected(transaction_ended_without_commit());
    case TransactionState::open: break;
  }
  return visit_transaction_owner(
      handle, transaction, [&](auto& sdk, std::optional<std::uint64_t>& active) -> Result<void> {
        auto before = confirm_open(sdk, transaction, active);
        if (!before) return std::unexpected(std::move(before.error()));
        if (!*before) return std::unexpected(sqlite_ended_transaction());
        Result<void> committed = sdk.application_transaction_commit();
        return settle_end(transaction, active, std::move(committed),
                          sdk.application_transaction_active(), TransactionState::committed);
      });
}

Result<void> rollback_transaction(std::uint64_t handle, TransactionFields& transaction) {
  if (transaction.released) return std::unexpected(transaction_released(kLiveHandleHint));
  switch (transaction.state) {
    case TransactionState::rolled_back:
    case TransactionState::ended: return {};
    case TransactionState::committed: return std::unexpected(transaction_already_committed());
    case TransactionState::open: break;
  }
  return visit_transaction_owner(
      handle, transaction, [&](auto& sdk, std::optional<std::uint64_t>& active) -> Result<void> {
        auto before = confirm_open(sdk, transaction, active);
        if (!before) return std::unexpected(std::move(before.error()));
        // SQLite having already left it leaves nothing to roll back.
        if (!*before) return {};
        Result<void> rolled_back = sdk.application_transaction_rollback();
        return settle_end(transaction, active, std::move(rolled_back),
                          sdk.application_transaction_active(), TransactionState::rolled_back);
      });
}

// Clears the owner's mark of `handle`, first marking the owner unsettled
// when the transaction is still open.
template <class Fields>
Result<void> free_owner(GuardedEntry<Fields>& owner, std::uint64_t handle,
                        const TransactionFields& transaction) {
  auto fields = owner.lock(OwnerKind<Fields>::handles.word);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if (transaction.state == TransactionState::open) {
    auto marked = OwnerKind<Fields>::sdk(**fields).application_transaction_unsettled();
    if (!marked) return marked;
  }
  if ((*fields)->active_transaction == handle) (*fields)->active_transaction.reset();
  return {};
}

// Rolls an open transaction back when it can; whatever happens, the owner
// is freed (marked unsettled when SQLite may still hold the transaction, so
// that its next operation rolls back first) and the handle goes. Only a
// failure to lock or mark the owner, or to reach the registry, keeps it.
Result<void> release_transaction(std::uint64_t handle, TransactionEntry& entry) {
  auto locked = entry.lock(kTransactionHandles.word);
  if (!locked) return std::unexpected(std::move(locked.error()));
  TransactionFields& transaction = **locked;
  if (transaction.released) return std::unexpected(transaction_released(kLiveHandleHint));
  Result<void> outcome = transaction.state == TransactionState::open
                             ? rollback_transaction(handle, transaction)
                             : Result<void>{};
  Result<void> freed = std::visit(
      [&](auto& owner) { return free_owner(*owner, handle, transaction); }, transaction.owner);
  if (!freed) return freed;
  auto removed = transaction_registry().remove(handle);
  if (!removed) return std::unexpected(std::move(removed.error()));
  transaction.released = true;
  return outcome;
}

// Begins a transaction on a database or connection; `mode` 1 to 3.
template <class Fields>
Result<void> begin_transaction(std::uint64_t owner_handle, std::uint32_t mode,
                               std::uint64_t* output) {
  if (output == nullptr) return std::unexpected(transaction_output_null());
  *output = 0;
  if (mode - 1u >= 3u) return std::unexpected(transaction_mode_invalid());
  auto owner = OwnerKind<Fields>::registry().lookup(owner_handle);
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (auto refused = refuse_from_own_hook(**owner); !refused) return refused;
  auto fields = (*owner)->lock(OwnerKind<Fields>::handles.word);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if constexpr (std::is_same_v<Fields, DatabaseFields>) {
    // A statement let in with the entry unlocked would run inside this
    // transaction: the begin waits for those in flight, no new one starts
    // meanwhile, and the checks below see what the waits left.
    fields->wait([&] { return !(*fields)->transaction_beginning; });
    (*fields)->transaction_beginning = true;
    fields->wait([&] { return (*fields)->calls_in_flight == 0; });
    (*fields)->transaction_beginning = false;
    fields->notify_all();
  }
  if (auto live = check_open((*fields)->lifecycle, OwnerKind<Fields>::closed); !live) return live;
  if (auto free =
          ensure_no_transaction((*fields)->active_transaction, OwnerKind<Fields>::handles.word);
      !free) {
    return free;
  }
  auto& sdk = OwnerKind<Fields>::sdk(**fields);
  if (auto begun = sdk.application_transaction_begin(mode - 1); !begun) return begun;
  auto entry = std::make_shared<TransactionEntry>((*owner)->hook_session, TransactionOwner(*owner));
  auto handle = transaction_registry().insert(std::move(entry));
  if (!handle) {
    // Nothing will refer to SQLite's transaction: end it now.
    (void)sdk.application_transaction_rollback();
    return std::unexpected(std::move(handle.error()));
  }
  (*fields)->active_transaction = *handle;
  *output = *handle;
  return {};
}

}  // namespace

}  // namespace tessoradb::app::abi

using namespace tessoradb::app;
using namespace tessoradb::app::abi;

extern "C" {

int32_t tessoradb_database_transaction_begin_v1(uint64_t database, uint32_t mode,
                                                uint64_t* transaction, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&]() -> Result<void> {
    return begin_transaction<DatabaseFields>(database, mode, transaction);
  });
}

int32_t tessoradb_connection_transaction_begin_v1(uint64_t connection, uint32_t mode,
                                                  uint64_t* transaction, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&]() -> Result<void> {
    return begin_transaction<ConnectionFields>(connection, mode, transaction);
  });
}

int32_t tessoradb_transaction_commit_v1(uint64_t transaction, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&]() -> Result<void> {
    // The pause automatic sync may ask after the commit is made once the
    // entries are let go, so that the owner's next call (a conflict
    // resolution among them) does not wait for it. The commit's flush was
    // waited for inside: nothing that can fail is left here.
    tessoradb::runtime::platform::WaitLeftToCaller pause_after_entry(
        tessoradb::runtime::platform::WaitLeftToCaller::Takes::AlsoFromACallerInside);
    return with_transaction(transaction, [&](TransactionFields& fields) {
      return commit_transaction(transaction, fields);
    });
  });
}

int32_t tessoradb_transaction_rollback_v1(uint64_t transaction, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&]() -> Result<void> {
    return with_transaction(transaction, [&](TransactionFields& fields) {
      return rollback_transaction(transaction, fields);
    });
  });
}

int32_t tessoradb_transaction_release_v1(uint64_t transaction, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&]() -> Result<void> {
    auto entry = transaction_registry().lookup(transaction);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (auto refused = refuse_from_own_hook(**entry); !refused) return refused;
    return release_transaction(transaction, **entry);
  });
}

int32_t tessoradb_transaction_state_v1(uint64_t transaction, uint32_t* state,
                                       TessoraDbErrorV1* error) {
  return run_owner_export(error, [&]() -> Result<void> {
    if (state == nullptr) return std::unexpected(transaction_state_output_null());
    *state = 0;
    return with_transaction(transaction, [&](TransactionFields& fields) -> Result<void> {
      auto active = transaction_active(transaction, fields);
      if (!active) return std::unexpected(std::move(active.error()));
      *state = *active ? 1 : 0;
      return {};
    });
  });
}

}  // extern "C"
