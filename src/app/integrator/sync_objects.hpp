// The runtime's intermediate sync objects as the client holds them: a
// prepared sync, the outcome of one exchange and a prepared rebase, each a
// runtime token the client object releases once (on `release` or when it is
// dropped, keeping the token when a release failed so it can be retried),
// and the shared owner of an asynchronous sync operation's handle.
//
// A prepared sync or outcome that belongs to a sync operation carries the
// operation's shared resource: the operation owns its tokens, so releasing
// such an object calls nothing, and it is unusable once the operation has
// been released.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/integrator/client_error.hpp"
#include "app/integrator/runtime_api.hpp"
#include "app/integrator/sync_digest.hpp"
#include "runtime/platform/poisonable_mutex.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::app::integrator {

// One runtime sync-operation handle, shared by the operation and every
// prepared sync and outcome that belongs to it; the last holder to drop it
// releases the operation (ignoring the result) unless it was released.
class SyncOperationResource {
 public:
  SyncOperationResource(const RuntimeApi& api, std::uint64_t handle) noexcept
      : api_(&api), handle_(handle) {}
  ~SyncOperationResource();
  SyncOperationResource(const SyncOperationResource&) = delete;
  SyncOperationResource& operator=(const SyncOperationResource&) = delete;

  // The operation handle; refused once released, or once a failure under the
  // handle's lock has poisoned it.
  Result<std::uint64_t> require_open() const;
  // Releases the runtime operation; a released one succeeds without a call,
  // a failed release keeps the handle.
  Result<void> release();

 private:
  const RuntimeApi* api_;
  mutable runtime::PoisonableMutex mutex_;
  std::uint64_t handle_;  // 0 once released
};

using SharedSyncOperation = std::shared_ptr<SyncOperationResource>;

class PreparedSync {
 public:
  PreparedSync(const RuntimeApi& api, std::uint64_t handle, std::uint64_t session,
               SharedSyncOperation operation = nullptr) noexcept
      : api_(&api), handle_(handle), session_(session), operation_(std::move(operation)) {}
  PreparedSync(PreparedSync&& other) noexcept;
  PreparedSync& operator=(PreparedSync&& other) noexcept;
  ~PreparedSync();

  std::uint64_t handle() const noexcept { return handle_; }
  std::uint64_t session() const noexcept { return session_; }
  const SharedSyncOperation& operation() const noexcept { return operation_; }

  // The token for a call: its operation (if any) still open, then the token
  // itself not released.
  Result<std::uint64_t> require_open() const;
  Result<void> release();

 private:
  const RuntimeApi* api_;
  std::uint64_t handle_;  // 0 once released
  std::uint64_t session_;
  SharedSyncOperation operation_;
};

// The outcome of one exchange: a publication or a conflict.
class PublicationOutcome {
 public:
  PublicationOutcome(PublicationOutcome&& other) noexcept;
  PublicationOutcome& operator=(PublicationOutcome&& other) noexcept;
  ~PublicationOutcome();

  bool published = false;
  std::uint64_t head_epoch = 0;
  bool has_remote_epoch = false;
  std::uint64_t remote_epoch = 0;
  // The conflict reason; empty for a publication.
  std::string reason;
  // The identifier of the prepared sync the exchange carried.
  Digest identifier{};
  std::uint64_t transaction_count = 0;
  // 1 published, 2 conflict.
  std::uint32_t kind = 0;
  std::optional<Digest> base_revision;
  // Present exactly for a publication.
  std::optional<Digest> revision;
  std::optional<Digest> remote_revision;

  std::uint64_t handle() const noexcept { return handle_; }
  std::uint64_t session() const noexcept { return session_; }
  const SharedSyncOperation& operation() const noexcept { return operation_; }

  // The token for a call: its operation (if any) still open, then the token
  // not released.
  Result<std::uint64_t> require_open() const;
  Result<void> release();

  // A second holder of an outcome that a sync operation owns (its token is
  // the operation's, so neither copy releases it); none for any other.
  std::optional<PublicationOutcome> share_operation_outcome() const;

 private:
  friend Result<PublicationOutcome> sync_outcome_from_raw(const RuntimeApi&,
                                                          const TessoraDbRuntimeSyncOutcomeV1&,
                                                          std::uint64_t, SharedSyncOperation);
  PublicationOutcome(const RuntimeApi& api, std::uint64_t handle, std::uint64_t session,
                     SharedSyncOperation operation) noexcept
      : api_(&api), handle_(handle), session_(session), operation_(std::move(operation)) {}

  const RuntimeApi* api_;
  std::uint64_t handle_;  // 0 once released
  std::uint64_t session_;
  SharedSyncOperation operation_;
};

// The outcome a runtime call wrote into `record`, owned by `session` (and
// `operation`, when given). The reason buffer is taken first; a record the
// client refuses (an invalid outcome, or an unusable reason buffer) has its
// outcome token released unless an
// operation owns it, so nothing leaks.
Result<PublicationOutcome> sync_outcome_from_raw(const RuntimeApi& api,
                                                 const TessoraDbRuntimeSyncOutcomeV1& record,
                                                 std::uint64_t session,
                                                 SharedSyncOperation operation = nullptr);

class PreparedRebase {
 public:
  PreparedRebase(const RuntimeApi& api, std::uint64_t handle, std::uint64_t session) noexcept
      : api_(&api), handle_(handle), session_(session) {}
  PreparedRebase(PreparedRebase&& other) noexcept;
  PreparedRebase& operator=(PreparedRebase&& other) noexcept;
  ~PreparedRebase();

  std::uint64_t handle() const noexcept { return handle_; }
  std::uint64_t session() const noexcept { return session_; }

  Result<void> release();

 private:
  const RuntimeApi* api_;
  std::uint64_t handle_;  // 0 once released
  std::uint64_t session_;
};

}  // namespace tessoradb::app::integrator
