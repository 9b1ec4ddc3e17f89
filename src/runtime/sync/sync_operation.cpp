/*
 * Carries one sync from a prepared local side, through an exchange with the bucket, to its local
 * completion. Each begin step marks itself active and hands out a work item that holds copies, so
 * the work can run against a port without touching the operation. Each finish step checks the id,
 * then the state, then the active flag, clears the flag and only then looks at the result. The
 * state variant is replaced last, so an error or a mismatched outcome leaves the step open for
 * another try. Ids come from one atomic counter shared by the whole process.
 */
#include "runtime/sync/sync_operation.hpp"

#include <atomic>
#include <limits>
#include <utility>

#include "runtime/domain/message_format.hpp"

namespace tessoradb::runtime {
namespace {

// Holds the id to hand out next, not the last one given.
std::atomic<std::uint64_t> next_operation_id{1};

std::unexpected<TessoraDbRuntimeError> misuse(std::string_view message) {
  return fail(ErrorKind::ContractViolation, std::string(message));
}

// Whether `outcome` is the publication of `prepared`'s frozen prefix.
bool belongs_to(const PublicationOutcome& outcome, const PreparedSync& prepared) {
  // One generic lambda serves all alternatives of the variant, so each of them must carry
  // `identifier` and `base_revision`.
  return std::visit(
      [&](const auto& found) {
        // Both must match: the same identifier over another base is refused too.
        return found.identifier == prepared.identifier() &&
               found.base_revision == prepared.base_revision();
      },
      outcome);
}

}  // namespace

std::string SyncExchangeRequest::debug_string() const {
  return format_message("SyncExchangeRequest { operation_id: {}, has_prepared: {} }", operation_id,
                        prepared.has_value());
}

Result<std::uint64_t> allocate_operation_id() {
  std::uint64_t id = next_operation_id.load();
  // A failed exchange reloads `id`, so the limit is tested again on each fresh value. A plain
  // increment could wrap and give out old ids again. The maximum itself is never returned: at
  // maximum - 1 the call returns that value and stores the maximum, and the next call fails.
  do {
    if (id == std::numeric_limits<std::uint64_t>::max()) {
      return fail(ErrorKind::InternalFailure, "sync-operation identifier space is exhausted");
    }
  } while (!next_operation_id.compare_exchange_weak(id, id + 1));
  return id;
}

// Setting the counter back makes ids repeat, and the id is what ties requests and work to their
// operation.
void testing_set_next_operation_id(std::uint64_t next) {
  next_operation_id.store(next);
}

Result<std::optional<PublicationOutcome>> SyncExchangeWork::execute(
    SyncExchangePort& exchange) const {
  if (!prepared) {
    if (auto current = exchange.ensure_current_exchange(); !current) {
      return std::unexpected(std::move(current.error()));
    }
    // Success with an empty optional means the head check passed. `finish_exchange` accepts it
    // only for an operation without a prepared sync.
    return std::optional<PublicationOutcome>();
  }
  auto outcome = exchange.exchange(*prepared);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::optional<PublicationOutcome>(std::move(*outcome));
}

Result<std::optional<PublicationOutcome>> SyncExchangeWork::execute_with_writer(
    SyncExchangePort& exchange, ImmutableBatchWriter& writer) const {
  if (!prepared) return execute(exchange);
  auto outcome = exchange.exchange_with_writer(*prepared, writer);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::optional<PublicationOutcome>(std::move(*outcome));
}

Result<void> SyncCompletionWork::execute(LocalSyncPort& local) const {
  if (!outcome) return {};
  const auto* published = std::get_if<PublishedSync>(&*outcome);
  // Only a published outcome goes on to `apply_sync`; another alternative counts as success with
  // nothing applied.
  if (published == nullptr) return {};
  auto applied = local.apply_sync(*published);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return {};
}

Result<SyncOperation> SyncOperation::start(LocalSyncPort& local,
                                           std::optional<std::uint64_t> count) {
  // Prepared before an id is taken, so a failed preparation uses up no id.
  auto prepared = local.prepare_sync(count);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto id = allocate_operation_id();
  if (!id) return std::unexpected(std::move(id.error()));
  return SyncOperation(SyncExchangeRequest{std::move(*prepared), *id});
}

SyncPoll SyncOperation::poll() const {
  if (const auto* completed = std::get_if<Completed>(&state_)) {
    return SyncCompleted{completed->outcome};
  }
  // Answers the same in both earlier states, so a caller cannot tell from a poll whether the
  // exchange is still to come or already finished.
  return SyncPending{request_};
}

Result<SyncExchangeWork> SyncOperation::begin_exchange(const SyncExchangeRequest& request) {
  if (request.operation_id != request_.operation_id) {
    return misuse("sync request belongs to another operation");
  }
  if (std::holds_alternative<ExchangeFinished>(state_)) {
    return misuse("sync operation already has an exchange outcome");
  }
  if (std::holds_alternative<Completed>(state_)) {
    return misuse("sync operation already is complete");
  }
  // The two refusals above leave this as the only alternative, so `std::get` cannot throw here.
  auto& awaiting = std::get<AwaitingExchange>(state_);
  if (awaiting.exchange_active) return misuse("sync operation already has an active exchange");
  awaiting.exchange_active = true;
  return SyncExchangeWork{request_.prepared, request_.operation_id};
}

Result<std::optional<PublicationOutcome>> SyncOperation::finish_exchange(
    SyncExchangeWork work, Result<std::optional<PublicationOutcome>> result) {
  if (work.operation_id != request_.operation_id) {
    return misuse("exchange work belongs to another sync operation");
  }
  auto* awaiting = std::get_if<AwaitingExchange>(&state_);
  if (awaiting == nullptr) return misuse("sync operation is not awaiting an exchange");
  if (!awaiting->exchange_active) return misuse("sync operation has no active exchange");
  // Cleared before the result is examined: after an error, or an outcome refused below, the state
  // is still AwaitingExchange and `begin_exchange` may hand out the work again.
  awaiting->exchange_active = false;
  if (!result) return std::unexpected(std::move(result.error()));

  std::optional<PublicationOutcome>& outcome = *result;
  if (request_.prepared) {
    if (!outcome) return misuse("prepared sync operation requires a synchronization outcome");
    if (!belongs_to(*outcome, *request_.prepared)) {
      return misuse("sync outcome belongs to another operation");
    }
  } else if (outcome) {
    return misuse("empty sync operation requires an empty outcome");
  }
  // The state takes a copy, because the same value is moved out to the caller on the next line.
  state_ = ExchangeFinished{outcome, false};
  return std::move(outcome);
}

Result<SyncCompletionStart> SyncOperation::begin_completion(
    const SyncExchangeRequest& request, const std::optional<PublicationOutcome>& presented) {
  if (request.operation_id != request_.operation_id) {
    return misuse("sync request belongs to another operation");
  }
  if (auto* finished = std::get_if<ExchangeFinished>(&state_)) {
    if (finished->completion_active) {
      return misuse("sync operation already has an active completion");
    }
    // Compared by value, so the caller has to present what `finish_exchange` returned; an empty
    // sync presents an empty optional.
    if (presented != finished->outcome) {
      return misuse("sync operation has a different pending outcome");
    }
    finished->completion_active = true;
    return SyncCompletionStart(SyncCompletionWork{finished->outcome, request_.operation_id});
  }
  if (const auto* completed = std::get_if<Completed>(&state_)) {
    if (presented != completed->outcome) {
      return misuse("sync operation was completed with a different outcome");
    }
    // A repeated completion gets the stored outcome and no work item, so the outcome is not
    // applied a second time.
    return SyncCompletionStart(SyncAlreadyCompleted{completed->outcome});
  }
  return misuse("sync operation has no completed exchange");
}

Result<std::optional<PublicationOutcome>> SyncOperation::finish_completion(
    const SyncCompletionWork& work, Result<void> result) {
  if (work.operation_id != request_.operation_id) {
    return misuse("completion work belongs to another sync operation");
  }
  auto* finished = std::get_if<ExchangeFinished>(&state_);
  if (finished == nullptr) return misuse("sync operation is not awaiting completion");
  if (!finished->completion_active) return misuse("sync operation has no active completion");
  // On an error the outcome stays in the state, and `begin_completion` can hand out the same work
  // again.
  finished->completion_active = false;
  if (!result) return std::unexpected(std::move(result.error()));
  // Moved out first, since assigning `state_` destroys the ExchangeFinished that `finished` points
  // into.
  std::optional<PublicationOutcome> outcome = std::move(finished->outcome);
  state_ = Completed{outcome};
  return outcome;
}

}  // namespace tessoradb::runtime
