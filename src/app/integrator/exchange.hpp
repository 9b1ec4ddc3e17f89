// The client object of one runtime exchange: a remote bucket, a directory or
// the host's bucket callbacks, bound for synchronisation. It owns the
// runtime handle (0 once closed); dropping it closes it and discards the
// outcome. Every method refuses a closed exchange before calling the runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "app/integrator/bucket_storage_call_scope.hpp"
#include "app/integrator/client_error.hpp"
#include "app/integrator/exchange_records.hpp"
#include "app/integrator/runtime_api.hpp"
#include "app/integrator/transfer_policies.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::app::integrator {

class PreparedSync;
class PublicationOutcome;

class Exchange {
 public:
  // Opens over the bucket directory `root` (UTF-8 bytes). The layout contract
  // is checked first, then the path.
  static Result<Exchange> open_filesystem(std::string_view root, const ExchangeOptions& options,
                                          const RuntimeApi& api = native_runtime_api());
  // Opens over the host's bucket callbacks, passed to the runtime unchanged;
  // the runtime calls them during this exchange's later calls.
  static Result<Exchange> open_with_bucket(const TessoraDbRuntimeBucketAdapterV1& adapter,
                                           const ExchangeOptions& options,
                                           const RuntimeApi& api = native_runtime_api());

  Exchange(Exchange&& other) noexcept;
  Exchange& operator=(Exchange&& other) noexcept;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();

  std::uint64_t handle() const noexcept { return handle_; }
  const RuntimeApi& api() const noexcept { return *api_; }

  // The handle, or the closed-exchange refusal once the exchange is closed.
  Result<std::uint64_t> require_open() const;
  // Inside the call scope of client-implemented storage; none without one.
  Result<std::optional<BucketStorageCallGuard>> begin_bucket_call() const;
  // That scope, shared with the sessions opened over this exchange; null
  // without one.
  std::shared_ptr<BucketStorageCallScope> call_scope() const noexcept {
    return adapter_ ? adapter_->scope : nullptr;
  }

  // Succeeds when the remote head is current for a sync with nothing to
  // publish; otherwise the runtime's reason.
  Result<void> ensure_current() const;
  // The remote head revision; none for a bucket without a head.
  Result<std::optional<Digest>> current_revision() const;
  // The bucket's counters as the runtime filled them, unchecked.
  Result<TessoraDbRuntimeBucketCounterSnapshotV1> bucket_counters() const;
  Result<ExchangeStatus> status() const;
  // Collects the bucket keeping the newest `keep_last` revisions (positive,
  // checked before anything else); `recover_abandoned` closes a cleaning
  // tenure an earlier collection left. Always a report.
  Result<CollectionReport> collect(std::uint64_t keep_last, bool recover_abandoned) const;
  // Runs the maintenance the retention policy scheduled; none when there was
  // nothing to report.
  Result<std::optional<CollectionReport>> maintain() const;

  // Publishes `prepared` through this exchange, with `uploads` applied to its
  // uploads (none: the exchange's own). The outcome belongs to the session
  // that prepared the sync; the prepared token stays registered.
  Result<PublicationOutcome> exchange_with_uploads(
      const PreparedSync& prepared, const std::optional<UploadOptions>& uploads) const;
  Result<PublicationOutcome> exchange(const PreparedSync& prepared) const;

  // Copies the database published in this exchange's bucket into `target`'s
  // under `options.new_key`.
  Result<KeyRotationReport> rotate_encryption_key(const Exchange& target,
                                                  const KeyRotationOptions& options) const;

  // Closes, then releases, the runtime exchange. A closed exchange succeeds
  // at once; a failed close or release keeps the handle, so it can be retried.
  Result<void> close();

 private:
  Exchange(const RuntimeApi& api, std::uint64_t handle) noexcept : api_(&api), handle_(handle) {}

  // One runtime call on the live handle, inside the call scope if there is
  // one; the scope is left when this ends.
  struct OpenCall {
    std::uint64_t handle;
    std::optional<BucketStorageCallGuard> scope;
  };
  Result<OpenCall> begin_call() const;

  static Result<Exchange> opened(const RuntimeApi& api, std::int32_t status,
                                 const TessoraDbRuntimeErrorV1& error, std::uint64_t handle);

  const RuntimeApi* api_;
  std::uint64_t handle_;  // 0 once closed
  // Storage the client implements itself, kept alive while the runtime may
  // call it; the exchanges opened here have none.
  std::optional<BucketStorageAdapterOwner> adapter_;
};

}  // namespace tessoradb::app::integrator
