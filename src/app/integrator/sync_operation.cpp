/*
 * Drives one asynchronous sync through three phases: `start` opens it, an exchange carries its
 * request to the other side, and `complete` finishes it. The client keeps its own view in
 * `exchanged_`, `exchange_outcome_token_` and `completion_`, and checks each runtime answer
 * against that view before accepting it. The handle lives in a shared `SyncOperationResource`,
 * which the request and the outcomes also hold, so releasing the operation closes them too. An
 * operation with nothing prepared takes the same path, but its outcome is empty and its tokens are
 * 0.
 */
#include "app/integrator/sync_operation.hpp"

#include <limits>
#include <utility>

#include "app/integrator/call_discipline.hpp"
#include "app/integrator/client_errors.hpp"
#include "app/integrator/sync_errors.hpp"
#include "runtime/domain/message_format.hpp"

namespace tessoradb::app::integrator {

namespace sync_operation_file {
namespace {

// Sent as the prefix count when the caller gives none, so a caller that passes this largest value
// explicitly gets the same effect.
constexpr std::uint64_t kWholeOutbox = std::numeric_limits<std::uint64_t>::max();
// The `state` values the polled status is compared with; `poll` accepts each one only in the
// matching client phase.
constexpr std::uint32_t kAwaitingExchange = 1;
constexpr std::uint32_t kExchanged = 2;
constexpr std::uint32_t kCompleted = 3;

// The record is zeroed and stamped with its size and version before the runtime sees it;
// `poll_runtime` passes the same size again as an argument.
TessoraDbRuntimeSyncOperationStatusV1 fresh_operation_status() {
  TessoraDbRuntimeSyncOperationStatusV1 status{};
  status.size = sizeof(status);
  status.version = 1;
  return status;
}

Result<TessoraDbRuntimeSyncOperationStatusV1> poll_runtime(const RuntimeApi& api,
                                                           std::uint64_t operation) {
  auto status = fresh_operation_status();
  if (auto polled = checked_call(api, api.sync_operation_poll, operation, &status,
                                 static_cast<std::uint32_t>(sizeof(status)));
      !polled) {
    return std::unexpected(std::move(polled.error()));
  }
  return status;
}

// The record of an operation with nothing to publish: its reason buffer
// taken and dropped, then kind and token both 0, else `refusal`.
Result<void> expect_empty_outcome(const RuntimeApi& api,
                                  const TessoraDbRuntimeSyncOutcomeV1& record, Error refusal) {
  // The buffer is taken even though its text is not used, and before the check, so that a refused
  // record does not leave it behind.
  auto reason = take_buffer(api, record.reason);
  if (!reason) return std::unexpected(std::move(reason.error()));
  if (record.kind != 0 || record.outcome != 0) return std::unexpected(std::move(refusal));
  return {};
}

// Without a scope this succeeds with an empty optional, so callers treat both cases alike. The
// returned guard must stay in a local variable for as long as the runtime call runs, because
// dropping it ends the guarded call.
Result<std::optional<BucketStorageCallGuard>> enter(
    const std::shared_ptr<BucketStorageCallScope>& scope) {
  if (!scope) return std::optional<BucketStorageCallGuard>{};
  auto guard = BucketStorageCallScope::begin_call(scope);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return std::optional<BucketStorageCallGuard>(std::move(*guard));
}

}  // namespace
}  // namespace sync_operation_file

std::string SyncExchangeRequest::debug_form() const {
  return runtime::format_message("SyncExchangeRequest { has_prepared: {}, operation_handle: {} }",
                                 has_prepared, operation_handle);
}

SyncOperation::SyncOperation(const RuntimeApi& api, SyncExchangeRequest request,
                             std::shared_ptr<BucketStorageCallScope> call_scope) noexcept
    : api_(&api), request_(std::move(request)), call_scope_(std::move(call_scope)) {}

// Opens the runtime operation and reads its first status to build the request. The scope is
// entered before the session is checked or called, and its guard lives until the return, so the
// poll is covered as well.
Result<SyncOperation> SyncOperation::start(const RuntimeApi& api, std::uint64_t session,
                                           std::shared_ptr<BucketStorageCallScope> call_scope,
                                           std::optional<std::uint64_t> prefix_count) {
  using namespace sync_operation_file;
  auto scope = enter(call_scope);
  if (!scope) return std::unexpected(std::move(scope.error()));
  if (auto open = require_open(session, "session"); !open) return std::unexpected(open.error());
  std::uint64_t handle = 0;
  if (auto started = checked_call(api, api.session_start_sync, session,
                                  prefix_count.value_or(kWholeOutbox), &handle);
      !started) {
    return std::unexpected(std::move(started.error()));
  }
  if (auto returned = returned_handle(handle, "sync-operation handle"); !returned) {
    return std::unexpected(std::move(returned.error()));
  }
  // From here the resource releases the operation on every way out.
  auto resource = std::make_shared<SyncOperationResource>(api, handle);
  auto status = poll_runtime(api, handle);
  if (!status) return std::unexpected(std::move(status.error()));
  // A new operation must await its exchange and have no outcome yet, and its flag and token must
  // agree. For example, `has_prepared` 1 with `prepared` 42 passes, as does 0 with 0, but 1 with 0
  // or 0 with 42 is refused.
  const bool consistent = status->state == kAwaitingExchange && status->has_prepared <= 1 &&
                          (status->prepared != 0) == (status->has_prepared == 1) &&
                          status->outcome == 0;
  if (!consistent) return std::unexpected(invalid_state("new sync-operation status"));
  // `resource` is moved into the request, which becomes the operation's own holder; the plain
  // `handle` is kept beside it for comparison and the debug text.
  SyncExchangeRequest request{status->has_prepared == 1, status->prepared, std::move(resource),
                              handle, session};
  return SyncOperation(api, std::move(request), std::move(call_scope));
}

// Comparing the resource pointer as well as the number ties the request to this very operation, so
// an equal handle number held by a different resource does not match.
bool SyncOperation::owns(const SyncExchangeRequest& request) const noexcept {
  return request.operation_handle == request_.operation_handle &&
         request.resource == request_.resource;
}

// An absent outcome matches only an operation that had nothing prepared. A present one must carry
// both the token from the exchange and this operation's resource, so a released outcome, whose
// token is 0, does not match a prepared operation.
bool SyncOperation::matches(const std::optional<PublicationOutcome>& outcome) const noexcept {
  if (!outcome) return exchange_outcome_token_ == 0 && !request_.has_prepared;
  return outcome->handle() == exchange_outcome_token_ && outcome->operation() == request_.resource;
}

// Call it only when `completion_` is set. That optional holds another one: the outer level says
// whether the operation completed, the inner whether there was an outcome. The stored outcome
// stays in place, so the result can be handed out repeatedly.
SyncCompletion SyncOperation::completion_copy() const {
  if (!*completion_) return std::nullopt;
  return (*completion_)->share_operation_outcome();
}

Result<std::variant<SyncExchangeRequest, SyncCompletion>> SyncOperation::poll() {
  using namespace sync_operation_file;
  auto handle = request_.resource->require_open();
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto status = poll_runtime(*api_, *handle);
  if (!status) return std::unexpected(std::move(status.error()));
  // Both tokens are fixed from the client's side: the prepared one since `start`, the outcome one
  // since the exchange. Before the exchange the expected outcome token is still 0.
  if (status->prepared != request_.prepared_token || status->outcome != exchange_outcome_token_) {
    return std::unexpected(sync_errors::operation_capability_changed());
  }
  using Polled = std::variant<SyncExchangeRequest, SyncCompletion>;
  // The request is returned both before and after the exchange, until `complete` has succeeded. If
  // the runtime and client phases disagree, such as state 2 while `exchanged_` is false, control
  // falls through to the error at the end.
  if (!completion_) {
    if ((status->state == kAwaitingExchange && !exchanged_) ||
        (status->state == kExchanged && exchanged_)) {
      return Polled(request_);
    }
  } else if (status->state == kCompleted) {
    return Polled(completion_copy());
  }
  return std::unexpected(sync_errors::unexpected_operation_phase());
}

// Sends the request once. Ownership, phase and handle are checked before the bucket call begins,
// so a refused request does not touch the runtime exchange. `exchanged_` is set only after the
// record has been accepted, so an earlier failure leaves the client phase unchanged.
Result<std::optional<PublicationOutcome>> SyncOperation::exchange_with_uploads(
    const SyncExchangeRequest& request, const Exchange& exchange,
    const std::optional<UploadOptions>& uploads) {
  using namespace sync_operation_file;
  if (!owns(request)) return std::unexpected(sync_errors::request_of_another_operation());
  if (exchanged_ || completion_) {
    return std::unexpected(sync_errors::operation_already_exchanged());
  }
  auto handle = request_.resource->require_open();
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (auto open = exchange.require_open(); !open) return std::unexpected(std::move(open.error()));
  // Kept in a local variable so that the bucket call stays open until this function returns, past
  // the runtime call below.
  auto bucket_call = exchange.begin_bucket_call();
  if (!bucket_call) return std::unexpected(std::move(bucket_call.error()));

  TessoraDbRuntimeSyncOutcomeV1 record{};
  // Captures `record` by reference, so both branches below fill the same record, and null options
  // stand for an exchange without upload settings.
  auto call = [&](const TessoraDbRuntimeUploadOptionsV1* options) {
    return checked_call(*api_, api_->sync_operation_exchange_with_uploads, *handle,
                        exchange.handle(), options, &record,
                        static_cast<std::uint32_t>(sizeof(record)));
  };
  if (uploads) {
    auto exchanged = uploads->with_raw(call);
    // Two levels of failure: the outer result is that of `with_raw` itself, the inner that of the
    // runtime call it ran. Testing only the outer one would treat a failed exchange as done.
    if (!exchanged) return std::unexpected(std::move(exchanged.error()));
    if (!*exchanged) return std::unexpected(std::move(exchanged->error()));
  } else if (auto exchanged = call(nullptr); !exchanged) {
    return std::unexpected(std::move(exchanged.error()));
  }

  if (request_.has_prepared) {
    auto outcome = sync_outcome_from_raw(*api_, record, request_.session, request_.resource);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // Remembered so that `poll` and `complete` can recognise the outcome later, even after the
    // caller has released or dropped the object returned here.
    exchange_outcome_token_ = outcome->handle();
    exchanged_ = true;
    return std::optional<PublicationOutcome>(std::move(*outcome));
  }
  if (auto empty = expect_empty_outcome(*api_, record, sync_errors::outcome_for_empty_operation());
      !empty) {
    return std::unexpected(std::move(empty.error()));
  }
  exchanged_ = true;
  return std::optional<PublicationOutcome>{};
}

Result<std::optional<PublicationOutcome>> SyncOperation::exchange(
    const SyncExchangeRequest& request, const Exchange& exchange) {
  return exchange_with_uploads(request, exchange, std::nullopt);
}

// Finishes the operation with the outcome its exchange gave. Repeating the call with the same
// outcome returns the stored completion without another runtime call, while a different outcome is
// refused.
Result<SyncCompletion> SyncOperation::complete(const SyncExchangeRequest& request,
                                               const std::optional<PublicationOutcome>& outcome) {
  using namespace sync_operation_file;
  if (!owns(request)) return std::unexpected(sync_errors::request_of_another_operation());
  if (completion_) {
    if (matches(outcome)) return completion_copy();
    return std::unexpected(sync_errors::operation_completed_differently());
  }
  if (!exchanged_) return std::unexpected(sync_errors::operation_not_exchanged());
  if (!matches(outcome)) return std::unexpected(sync_errors::operation_outcome_differs());

  // Entered only after the checks on client state, since a repeated or refused completion makes no
  // runtime call and needs no scope.
  auto scope = enter(call_scope_);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto handle = request_.resource->require_open();
  if (!handle) return std::unexpected(std::move(handle.error()));
  TessoraDbRuntimeSyncOutcomeV1 record{};
  if (auto completed = checked_call(*api_, api_->sync_operation_complete, *handle, &record,
                                    static_cast<std::uint32_t>(sizeof(record)));
      !completed) {
    return std::unexpected(std::move(completed.error()));
  }
  if (request_.has_prepared) {
    auto decoded = sync_outcome_from_raw(*api_, record, request_.session, request_.resource);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // The token must be the one from the exchange: if that gave 42, a completion with 43 is
    // refused and `completion_` stays empty. Dropping `decoded` then makes no call, because the
    // operation owns its token.
    if (decoded->handle() != exchange_outcome_token_) {
      return std::unexpected(sync_errors::completed_with_different_outcome());
    }
    completion_.emplace(std::move(*decoded));
  } else {
    if (auto empty =
            expect_empty_outcome(*api_, record, sync_errors::completed_empty_with_outcome());
        !empty) {
      return std::unexpected(std::move(empty.error()));
    }
    // `emplace` sets the outer optional with an empty inner one, meaning completed without an
    // outcome. Assigning `std::nullopt` would clear the outer level and leave the operation
    // looking unfinished.
    completion_.emplace(std::nullopt);
  }
  return completion_copy();
}

// Acts on the shared resource, so requests and outcomes that hold it are refused by `require_open`
// afterwards. A failed release can be tried again.
Result<void> SyncOperation::release() {
  return request_.resource->release();
}

}  // namespace tessoradb::app::integrator
