// The application's handle on one bucket: a bucket directory, or object
// storage the host provides through a runtime bucket adapter. It owns one
// client exchange, which every database and snapshot opened over it borrows
// through a reference of its own; the Remote cannot be closed while any such
// reference is held, and the exchange itself closes when the last goes.
//
// A Remote has no lock of its own: calls on one Remote take turns (the C
// interface serialises them), while borrowers on other threads may take and
// drop references at any time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "app/integrator/exchange.hpp"
#include "app/integrator/exchange_records.hpp"
#include "app/sdk/application_options.hpp"
#include "app/sdk/tessoradb_error.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::app {

// What a database or snapshot holds of the Remote it was opened over: the
// exchange stays open while this lives.
using RemoteReference = std::shared_ptr<const integrator::Exchange>;

struct RemoteStatus {
  // How many revisions the bucket retains, when the runtime knows.
  std::optional<std::uint64_t> retained_count;
  // Retention decisions after a publication that failed since the Remote
  // opened (saturating).
  std::uint64_t maintenance_failures = 0;
  // A collection scheduled after a publication has not run yet.
  bool maintenance_pending = false;
  bool closed = false;

  bool operator==(const RemoteStatus&) const = default;
};

class Remote {
 public:
  // Refuses an empty path, then concurrency outside its bounds, before
  // opening anything.
  static Result<Remote> from_directory_with_options(std::string_view path,
                                                    const RemoteOptions& options);
  static Result<Remote> from_directory(std::string_view path);
  // The adapter is handed to the runtime unchanged.
  static Result<Remote> from_runtime_storage_with_options(
      const TessoraDbRuntimeBucketAdapterV1& adapter, const RemoteOptions& options);

  Remote(Remote&&) noexcept = default;
  Remote& operator=(Remote&&) noexcept = default;
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;
  // Drops the Remote's own reference; the exchange closes with the last one.
  ~Remote() = default;

  // The exchange, for the duration of one call.
  Result<const integrator::Exchange*> require_open() const;
  // A further reference, taken by each database or snapshot opened over it.
  Result<RemoteReference> shared_runtime() const;

  // Refused while a database or snapshot still holds a reference; a failed
  // close of the exchange leaves the Remote open. Closing twice succeeds.
  Result<void> close();
  // Takes no lock; a closed Remote reports {none, 0, false, closed}.
  Result<RemoteStatus> status() const;
  // Collects the bucket keeping the newest `keep_last` of `policy`, which
  // must be bounded; the Remote's own retention is not consulted.
  Result<integrator::CollectionReport> collect(const RetentionPolicy& policy) const;
  // Collects as the Remote's own retention says (keeping 10 when it is
  // unbounded), first closing a collection an earlier process abandoned
  // instead of deferring to it.
  Result<integrator::CollectionReport> recover_abandoned_collection() const;

  // The `keep_last` a recovery passes: the Remote's own retention, or 10
  // when it is unbounded (a recovery never collects, but keeps the rule).
  std::uint64_t recovery_keep_last() const noexcept;
  // Whether the bucket tells a live collector from a dead one (a directory
  // does, through its collector lock; host storage has no such lock), so
  // that a sync may end an abandoned collection without being asked.
  bool tells_live_collectors() const noexcept { return tells_live_collectors_; }

  const RetentionPolicy& retention() const noexcept { return retention_; }
  std::uint32_t read_concurrency() const noexcept { return read_concurrency_; }
  std::uint32_t write_concurrency() const noexcept { return write_concurrency_; }
  bool closed() const noexcept { return closed_; }

 private:
  Remote(const RemoteOptions& options, integrator::Exchange exchange, bool tells_live_collectors);

  RetentionPolicy retention_;
  bool tells_live_collectors_ = false;
  std::uint32_t read_concurrency_ = 0;
  std::uint32_t write_concurrency_ = 0;
  // The Remote's own reference; borrowers hold copies. Empty once moved from.
  std::shared_ptr<integrator::Exchange> exchange_;
  bool closed_ = false;
};

namespace admin {

// Copies the database published in `source`'s bucket into `target`'s under
// `new_key` (from `source_revision` when given, else the head), reading with
// `source_key` when the source is sealed. The two must be distinct Remotes,
// which is checked before anything else. Running it again once the target
// holds the rotation writes nothing and reports the same target revision.
Result<integrator::KeyRotationReport> reencrypt(
    const Remote& source, const Remote& target, const std::array<std::uint8_t, 32>& new_key,
    const std::optional<std::array<std::uint8_t, 32>>& source_key = std::nullopt,
    const std::optional<std::array<std::uint8_t, 32>>& source_revision = std::nullopt);

}  // namespace admin

}  // namespace tessoradb::app
