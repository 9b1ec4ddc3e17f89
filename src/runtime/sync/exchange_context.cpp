/*
 * Publishes prepared changes to one bucket and runs retention collections between publications.
 * The first exchange binds the context to an engine profile and encryption key, and later
 * exchanges must match them. Each exchange completes pending maintenance before it publishes; a
 * published result then lets the retention policy schedule the next collection, which waits for
 * the following exchange or head query. The publisher and this context share one history cache:
 * the policy decides from it, and every collection invalidates it.
 */
#include "runtime/sync/exchange_context.hpp"

#include <cassert>
#include <limits>
#include <utility>
#include <variant>

#include "runtime/remote/cell_observation.hpp"
#include "runtime/remote/remote_errors.hpp"
#include "runtime/sync/sync_errors.hpp"

namespace tessoradb::runtime {
namespace {

// Turns a deferred report into an error for the callers whose own result has no place for a
// report.
std::unexpected<TessoraDbRuntimeError> scheduled_maintenance_deferred() {
  return fail(ErrorKind::SyncDeferred, "scheduled retention maintenance was deferred");
}

}  // namespace

// A null retention policy is accepted and means that no maintenance is ever scheduled. A null
// bucket or collector is refused, but only after both transfer pools were created, so a
// concurrency error is reported first.
Result<ExchangeContext> ExchangeContext::with_platform_transfers(
    std::shared_ptr<BucketStorage> bucket, std::unique_ptr<RetentionPolicy> retention_policy,
    std::uint64_t read_concurrency, std::uint64_t write_concurrency,
    std::shared_ptr<CollectorPort> collector) {
  // An exchange publishes and pulls again and again: its download and
  // upload workers are started once and end with it (and with the
  // preparers that borrowed its reader), not started and joined by every
  // batch.
  auto reader = PlatformImmutableBatchReader::with_kept_workers(read_concurrency);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto writer = PlatformImmutableBatchWriter::with_kept_workers(write_concurrency);
  if (!writer) return std::unexpected(std::move(writer.error()));
  if (bucket == nullptr || collector == nullptr) {
    return fail(ErrorKind::ContractViolation, "exchange context requires a bucket and a collector");
  }
  return ExchangeContext(std::move(bucket),
                         std::make_shared<const PlatformImmutableBatchReader>(std::move(*reader)),
                         std::make_shared<PlatformImmutableBatchWriter>(std::move(*writer)),
                         std::move(retention_policy), std::move(collector));
}

Result<ExchangeContext> ExchangeContext::with_defaults(
    std::shared_ptr<BucketStorage> bucket, std::unique_ptr<RetentionPolicy> retention_policy,
    std::shared_ptr<CollectorPort> collector) {
  return with_platform_transfers(std::move(bucket), std::move(retention_policy), 16, 16,
                                 std::move(collector));
}

// The first successful call creates the publisher and its cache; later calls only compare
// identities and change nothing.
Result<void> ExchangeContext::bind(const PreparedSync& prepared) {
  if (publication_) {
    const RemoteReader& reader = publication_->reader();
    // The publisher and the cache were built for the first profile and key, so a mismatch in
    // either one is refused instead of rebinding.
    if (prepared.engine_profile() != reader.engine_profile() ||
        prepared.encryption_key() != reader.encryption_key()) {
      return std::unexpected(sync::foreign_remote_identity());
    }
    return {};
  }
  // The cache stays local until the publisher exists. If creation fails, both members remain unset
  // and a later call can bind afresh.
  auto cache = std::make_shared<RetainedHistoryCache>(bucket_, prepared.engine_profile(),
                                                      prepared.encryption_key());
  auto publication = publication::Publisher::create(
      bucket_, prepared.engine_profile(), prepared.encryption_key(), batch_reader_, cache,
      batch_writer_, retention_policy_ != nullptr);
  if (!publication) return std::unexpected(std::move(publication.error()));
  // The publisher and cache members are set together, since the invariants require both or
  // neither.
  publication_.emplace(std::move(*publication));
  history_cache_ = std::move(cache);
  assert_invariants();
  return {};
}

Result<PublicationOutcome> ExchangeContext::exchange(const PreparedSync& prepared) {
  return exchange_with_writer(prepared, *batch_writer_);
}

// The given writer serves this exchange only; the bound publisher keeps the context's own. Binding
// comes first, so a foreign identity is refused before maintenance or publication touches the
// bucket.
Result<PublicationOutcome> ExchangeContext::exchange_with_writer(const PreparedSync& prepared,
                                                                 ImmutableBatchWriter& writer) {
  if (auto bound = bind(prepared); !bound) return std::unexpected(std::move(bound.error()));
  // A staged winner means the conflict's resolution already began: it must
  // be completed before anything, maintenance included, touches the bucket.
  if (auto interrupted = publication::interrupted_resolution(prepared)) {
    return std::move(*interrupted);
  }
  auto maintained = maintain_pending();
  if (!maintained) return std::unexpected(std::move(maintained.error()));
  // An empty result means nothing was pending and the exchange goes on. A deferral stops it before
  // publishing and leaves the maintenance pending, so the next exchange tries again.
  if (*maintained && (*maintained)->deferred) {
    return scheduled_maintenance_deferred();
  }

  auto outcome = publication_->exchange_with_writer(prepared, writer);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // Other outcomes schedule nothing, and neither does a context without a policy.
  if (std::holds_alternative<PublishedSync>(*outcome) && retention_policy_ != nullptr) {
    decide_retention();
  }
  return outcome;
}

// The publication has already succeeded by now, so a failure here must not turn it into an error:
// it is only counted, and status reports the count.
void ExchangeContext::decide_retention() {
  const auto count_failure = [this] {
    // The counter stops at its maximum instead of wrapping to zero, which would read as no
    // failures.
    if (retention_decision_failures_ != std::numeric_limits<std::uint64_t>::max()) {
      ++retention_decision_failures_;
    }
  };
  // The history the publication just verified or extended; a cache that
  // could not follow the publication holds nothing, and nothing is decided
  // until a later publication verifies it again.
  auto retained = history_cache_->retained_revisions();
  if (!retained) return count_failure();
  if (!*retained) return;
  auto decision = retention_policy_->decide(**retained);
  if (!decision) return count_failure();
  // Overwrites no waiting decision, because the exchange finished any earlier one before it
  // published.
  pending_maintenance_ = std::move(*decision);
  assert_invariants();
}

Result<std::optional<CollectionReport>> ExchangeContext::maintain_pending() {
  if (!pending_maintenance_) return std::optional<CollectionReport>();
  if (!publication_) {
    return fail(ErrorKind::InternalFailure,
                "pending maintenance requires a bound publication context");
  }
  // Scheduled maintenance never asks for recovery of an abandoned tenure; only a direct collect
  // call can.
  auto report = run_collection(pending_maintenance_->keep_last(), false);
  if (!report) return std::unexpected(std::move(report.error()));
  return std::optional<CollectionReport>(std::move(*report));
}

Result<CollectionReport> ExchangeContext::collect(std::uint64_t keep_last, bool recover) {
  return run_collection(keep_last, recover);
}

// Scheduled and direct collections both pass through here, so both invalidate the cache. Any
// report that is not deferred settles the pending decision, whatever keep_last it used: with 5
// pending, a completed direct call for 10 clears it.
Result<CollectionReport> ExchangeContext::run_collection(std::uint64_t keep_last, bool recover) {
  auto report = collector_->collect(keep_last, recover);
  // Whatever the collection did before it ended, the floor may have moved:
  // the cached history is no longer evidence of anything.
  Result<void> invalidated;
  // The cache is null until the first bind, and a direct collection may run before that.
  // Invalidation precedes both error checks, so a failed collection still drops the cached
  // history.
  if (history_cache_ != nullptr) invalidated = history_cache_->invalidate();
  if (!report) return std::unexpected(std::move(report.error()));
  if (!invalidated) return std::unexpected(std::move(invalidated.error()));
  // Deferred reports are recorded too, while a failed call leaves the previous report in place.
  last_collection_ = *report;
  if (!report->deferred) pending_maintenance_.reset();
  return report;
}

// Not a pure query: it first runs pending maintenance, which may delete objects and change the
// head. An empty digest means the bucket has no head.
Result<std::optional<Digest>> ExchangeContext::current_head_revision() {
  auto maintained = maintain_pending();
  if (!maintained) return std::unexpected(std::move(maintained.error()));
  if (*maintained && (*maintained)->deferred) {
    return scheduled_maintenance_deferred();
  }
  // Read after maintenance, because a collection rewrites the head cell.
  auto observed = observe_cells(*bucket_);
  if (!observed) return std::unexpected(std::move(observed.error()));
  if (!observed->head) return std::optional<Digest>();
  if (observed->head->state == HeadState::Cleaning) {
    return std::unexpected(remote::head_cleaning());
  }
  return std::optional<Digest>(observed->head->revision);
}

// Keeps only the success or failure of the head query, so a bucket without a head passes.
Result<void> ExchangeContext::ensure_current_exchange() {
  auto head = current_head_revision();
  if (!head) return std::unexpected(std::move(head.error()));
  return {};
}

Result<ExchangeContextStatus> ExchangeContext::status() {
  ExchangeContextStatus status;
  // Before the first bind there is no cache, and the retained revisions keep their default value.
  if (history_cache_ != nullptr) {
    auto retained = history_cache_->retained_revisions();
    if (!retained) return std::unexpected(std::move(retained.error()));
    status.retained_revisions = *retained;
  }
  status.last_collection = last_collection_;
  status.retention_decision_failures = retention_decision_failures_;
  status.maintenance_pending = pending_maintenance_.has_value();
  return status;
}

void ExchangeContext::assert_invariants() const {
  assert(bucket_ != nullptr && batch_reader_ != nullptr && batch_writer_ != nullptr &&
         collector_ != nullptr);
  assert(publication_.has_value() == (history_cache_ != nullptr));
  // Compares the shared objects themselves: invalidating a different cache would leave the
  // publisher working from stale history.
  assert(!publication_ ||
         (publication_->reader().history_cache() == history_cache_ &&
          publication_->writer() == batch_writer_ &&
          publication_->verify_existing_publication() == (retention_policy_ != nullptr)));
  // While this holds, the unbound check in maintain_pending cannot fail.
  assert(!pending_maintenance_ || publication_);
}

}  // namespace tessoradb::runtime
