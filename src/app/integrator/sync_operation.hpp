// The client side of one asynchronous sync of a session: started on the
// session, then exchanged over a remote, completed (which applies a
// publication inside the runtime) and released, with polls in between. The
// client keeps its own view of the operation's state and checks every
// answer of the runtime against it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/integrator/bucket_storage_call_scope.hpp"
#include "app/integrator/client_error.hpp"
#include "app/integrator/exchange.hpp"
#include "app/integrator/runtime_api.hpp"
#include "app/integrator/sync_objects.hpp"
#include "app/integrator/transfer_policies.hpp"

namespace tessoradb::app::integrator {

// What an operation still needs: its exchange step.
struct SyncExchangeRequest {
  // False for an operation with nothing to publish.
  bool has_prepared = false;
  std::uint64_t prepared_token = 0;
  SharedSyncOperation resource;
  std::uint64_t operation_handle = 0;
  std::uint64_t session = 0;

  // "SyncExchangeRequest { has_prepared: true, operation_handle: 7 }".
  std::string debug_form() const;
};

// A completed operation's outcome: the publication or conflict its exchange
// produced, or none for an operation with nothing to publish.
using SyncCompletion = std::optional<PublicationOutcome>;

class SyncOperation {
 public:
  // Starts an operation on the session `session` (opened over `api`,
  // entering `call_scope` when there is one). Called by `Session::start_sync`.
  static Result<SyncOperation> start(const RuntimeApi& api, std::uint64_t session,
                                     std::shared_ptr<BucketStorageCallScope> call_scope,
                                     std::optional<std::uint64_t> prefix_count);

  SyncOperation(SyncOperation&&) noexcept = default;
  SyncOperation& operator=(SyncOperation&&) noexcept = default;

  // The pending request while awaiting the exchange or the completion; the
  // recorded completion once completed.
  Result<std::variant<SyncExchangeRequest, SyncCompletion>> poll();

  // The exchange step over `exchange`; absent for an operation with nothing
  // to publish. Refused once an exchange succeeded.
  Result<std::optional<PublicationOutcome>> exchange_with_uploads(
      const SyncExchangeRequest& request, const Exchange& exchange,
      const std::optional<UploadOptions>& uploads);
  Result<std::optional<PublicationOutcome>> exchange(const SyncExchangeRequest& request,
                                                     const Exchange& exchange);

  // The completion step, given the outcome the exchange returned. Repeated
  // with the same outcome it answers the recorded completion without a call.
  Result<SyncCompletion> complete(const SyncExchangeRequest& request,
                                  const std::optional<PublicationOutcome>& outcome);

  // Releases the runtime operation (and so its tokens); a released one
  // succeeds without a call.
  Result<void> release();

 private:
  SyncOperation(const RuntimeApi& api, SyncExchangeRequest request,
                std::shared_ptr<BucketStorageCallScope> call_scope) noexcept;

  bool owns(const SyncExchangeRequest& request) const noexcept;
  bool matches(const std::optional<PublicationOutcome>& outcome) const noexcept;
  SyncCompletion completion_copy() const;

  const RuntimeApi* api_;
  SyncExchangeRequest request_;
  // Set once completed; holds the empty completion of an empty operation.
  std::optional<SyncCompletion> completion_;
  std::shared_ptr<BucketStorageCallScope> call_scope_;
  // The outcome token the exchange produced; 0 before it and after the
  // exchange of an empty operation.
  std::uint64_t exchange_outcome_token_ = 0;
  bool exchanged_ = false;
};

}  // namespace tessoradb::app::integrator
