// `SyncOperation`: one sync split into steps that may run apart, on other
// threads and at other times. Starting it prepares the local side; the
// exchange with the bucket is handed out as a work item and its result
// handed back; the completion that applies the outcome locally goes the
// same way. The operation checks at every step that the work belongs to it
// and comes in order, and moves forward only on success: a failed exchange
// or completion may be begun again.
//
//   AwaitingExchange ─begin_exchange→ (exchange active) ─finish_exchange ok→
//   ExchangeFinished ─begin_completion→ (completion active)
//   ─finish_completion ok→ Completed (final)
//
// Every refusal is contract_violation and leaves the state as it was, but
// for the active flag of the step being finished, which is cleared. The
// operation has no lock: its owner calls it one step at a time. Work items
// hold no reference to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "runtime/domain/error.hpp"
#include "runtime/sync/batched_uploads.hpp"
#include "runtime/sync/local_sync_port.hpp"
#include "runtime/sync/prepared_sync.hpp"
#include "runtime/sync/publication_outcome.hpp"
#include "runtime/sync/sync_exchange_port.hpp"

namespace tessoradb::runtime {

// What the exchange step must publish: none when nothing awaited
// publication (the exchange then only checks the remote head).
struct SyncExchangeRequest {
  std::optional<PreparedSync> prepared;
  std::uint64_t operation_id = 0;

  // "SyncExchangeRequest { operation_id: …, has_prepared: … }".
  std::string debug_string() const;
};

struct SyncExchangeWork {
  std::optional<PreparedSync> prepared;
  std::uint64_t operation_id = 0;

  // With a prepared sync, its publication; without, the head check and no
  // outcome. The exchange's errors unchanged.
  Result<std::optional<PublicationOutcome>> execute(SyncExchangePort& exchange) const;
  // The same, uploading through `writer` (unused without a prepared sync).
  Result<std::optional<PublicationOutcome>> execute_with_writer(SyncExchangePort& exchange,
                                                                ImmutableBatchWriter& writer) const;
};

struct SyncCompletionWork {
  std::optional<PublicationOutcome> outcome;
  std::uint64_t operation_id = 0;

  // Applies a Published outcome locally; a conflict or no outcome needs
  // nothing. The port's errors unchanged.
  Result<void> execute(LocalSyncPort& local) const;
};

// What `begin_completion` hands out: the work, or, for an operation already
// completed, its final outcome.
struct SyncAlreadyCompleted {
  std::optional<PublicationOutcome> outcome;
};
using SyncCompletionStart = std::variant<SyncCompletionWork, SyncAlreadyCompleted>;

// What `poll` answers.
struct SyncPending {
  SyncExchangeRequest request;
};
struct SyncCompleted {
  std::optional<PublicationOutcome> outcome;
};
using SyncPoll = std::variant<SyncPending, SyncCompleted>;

// The next id of the process-wide counter (from 1, never reused);
// internal_failure at the last value.
Result<std::uint64_t> allocate_operation_id();
// Sets the counter's next value. For tests.
void testing_set_next_operation_id(std::uint64_t next);

class SyncOperation {
 public:
  struct AwaitingExchange {
    bool exchange_active = false;
  };
  struct ExchangeFinished {
    // None for an operation without a prepared sync.
    std::optional<PublicationOutcome> outcome;
    bool completion_active = false;
  };
  struct Completed {
    std::optional<PublicationOutcome> outcome;
  };
  using State = std::variant<AwaitingExchange, ExchangeFinished, Completed>;

  // Prepares the local side (`count` pending commits, all when absent) and
  // takes an id. The port's and the counter's errors.
  static Result<SyncOperation> start(LocalSyncPort& local, std::optional<std::uint64_t> count);

  // Pending with the request until completed, then the final outcome.
  SyncPoll poll() const;

  // Hands out the exchange. Refused for another operation's request, while
  // an exchange is out, and once the exchange succeeded.
  Result<SyncExchangeWork> begin_exchange(const SyncExchangeRequest& request);
  // Takes back the exchange with its result: the outcome, or the result's
  // error (a new exchange may then begin). Refused for another operation's
  // work, out of order, for an absent outcome of a prepared sync, an outcome
  // of another prefix, and any outcome of an operation without prepared
  // sync.
  Result<std::optional<PublicationOutcome>> finish_exchange(
      SyncExchangeWork work, Result<std::optional<PublicationOutcome>> result);

  // Hands out the completion of `presented`, which must be the exchange's
  // outcome; once completed, answers that outcome again without work.
  // Refused for another operation's request, while a completion is out and
  // before the exchange succeeded.
  Result<SyncCompletionStart> begin_completion(const SyncExchangeRequest& request,
                                               const std::optional<PublicationOutcome>& presented);
  // Takes back the completion with its result: the final outcome, or the
  // result's error (the completion may then begin again).
  Result<std::optional<PublicationOutcome>> finish_completion(const SyncCompletionWork& work,
                                                              Result<void> result);

  std::uint64_t operation_id() const noexcept { return request_.operation_id; }
  const SyncExchangeRequest& request() const noexcept { return request_; }
  const State& state() const noexcept { return state_; }

 private:
  explicit SyncOperation(SyncExchangeRequest request) : request_(std::move(request)) {}

  SyncExchangeRequest request_;  // fixed at start
  State state_ = AwaitingExchange{};
};

}  // namespace tessoradb::runtime
