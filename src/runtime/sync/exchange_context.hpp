// `ExchangeContext`: the remote side of a session's syncs over one bucket.
// It owns the bucket handle, the batch reader and writer its transfers use,
// an optional retention policy with the collection that policy scheduled,
// and the report of the last collection.
//
// Identity: the first prepared sync it publishes binds it, for good, to that
// sync's engine profile and key; prepared syncs of any other identity are
// refused before anything is read.
//
// Maintenance: a collection the retention policy asked for runs before the
// next publication or head check. While it defers (a collection of another
// client holds the bucket) publications fail with sync_deferred and the
// request stays pending; retention decisions never fail a publication, they
// only count their failures. After every collection the retained history
// the context cached is forgotten, since the collection moved the floor.
//
// A context is used by one caller at a time; the caller serialises.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/remote/immutable_batch_reader.hpp"
#include "runtime/remote/retained_history_cache.hpp"
#include "runtime/storage/bucket_storage.hpp"
#include "runtime/sync/batched_uploads.hpp"
#include "runtime/sync/collection.hpp"
#include "runtime/sync/prepared_sync.hpp"
#include "runtime/sync/publication.hpp"
#include "runtime/sync/publication_outcome.hpp"
#include "runtime/sync/retention.hpp"
#include "runtime/sync/sync_exchange_port.hpp"

namespace tessoradb::runtime {

struct ExchangeContextStatus {
  // The length of the verified retained history the context holds; none
  // while unbound or before anything was verified, 0 for a remote verified
  // without head.
  std::optional<std::uint64_t> retained_revisions;
  std::optional<CollectionReport> last_collection;
  std::uint64_t retention_decision_failures = 0;
  bool maintenance_pending = false;

  bool operator==(const ExchangeContextStatus&) const = default;
};

class ExchangeContext final : public SyncExchangePort {
 public:
  // Reads run on up to `read_concurrency` threads, uploads on up to
  // `write_concurrency` with at most 128 objects pending; both kinds of
  // thread are kept until the context and its batch reader are gone. Refused, in this
  // order: `remote::read_concurrency_out_of_range` outside 1..256,
  // `sync::write_concurrency_out_of_range` outside 1..128, and
  // contract_violation for a null bucket or collector.
  static Result<ExchangeContext> with_platform_transfers(
      std::shared_ptr<BucketStorage> bucket, std::unique_ptr<RetentionPolicy> retention_policy,
      std::uint64_t read_concurrency, std::uint64_t write_concurrency,
      std::shared_ptr<CollectorPort> collector);
  // Read and write concurrency 16.
  static Result<ExchangeContext> with_defaults(std::shared_ptr<BucketStorage> bucket,
                                               std::unique_ptr<RetentionPolicy> retention_policy,
                                               std::shared_ptr<CollectorPort> collector);

  // `exchange_with_writer` with the context's own writer.
  Result<PublicationOutcome> exchange(const PreparedSync& prepared) override;
  // Publishes `prepared` through `writer` (see `publication::Publisher`
  // for the outcomes). Before it: contract_violation for a prepared sync of
  // another remote identity; the interrupted resolution of a staged winner
  // as a Conflict, with no maintenance run; pending maintenance, whose error
  // is returned and whose deferral is sync_deferred. After a Published
  // outcome the retention policy decides the next collection.
  Result<PublicationOutcome> exchange_with_writer(const PreparedSync& prepared,
                                                  ImmutableBatchWriter& writer) override;
  // `current_head_revision`, its value dropped.
  Result<void> ensure_current_exchange() override;

  // Runs the pending collection: its report, none when nothing was pending.
  // A deferred report stays pending; the collector's errors are returned
  // and leave it pending too.
  Result<std::optional<CollectionReport>> maintain_pending();
  Result<std::optional<CollectionReport>> maintain() { return maintain_pending(); }

  // The remote head's revision after pending maintenance; none without a
  // head. sync_deferred while scheduled maintenance is deferred, and
  // `remote::head_cleaning`; the bucket's read errors.
  Result<std::optional<Digest>> current_head_revision();

  // One collection now; a report that is not deferred also completes the
  // pending one.
  Result<CollectionReport> collect(std::uint64_t keep_last, bool recover);

  // Fails only with the cache's poisoned lock.
  Result<ExchangeContextStatus> status();

  const std::shared_ptr<BucketStorage>& bucket() const noexcept { return bucket_; }
  const std::shared_ptr<ImmutableBatchWriter>& batch_writer() const noexcept {
    return batch_writer_;
  }
  // Shared by whatever else reads this bucket for the same caller (a
  // rebase's preparer), so that its workers serve them all.
  const std::shared_ptr<const ImmutableBatchReader>& batch_reader() const noexcept {
    return batch_reader_;
  }
  const std::optional<CollectionRequest>& pending_maintenance() const noexcept {
    return pending_maintenance_;
  }

 private:
  ExchangeContext(std::shared_ptr<BucketStorage> bucket,
                  std::shared_ptr<const ImmutableBatchReader> batch_reader,
                  std::shared_ptr<ImmutableBatchWriter> batch_writer,
                  std::unique_ptr<RetentionPolicy> retention_policy,
                  std::shared_ptr<CollectorPort> collector)
      : bucket_(std::move(bucket)),
        batch_reader_(std::move(batch_reader)),
        batch_writer_(std::move(batch_writer)),
        retention_policy_(std::move(retention_policy)),
        collector_(std::move(collector)) {}

  Result<void> bind(const PreparedSync& prepared);
  // A collection run through the context: the cache forgotten whatever its
  // result, then the report kept.
  Result<CollectionReport> run_collection(std::uint64_t keep_last, bool recover);
  void decide_retention();
  void assert_invariants() const;

  // Never null.
  std::shared_ptr<BucketStorage> bucket_;
  std::shared_ptr<const ImmutableBatchReader> batch_reader_;
  std::shared_ptr<ImmutableBatchWriter> batch_writer_;
  // Asked after each publication; none: no collection is ever scheduled.
  std::unique_ptr<RetentionPolicy> retention_policy_;
  std::shared_ptr<CollectorPort> collector_;

  // Invariants: `publication_` is present exactly when the context is bound
  // (to its reader's profile and key); its reader shares `history_cache_`
  // and the context's batch reader, it uploads with `batch_writer_`, and it
  // verifies existing publications exactly when a retention policy is
  // present. `pending_maintenance_` is only ever set while bound.
  std::optional<publication::Publisher> publication_;
  std::shared_ptr<RetainedHistoryCache> history_cache_;
  std::optional<CollectionRequest> pending_maintenance_;
  std::optional<CollectionReport> last_collection_;
  // Saturates.
  std::uint64_t retention_decision_failures_ = 0;
};

}  // namespace tessoradb::runtime
