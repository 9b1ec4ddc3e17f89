// The collection: observing the cells, the tenure (claim, checks, close),
// the floor move and the deletions. The retained history and the marking
// live in their own files.
#include "runtime/sync/collection/collector.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <variant>

#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/remote/cell_observation.hpp"
#include "runtime/remote/remote_checks.hpp"
#include "runtime/sync/collection/collection_steps.hpp"
#include "runtime/sync/sync_errors.hpp"

namespace tessoradb::runtime {
namespace {

using collection::MarkedKeys;
using collection::RevisionNode;

constexpr int kMaxObservations = 5;
constexpr std::size_t kDeletionBatch = 32;
// In ascending byte order, so listing them in turn lists keys ascending.
constexpr std::array<std::string_view, 5> kCollectedPrefixes = {
    wire_records::kChunkPrefix, wire_records::kManifestPrefix, wire_records::kPiecePrefix,
    wire_records::kProofPrefix, wire_records::kRevisionPrefix};

struct Observation {
  CellObservation cells;
  // Two consecutive readings agreed.
  bool stable = false;
};

Result<Observation> observe_stably(BucketStorage& bucket) {
  auto last = observe_cells(bucket);
  if (!last) return std::unexpected(std::move(last.error()));
  for (int count = 1; count < kMaxObservations; ++count) {
    auto next = observe_cells(bucket);
    if (!next) return std::unexpected(std::move(next.error()));
    const bool agreed = same_cells(*last, *next);
    last = std::move(next);
    if (agreed) return Observation{std::move(*last), true};
  }
  return Observation{std::move(*last), false};
}

// A report for a call that leaves the cells as it found them.
CollectionReport untouched(const CellObservation& cells) {
  return {.floor_before = cells.floor,
          .floor_after = cells.floor,
          .epoch = cells.head->epoch,
          .retained = 0,
          .deleted = 0,
          .deferred = true};
}

struct Close {
  bool won = false;
  // The head epoch this close leaves: raised only when it won.
  std::uint64_t epoch = 0;
};

// Reopens `head` (the head as observed before its claim, or the cleaning
// head itself) with its epoch raised, if the head cell still holds exactly
// `expected`.
Result<Close> close_cleaning(BucketStorage& bucket, std::span<const std::uint8_t> expected,
                             const Head& head) {
  if (head.epoch == std::numeric_limits<std::uint64_t>::max()) {
    return fail(ErrorKind::Integrity, "head epoch is exhausted");
  }
  Head reopened = head;
  reopened.epoch = head.epoch + 1;
  reopened.state = HeadState::Open;
  auto bytes = remote_result(wire_records::encode_head(reopened));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto won = bucket.head_swap(expected, *bytes);
  if (!won) return std::unexpected(std::move(won.error()));
  return Close{*won, *won ? reopened.epoch : head.epoch};
}

// The collection under a won claim: from reading the retained history to
// the close that ends the tenure.
class ClaimedCollection {
 public:
  ClaimedCollection(BucketStorage& bucket, const ImmutableBatchReader& reader,
                    const CellObservation& observed, Bytes cleaning_bytes)
      : bucket_(bucket),
        reader_(reader),
        observed_(observed),
        head_(*observed.head),
        cleaning_bytes_(std::move(cleaning_bytes)) {}

  Result<CollectionReport> run(std::uint64_t keep_last) {
    const std::optional<Digest>& old_floor = observed_.floor;
    auto history = collection::retained_history(bucket_, reader_, head_, old_floor);
    if (!history) return std::unexpected(std::move(history.error()));
    const std::vector<RevisionNode>& revisions = history->newest_first;

    if (!old_floor && revisions.size() < keep_last) {
      auto closed = close();
      if (!closed) return std::unexpected(std::move(closed.error()));
      CollectionReport report;
      report.epoch = closed->epoch;
      report.deferred = !closed->won;
      return report;
    }

    const std::size_t kept = std::min<std::uint64_t>(revisions.size(), keep_last);
    const Digest& new_floor = revisions[kept - 1].name;
    auto marked = collection::mark(bucket_, reader_, std::span(revisions).first(kept),
                                   history->readable_proof);
    if (!marked) return std::unexpected(std::move(marked.error()));
    CollectionReport report{.floor_before = old_floor,
                            .floor_after = old_floor,
                            .epoch = head_.epoch,
                            .retained = marked->size(),
                            .deleted = 0,
                            .deferred = true};

    // Before the floor moves past them: once retired, nothing else tells
    // whether these revisions ever won the head. Copies written by a call
    // that then moves nothing are harmless.
    auto evidence = collection::keep_retirement_evidence(bucket_, revisions, kept);
    if (!evidence) return std::unexpected(std::move(evidence.error()));

    auto held = tenure_held();
    if (!held) return std::unexpected(std::move(held.error()));
    if (!*held) return report;

    if (old_floor != new_floor) {
      CellExpectation expected;
      if (observed_.floor_bytes) expected = std::span<const std::uint8_t>(*observed_.floor_bytes);
      auto moved = bucket_.floor_swap(expected, wire_records::encode_floor(new_floor));
      if (!moved) return std::unexpected(std::move(moved.error()));
      if (!*moved) {
        // Nothing was deleted: the tenure is ours to end, and leaving the
        // head cleaning would make every publisher defer until someone
        // runs a recovery.
        auto closed = close();
        if (!closed) return std::unexpected(std::move(closed.error()));
        report.epoch = closed->epoch;
        return report;
      }
    }
    report.floor_after = new_floor;

    auto candidates = unmarked_keys(*marked, *evidence);
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    for (std::size_t start = 0; start < candidates->size(); start += kDeletionBatch) {
      auto still_held = tenure_held();
      if (!still_held) return std::unexpected(std::move(still_held.error()));
      if (!*still_held) return report;
      const std::size_t end = std::min(candidates->size(), start + kDeletionBatch);
      for (std::size_t at = start; at < end; ++at) {
        if (auto removed = bucket_.remove((*candidates)[at]); !removed) {
          return std::unexpected(std::move(removed.error()));
        }
        ++report.deleted;
      }
    }

    auto closed = close();
    if (!closed) return std::unexpected(std::move(closed.error()));
    report.epoch = closed->epoch;
    report.deferred = !closed->won;
    return report;
  }

  Result<Close> close() { return close_cleaning(bucket_, cleaning_bytes_, head_); }

 private:
  // Whether the head cell still holds exactly this call's cleaning bytes.
  Result<bool> tenure_held() {
    auto current = optional_cell(bucket_.head_get());
    if (!current) return std::unexpected(std::move(current.error()));
    return *current && **current == cleaning_bytes_;
  }

  // Every key under the collected prefixes that is not marked, and every
  // retired copy the evidence made redundant, ascending.
  Result<std::vector<BucketKey>> unmarked_keys(const MarkedKeys& marked,
                                               const collection::RetirementEvidence& evidence) {
    std::vector<BucketKey> candidates;
    for (std::string_view text : kCollectedPrefixes) {
      auto listed = list_prefix(text);
      if (!listed) return std::unexpected(std::move(listed.error()));
      for (BucketKey& key : *listed) {
        if (!marked.contains(key.str())) candidates.push_back(std::move(key));
      }
    }
    auto retired = list_prefix(wire_records::kRetiredPrefix);
    if (!retired) return std::unexpected(std::move(retired.error()));
    for (BucketKey& key : *retired) {
      if (evidence.redundant(key)) candidates.push_back(std::move(key));
    }
    std::ranges::sort(candidates);
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return candidates;
  }

  Result<std::vector<BucketKey>> list_prefix(std::string_view text) {
    auto prefix = BucketPrefix::parse(text);
    if (!prefix) return fail(ErrorKind::InternalFailure, "collected prefix is invalid: {}", text);
    return bucket_.list(*prefix);
  }

  BucketStorage& bucket_;
  const ImmutableBatchReader& reader_;
  const CellObservation& observed_;
  const Head& head_;
  const Bytes cleaning_bytes_;
};

}  // namespace

Collector::Collector(std::shared_ptr<BucketStorage> bucket,
                     std::shared_ptr<const ImmutableBatchReader> reader)
    : bucket_(std::move(bucket)), reader_(std::move(reader)) {}

Result<Collector> Collector::with_platform_reader(std::shared_ptr<BucketStorage> bucket,
                                                  std::uint64_t read_concurrency) {
  // An exchange's collector runs after publications for as long as the
  // exchange is open, each collection in many small batches: its workers
  // are kept between them rather than started and joined by each batch.
  auto reader = PlatformImmutableBatchReader::with_kept_workers(read_concurrency);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return Collector(std::move(bucket),
                   std::make_shared<const PlatformImmutableBatchReader>(std::move(*reader)));
}

Result<CollectionReport> Collector::collect(std::uint64_t keep_last, bool recover_abandoned) {
  if (keep_last == 0) return std::unexpected(sync::keep_last_not_positive());
  BucketStorage& bucket = *bucket_;
  auto observation = observe_stably(bucket);
  if (!observation) return std::unexpected(std::move(observation.error()));
  const CellObservation& cells = observation->cells;
  if (!cells.head) return CollectionReport{};
  const Head& head = *cells.head;

  const bool cleaning = head.state == HeadState::Cleaning;
  if (!observation->stable || recover_abandoned != cleaning) return untouched(cells);

  // Held until this call has nothing left to write. A collector that holds
  // it is alive, so its tenure is neither reopened nor claimed over.
  auto liveness = bucket.try_lock_collector_liveness();
  if (!liveness) return std::unexpected(std::move(liveness.error()));
  if (std::holds_alternative<LivenessLockBusy>(*liveness)) return untouched(cells);

  if (cleaning) {
    auto closed = close_cleaning(bucket, *cells.head_bytes, head);
    if (!closed) return std::unexpected(std::move(closed.error()));
    CollectionReport report = untouched(cells);
    report.epoch = closed->epoch;
    return report;
  }

  Head cleaning_head = head;
  cleaning_head.state = HeadState::Cleaning;
  auto cleaning_bytes = remote_result(wire_records::encode_head(cleaning_head));
  if (!cleaning_bytes) return std::unexpected(std::move(cleaning_bytes.error()));
  auto claimed = bucket.head_swap(*cells.head_bytes, *cleaning_bytes);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (!*claimed) return untouched(cells);

  ClaimedCollection collection(bucket, *reader_, cells, std::move(*cleaning_bytes));
  auto report = collection.run(keep_last);
  if (!report) {
    // Best effort: the failure is what the caller needs to see.
    (void)collection.close();
    return std::unexpected(std::move(report.error()));
  }
  return report;
}

Result<CollectionReport> collect(std::shared_ptr<BucketStorage> bucket, std::uint64_t keep_last,
                                 bool recover_abandoned) {
  constexpr std::uint64_t kDefaultReadConcurrency = 16;
  auto collector = Collector::with_platform_reader(std::move(bucket), kDefaultReadConcurrency);
  if (!collector) return std::unexpected(std::move(collector.error()));
  return collector->collect(keep_last, recover_abandoned);
}

}  // namespace tessoradb::runtime
