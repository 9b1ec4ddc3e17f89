#include "interface/sync_operations.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "interface/exchange_handles.hpp"
#include "interface/session_slots.hpp"
#include "interface/sync_records.hpp"
#include "interface/sync_registries.hpp"

namespace tessoradb::interface {
namespace {

using runtime::PublicationOutcome;
using ExchangeResult = runtime::Result<std::optional<PublicationOutcome>>;

// Runs the work under the exchange's lifecycle lock; anything thrown inside
// becomes an internal failure rather than leaving the export.
ExchangeResult run_exchange(const runtime::SyncExchangeWork& work, std::uint64_t exchange_handle,
                            runtime::ImmutableBatchWriter* writer) {
  try {
    return with_open_exchange(exchange_handle,
                              [&](runtime::ExchangeContext& context, AbiExchange&) {
                                return writer ? work.execute_with_writer(context, *writer)
                                              : work.execute(context);
                              });
  } catch (...) {
    return std::unexpected(runtime::TessoraDbRuntimeError{
        runtime::ErrorKind::InternalFailure, "sync-operation exchange panicked"});
  }
}

}  // namespace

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
    auto guard = operation.lifecycle.lock();
    if (guard.poisoned()) return std::unexpected(sync_operation_lock_poisoned());
    if (operation.released) return std::unexpected(sync_operation_released());
    // An operation with nothing to publish offers the request it was
    // started with; the machine refuses it as already exchanged.
    const runtime::SyncExchangeRequest request =
        operation.request ? *operation.request : operation.operation.request();
    auto begun = operation.operation.begin_exchange(request);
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
      static_cast<void>(operation.operation.finish_exchange(
          std::move(*work), std::unexpected(inserted.error())));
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

}  // namespace tessoradb::interface
