// What every export working inside an application transaction needs: the
// two owner kinds seen alike, the owner's entry locked once it is found to
// name the transaction, and the question whether SQLite still holds it.
//
// SQLite can leave a transaction by itself (a statement's failure, a
// trigger's RAISE(ROLLBACK)), so a step that depends on an open
// transaction asks the SDK before its work unless SQLite was seen holding
// it since, and after a step that failed; a negative answer ends the
// transaction here too and frees its owner for plain statements.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/abi/abi_errors.hpp"
#include "app/abi/owner_entries.hpp"

namespace tessoradb::app::abi {

// What differs between the two kinds of owner.
template <class Fields>
struct OwnerKind;

template <>
struct OwnerKind<DatabaseFields> {
  static constexpr const HandleKind& handles = kDatabaseHandles;
  static constexpr const ClosedKind& closed = kDatabaseClosed;
  static Database& sdk(DatabaseFields& fields) { return *fields.database; }
  static HandleRegistry<DatabaseEntry>& registry() { return database_registry(); }
};

template <>
struct OwnerKind<ConnectionFields> {
  static constexpr const HandleKind& handles = kConnectionHandles;
  static constexpr const ClosedKind& closed = kConnectionClosed;
  static Connection& sdk(ConnectionFields& fields) { return *fields.connection; }
  static HandleRegistry<ConnectionEntry>& registry() { return connection_registry(); }
};

template <class Fields>
using OwnerAccess = typename GuardedEntry<Fields>::Access;

// The owner's entry, locked, once it is found to name `handle` as its open
// transaction. Its closed and released flags do not matter here: an owner
// with an open transaction cannot be closed.
template <class Fields>
Result<OwnerAccess<Fields>> lock_owner(GuardedEntry<Fields>& owner, std::uint64_t handle) {
  auto fields = owner.lock(OwnerKind<Fields>::handles.word);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if ((*fields)->active_transaction != handle) {
    return std::unexpected(transaction_ownership_disagrees(OwnerKind<Fields>::handles.word));
  }
  return fields;
}

// Moves the transaction to `state` and frees its owner's mark; the caller
// holds both entries' locks.
void end_transaction(TransactionFields& transaction, std::optional<std::uint64_t>& active,
                     TransactionState state);

// Whether SQLite still holds the open transaction `handle`; a negative
// answer ends it. A released transaction is refused; one no longer open
// answers false.
Result<bool> transaction_active(std::uint64_t handle, TransactionFields& transaction);

// Runs `work(sdk, active)` with the SDK object of the transaction's owner (a
// Database& or a Connection&; the same Result type for both) and the
// owner's mark of its open transaction, under the owner's lock, once the
// owner is found to name `handle` as that transaction. The caller holds the
// transaction's lock.
template <class Work>
auto visit_transaction_owner(std::uint64_t handle, TransactionFields& transaction, Work&& work)
    -> std::invoke_result_t<Work&, Database&, std::optional<std::uint64_t>&> {
  using Outcome = std::invoke_result_t<Work&, Database&, std::optional<std::uint64_t>&>;
  static_assert(std::is_same_v<
                Outcome, std::invoke_result_t<Work&, Connection&, std::optional<std::uint64_t>&>>);
  return std::visit(
      [&](auto& owner) -> Outcome {
        auto fields = lock_owner(*owner, handle);
        if (!fields) return std::unexpected(std::move(fields.error()));
        using Fields = std::remove_reference_t<decltype(**fields)>;
        return work(OwnerKind<Fields>::sdk(**fields), (*fields)->active_transaction);
      },
      transaction.owner);
}

// Asks the owner's SDK object whether SQLite still holds the transaction;
// a negative answer ends it here too. The caller holds both entries' locks.
template <class Sdk>
Result<bool> confirm_open(Sdk& sdk, TransactionFields& transaction,
                          std::optional<std::uint64_t>& active) {
  auto answer = sdk.application_transaction_active();
  if (answer && !*answer) end_transaction(transaction, active, TransactionState::ended);
  transaction.known_held = answer && *answer;
  return answer;
}

// Looks a transaction up, refuses the sync hook of its own session, and
// runs `work` on its locked fields.
template <class Work>
Result<void> with_transaction(std::uint64_t handle, Work&& work) {
  thread_local HandleRegistry<TransactionEntry>::Remembered last;
  auto entry = transaction_registry().lookup_remembered(handle, last);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (auto refused = refuse_from_own_hook(**entry); !refused) return refused;
  auto fields = (*entry)->lock(kTransactionHandles.word);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return std::forward<Work>(work)(**fields);
}

// Runs one step inside the transaction `handle`, which the caller holds
// locked and has found neither released nor finished: `work` is called with
// the owner's SDK object (a Database& or a Connection&) under the owner's
// lock and must return the same Result type for both. SQLite having left
// the transaction before the step ends it and refuses the step; SQLite
// having left it afterwards ends it, and the step's own outcome is
// reported either way.
template <class Work>
auto run_while_sqlite_holds(std::uint64_t handle, TransactionFields& transaction, Work&& work)
    -> std::invoke_result_t<Work&, Database&> {
  using Outcome = std::invoke_result_t<Work&, Database&>;
  static_assert(std::is_same_v<Outcome, std::invoke_result_t<Work&, Connection&>>);
  return visit_transaction_owner(
      handle, transaction, [&](auto& sdk, std::optional<std::uint64_t>& active) -> Outcome {
        if (!transaction.known_held) {
          auto before = confirm_open(sdk, transaction, active);
          if (!before) return std::unexpected(std::move(before.error()));
          if (!*before) return std::unexpected(sqlite_ended_transaction());
        }
        transaction.known_held = false;
        Outcome outcome = work(sdk);
        // A step that succeeded cannot have ended the transaction: the
        // statements that end one (COMMIT, END, ROLLBACK, RELEASE) are refused
        // before they reach SQLite, and SQLite leaves a transaction by itself
        // only when a statement fails. So only a failure is asked about.
        if (outcome) {
          transaction.known_held = true;
        } else {
          (void)confirm_open(sdk, transaction, active);
        }
        return outcome;
      });
}

// Runs one statement inside the open transaction `handle`, as
// `run_while_sqlite_holds` does, once a transaction that is released or no
// longer open has been refused. The caller holds the transaction's lock.
template <class Work>
auto run_in_transaction(std::uint64_t handle, TransactionFields& transaction, Work&& work)
    -> std::invoke_result_t<Work&, Database&> {
  if (transaction.released || transaction.state != TransactionState::open) {
    return std::unexpected(transaction_finished_or_released());
  }
  return run_while_sqlite_holds(handle, transaction, std::forward<Work>(work));
}

}  // namespace tessoradb::app::abi
