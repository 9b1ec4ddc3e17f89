#include "interface/sync_operations.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "interface/exchange_handles.hpp"
#include "interface/flushed_sync_step.hpp"
#include "interface/interface_errors.hpp"
#include "interface/sessions.hpp"
#include "interface/sync_records.hpp"
#include "interface/sync_registries.hpp"
#include "interface/transaction_patience.hpp"
#include "runtime/session/session_connect.hpp"
#include "runtime/session/session_sync_port.hpp"

namespace tessoradb::interface {
namespace {

using runtime::ErrorKind;
using runtime::PublicationOutcome;
using runtime::Result;
using runtime::TessoraDbRuntimeError;
using ExchangeResult = Result<std::optional<PublicationOutcome>>;

std::atomic<void (*)()> after_operation_completed{nullptr};

// The port over a runtime the caller holds in the slot.
runtime::SessionSyncPort<runtime::SqliteSessionState> sync_port(runtime::SqliteSession& held) {
  return runtime::SessionSyncPort<runtime::SqliteSessionState>(borrow_runtime(held));
}

// What the machine is handed for a step: the request the operation was
// started with. An operation with nothing to publish keeps none of its
// own; the machine's, without a prepared sync, stands for it.
runtime::SyncExchangeRequest request_of(const AbiSyncOperation& operation) {
  return operation.request ? *operation.request : operation.operation.request();
}

// The entry with its lifecycle lock held, refused once released.
Result<runtime::PoisonableMutex::Guard> lock_live(AbiSyncOperation& operation) {
  auto guard = operation.lifecycle.lock();
  if (guard.poisoned()) return std::unexpected(sync_operation_lock_poisoned());
  if (operation.released) return std::unexpected(sync_operation_released());
  return guard;
}

// Runs the work under the exchange's lifecycle lock; anything thrown inside
// becomes an internal failure rather than leaving the export.
ExchangeResult run_exchange(const runtime::SyncExchangeWork& work, std::uint64_t exchange_handle,
                            runtime::ImmutableBatchWriter* writer) {
  try {
    return with_open_exchange(
        exchange_handle, [&](runtime::ExchangeContext& context, AbiExchange&) {
          return writer ? work.execute_with_writer(context, *writer) : work.execute(context);
        });
  } catch (...) {
    return std::unexpected(runtime::TessoraDbRuntimeError{runtime::ErrorKind::InternalFailure,
                                                          "sync-operation exchange panicked"});
  }
}

// The completion body: applies a publication to the session's branch as a
// synchronisation step (a conflict or no outcome applies nothing), then reports a
// pending initialization commit; the apply's failure first. `owner` keeps
// the session entry found here, so the bookkeeping after the completion
// needs no second lookup that a release meanwhile could fail. Anything
// thrown becomes an internal failure rather than leaving the export.
Result<void> apply_completion(const AbiSyncOperation& operation,
                              const runtime::SyncCompletionWork& work,
                              std::shared_ptr<AbiSession>& owner) {
  try {
    auto found = lookup_session(operation.session);
    if (!found) return std::unexpected(std::move(found.error()));
    owner = std::move(*found);
    // Applying a publication changes only the branch's record of
    // synchronisation: the session's reads go on meanwhile. The host's own
    // call: open transactions are waited for within the busy timeout. The
    // application is flushed once the step let go, and counts only then.
    return in_sync_step_flushed_after(*owner, [&](runtime::SqliteSession& held) {
      const StepTransactionPatience patience(*owner, held);
      auto port = sync_port(held);
      return work.execute(port);
    });
  } catch (...) {
    return std::unexpected(
        TessoraDbRuntimeError{ErrorKind::InternalFailure, "sync-operation completion panicked"});
  }
}

// Removes a token the operation owned; one the host released itself is
// gone already and no error.
Result<void> forget_token(auto& registry, std::uint64_t token) {
  if (token == 0) return {};
  auto removed = registry.remove(token);
  if (removed || removed.error().kind() == ErrorKind::ContractViolation) return {};
  return std::unexpected(std::move(removed.error()));
}

TessoraDbRuntimeSyncOperationStatusV1 empty_status() {
  TessoraDbRuntimeSyncOperationStatusV1 status{};
  status.size = sizeof status;
  status.version = 1;
  return status;
}

}  // namespace

Result<std::uint64_t> start_sync_operation(std::uint64_t session, std::uint64_t prefix_count) {
  const std::optional<std::uint64_t> count =
      prefix_count == ~std::uint64_t{0} ? std::nullopt : std::optional(prefix_count);
  auto owner = lookup_session(session);
  if (!owner) return std::unexpected(std::move(owner.error()));
  // Freezing the prefix lets the session's reads go on, as applying does.
  auto started = in_sync_step_flushed_after(**owner, [&](runtime::SqliteSession& held) {
    const StepTransactionPatience patience(**owner, held);
    auto port = sync_port(held);
    return runtime::SyncOperation::start(port, count);
  });
  if (!started) return std::unexpected(std::move(started.error()));

  auto polled = started->poll();
  const auto* pending = std::get_if<runtime::SyncPending>(&polled);
  if (pending == nullptr) {
    return std::unexpected(TessoraDbRuntimeError{ErrorKind::InternalFailure,
                                                 "new sync operation is unexpectedly complete"});
  }
  auto operation = std::make_shared<AbiSyncOperation>(session, std::move(*started));
  if (pending->request.prepared) {
    auto token = insert_prepared(session, *pending->request.prepared);
    if (!token) return std::unexpected(std::move(token.error()));
    operation->request = pending->request;
    operation->prepared_token = *token;
  }
  const std::uint64_t prepared_token = operation->prepared_token;
  auto handle = insert_sync_operation(std::move(operation));
  if (!handle) {
    // The prepared token belonged to the operation that never came to be.
    if (auto forgotten = forget_token(prepared_syncs(), prepared_token); !forgotten) {
      return std::unexpected(std::move(forgotten.error()));
    }
    return std::unexpected(std::move(handle.error()));
  }
  return *handle;
}

Result<TessoraDbRuntimeSyncOperationStatusV1> poll_sync_operation(std::uint64_t handle) {
  auto found = lookup_sync_operation(handle);
  if (!found) return std::unexpected(std::move(found.error()));
  AbiSyncOperation& operation = **found;
  auto guard = lock_live(operation);
  if (!guard) return std::unexpected(std::move(guard.error()));
  TessoraDbRuntimeSyncOperationStatusV1 status = empty_status();
  status.state = std::visit(
      [](const auto& state) -> std::uint32_t {
        using State = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<State, runtime::SyncOperation::AwaitingExchange>) return 1;
        if constexpr (std::is_same_v<State, runtime::SyncOperation::ExchangeFinished>) return 2;
        return 3;
      },
      operation.operation.state());
  status.has_prepared = operation.prepared_token != 0 ? 1 : 0;
  status.prepared = operation.prepared_token;
  status.outcome = operation.outcome_token;
  return status;
}

runtime::Result<TessoraDbRuntimeSyncOutcomeV1> execute_sync_operation_exchange(
    std::uint64_t operation_handle, std::uint64_t exchange_handle,
    runtime::ImmutableBatchWriter* writer) {
  auto found = lookup_sync_operation(operation_handle);
  if (!found) return std::unexpected(std::move(found.error()));
  AbiSyncOperation& operation = **found;
  if (auto open = ensure_session_open(operation.session); !open) {
    return std::unexpected(std::move(open.error()));
  }

  std::optional<runtime::SyncExchangeWork> work;
  {
    auto guard = lock_live(operation);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto begun = operation.operation.begin_exchange(request_of(operation));
    if (!begun) return std::unexpected(std::move(begun.error()));
    work = std::move(*begun);
  }

  auto result = run_exchange(*work, exchange_handle, writer);

  std::uint64_t token = 0;
  if (result && *result) {
    auto inserted = insert_outcome(operation.session, **result);
    if (!inserted) {
      auto guard = operation.lifecycle.lock();
      if (guard.poisoned()) return std::unexpected(sync_operation_lock_poisoned());
      // Hands the work back so the operation awaits its exchange again.
      static_cast<void>(
          operation.operation.finish_exchange(std::move(*work), std::unexpected(inserted.error())));
      return std::unexpected(std::move(inserted.error()));
    }
    token = *inserted;
  }

  auto guard = operation.lifecycle.lock();
  if (guard.poisoned()) return std::unexpected(sync_operation_lock_poisoned());
  if (!result) {
    auto handed_back = operation.operation.finish_exchange(std::move(*work), std::move(result));
    return std::unexpected(std::move(handed_back.error()));
  }
  std::optional<PublicationOutcome> outcome = *result;
  auto finished = operation.operation.finish_exchange(std::move(*work), std::move(result));
  if (!finished) {
    if (token != 0) {
      auto removed = sync_outcomes().remove(token);
      // Only a poisoned registry can refuse: nothing else removes the token.
      if (!removed) return std::unexpected(std::move(removed.error()));
    }
    return std::unexpected(std::move(finished.error()));
  }
  operation.outcome_token = token;
  operation.stored_outcome = outcome;
  guard.unlock();
  return sync_operation_output(token, outcome);
}

Result<TessoraDbRuntimeSyncOutcomeV1> complete_sync_operation(std::uint64_t handle) {
  auto found = lookup_sync_operation(handle);
  if (!found) return std::unexpected(std::move(found.error()));
  AbiSyncOperation& operation = **found;
  if (auto open = ensure_session_open(operation.session); !open) {
    return std::unexpected(std::move(open.error()));
  }

  std::optional<runtime::SyncCompletionWork> work;
  {
    auto guard = lock_live(operation);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto begun =
        operation.operation.begin_completion(request_of(operation), operation.stored_outcome);
    if (!begun) return std::unexpected(std::move(begun.error()));
    if (std::holds_alternative<runtime::SyncAlreadyCompleted>(*begun)) {
      // Completed before: the same record, nothing applied, nobody told.
      return sync_operation_output(operation.outcome_token, operation.stored_outcome);
    }
    work = std::get<runtime::SyncCompletionWork>(std::move(*begun));
  }

  std::shared_ptr<AbiSession> owner;
  auto applied = apply_completion(operation, *work, owner);

  auto guard = operation.lifecycle.lock();
  if (guard.poisoned()) return std::unexpected(sync_operation_lock_poisoned());
  auto finished = operation.operation.finish_completion(*work, std::move(applied));
  if (!finished) return std::unexpected(std::move(finished.error()));
  auto record = sync_operation_output(operation.outcome_token, operation.stored_outcome);
  guard.unlock();

  // The operation is completed from here on: what follows may skip its
  // bookkeeping but never fail the call.
  if (auto hook = after_operation_completed.load()) hook();
  // Nothing published is as settled as a publication applied: only a
  // conflict leaves the scheduler waiting for the host.
  const bool conflicted = *finished && std::holds_alternative<runtime::SyncConflict>(**finished);
  if (owner && !conflicted) resolve_auto_sync_conflict(*owner);
  return record;
}

Result<void> release_sync_operation(std::uint64_t handle) {
  auto found = lookup_sync_operation(handle);
  if (!found) return std::unexpected(std::move(found.error()));
  AbiSyncOperation& operation = **found;
  std::uint64_t prepared_token = 0;
  std::uint64_t outcome_token = 0;
  {
    auto guard = lock_live(operation);
    if (!guard) return std::unexpected(std::move(guard.error()));
    const auto& state = operation.operation.state();
    const auto* awaiting = std::get_if<runtime::SyncOperation::AwaitingExchange>(&state);
    const auto* exchanged = std::get_if<runtime::SyncOperation::ExchangeFinished>(&state);
    if ((awaiting != nullptr && awaiting->exchange_active) ||
        (exchanged != nullptr && exchanged->completion_active)) {
      return std::unexpected(contract("sync operation has active work"));
    }
    operation.released = true;
    prepared_token = std::exchange(operation.prepared_token, 0);
    outcome_token = std::exchange(operation.outcome_token, 0);
  }

  auto removed = sync_operations().remove(handle);
  if (!removed) {
    // Only this call, past the released flag, removes the handle.
    if (removed.error().kind() == ErrorKind::ContractViolation) {
      return std::unexpected(TessoraDbRuntimeError{ErrorKind::InternalFailure,
                                                   "sync-operation registry lost a live handle"});
    }
    return std::unexpected(std::move(removed.error()));
  }
  removed->reset();  // the registry's reference goes outside its lock
  auto prepared = forget_token(prepared_syncs(), prepared_token);
  auto outcome = forget_token(sync_outcomes(), outcome_token);
  if (!prepared) return prepared;
  return outcome;
}

namespace testing_hooks {
void set_after_operation_completed(void (*hook)()) {
  after_operation_completed.store(hook);
}
}  // namespace testing_hooks

}  // namespace tessoradb::interface
