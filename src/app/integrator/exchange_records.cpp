/*
 * Translates between the client's option and report types and the fixed-layout records of the
 * runtime. Outgoing records start zeroed and then receive their size, version and values, so an
 * option left out reaches the runtime as zeros. Incoming records are validated before a result is
 * returned, and the first contradiction ends the reading with an error instead of a partly filled
 * value. A collection report can arrive in two different records; both are reduced to one common
 * body so that a single decoder applies the same rules. No state is kept between calls.
 */
#include "app/integrator/exchange_records.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "app/integrator/call_discipline.hpp"
#include "app/integrator/client_errors.hpp"
#include "app/integrator/exchange_errors.hpp"

namespace tessoradb::app::integrator {

namespace {

// Bits of the key rotation record's flags word. Each marks its 32-byte field as given, so a digest
// that is itself all zeros can still be told apart from one left out.
constexpr std::uint32_t kSourceKeyPresent = 1u << 0;
constexpr std::uint32_t kSourceRevisionPresent = 1u << 1;

// Taking the field as a reference to an array of 32 bytes means a bare pointer or a field of
// another length does not compile. The length copied is the digest's own, so the two sizes have to
// stay in step.
void copy_into(std::uint8_t (&field)[32], const Digest& digest) noexcept {
  std::copy(digest.begin(), digest.end(), std::begin(field));
}

// An optional digest: its flag strictly 0 or 1, and all zeros when absent.
Result<std::optional<Digest>> optional_digest(std::uint32_t present,
                                              const std::uint8_t (&field)[32],
                                              std::string_view label) {
  auto flag = strict_flag(present, label);
  if (!flag) return std::unexpected(std::move(flag.error()));
  // The flag alone decides presence: 1 with 32 zero bytes yields a present digest of zeros, while
  // 0 with a single nonzero byte is refused below.
  if (*flag) return std::optional<Digest>(digest_from(field));
  if (!all_zero(field)) return std::unexpected(absent_nonzero(label));
  return std::optional<Digest>();
}

// The body of a collection report, wherever it sits: the report record from
// its offset 8, or the last-collection part of the exchange status.
struct ReportBody {
  std::uint32_t available;
  std::uint32_t deferred;
  std::uint32_t floor_before_present;
  std::uint32_t floor_after_present;
  // The two digests are references into the caller's record, not copies, so a body must not
  // outlive that record. Both callers build it as a temporary for one call.
  const std::uint8_t (&floor_before)[32];
  const std::uint8_t (&floor_after)[32];
  // Both callers fill the counts as head epoch, retained objects, deleted objects. The three share
  // a type, so a swapped order would still compile.
  std::array<std::uint64_t, 3> counts;
};

// The result has two layers: the outer one fails on a malformed body, and the inner optional is
// empty when the body validly says there is no report. Flags and digests are checked before
// availability is considered, so a bad floor flag is refused even in an unavailable report.
Result<std::optional<CollectionReport>> report_of(const ReportBody& body) {
  constexpr std::string_view kReportFlag = "collection report";
  auto available = strict_flag(body.available, kReportFlag);
  if (!available) return std::unexpected(std::move(available.error()));
  auto deferred = strict_flag(body.deferred, kReportFlag);
  if (!deferred) return std::unexpected(std::move(deferred.error()));
  auto before =
      optional_digest(body.floor_before_present, body.floor_before, "collection floor-before");
  if (!before) return std::unexpected(std::move(before.error()));
  auto after =
      optional_digest(body.floor_after_present, body.floor_after, "collection floor-after");
  if (!after) return std::unexpected(std::move(after.error()));
  if (*available) return std::optional<CollectionReport>({*deferred, *before, *after, body.counts});
  // The floors are optionals inside results, so `!*before` asks whether the digest is absent, not
  // whether its bytes are zero. With available 0, a deferred flag of 1 or a single count of 5 is
  // enough to refuse the body.
  const bool empty = !*deferred && !*before && !*after &&
                     std::all_of(body.counts.begin(), body.counts.end(),
                                 [](std::uint64_t count) { return count == 0; });
  if (!empty) return std::unexpected(exchange_errors::data_for_unavailable_report());
  return std::optional<CollectionReport>();
}

}  // namespace

TessoraDbRuntimeExchangeOptionsV1 raw_exchange_options(const ExchangeOptions& options) noexcept {
  // Value initialization zeroes the record, which is why the missing retention case needs no else
  // branch.
  TessoraDbRuntimeExchangeOptionsV1 record{};
  record.size = sizeof(TessoraDbRuntimeExchangeOptionsV1);
  record.version = 1;
  record.read_concurrency = options.read_concurrency;
  record.write_concurrency = options.write_concurrency;
  if (options.retention) {
    record.retention_target = options.retention->keep_last;
    record.retention_high_watermark = options.retention->collect_at;
  }
  return record;
}

Result<std::optional<CollectionReport>> collection_report(
    const TessoraDbRuntimeCollectionReportV1& record) {
  return report_of({record.available,
                    record.deferred,
                    record.floor_before_present,
                    record.floor_after_present,
                    record.floor_before,
                    record.floor_after,
                    {record.head_epoch, record.retained_objects, record.deleted_objects}});
}

Result<ExchangeStatus> exchange_status(const TessoraDbRuntimeExchangeStatusV1& record) {
  constexpr std::string_view kStatusFlag = "exchange-status";
  auto retained_present = strict_flag(record.retained_revisions_present, kStatusFlag);
  if (!retained_present) return std::unexpected(std::move(retained_present.error()));
  auto pending = strict_flag(record.pending_maintenance, kStatusFlag);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // Flag 0 with count 7 is an error, flag 0 with count 0 leaves the optional empty, and flag 1
  // with count 0 is a real count of zero.
  if (!*retained_present && record.retained_revisions != 0) {
    return std::unexpected(absent_nonzero("retained count"));
  }
  auto last =
      report_of({record.last_collection.available,
                 record.last_collection.deferred,
                 record.last_collection.floor_before_present,
                 record.last_collection.floor_after_present,
                 record.last_collection.floor_before,
                 record.last_collection.floor_after,
                 {record.last_collection.head_epoch, record.last_collection.retained_objects,
                  record.last_collection.deleted_objects}});
  // Only a malformed nested report fails the whole status; an unavailable one passes here as an
  // empty optional.
  if (!last) return std::unexpected(std::move(last.error()));
  ExchangeStatus status;
  if (*retained_present) status.retained_count = record.retained_revisions;
  status.last_collection = std::move(*last);
  status.maintenance_failures = record.retention_failures;
  status.maintenance_pending = *pending;
  return status;
}

Result<std::optional<Digest>> current_revision_of(std::uint32_t present, const Digest& bytes) {
  auto flag = strict_flag(present, "current-revision");
  if (!flag) return std::unexpected(std::move(flag.error()));
  if (*flag) return std::optional<Digest>(bytes);
  // This repeats the rule for digests inside records, because these bytes arrive as a Digest
  // rather than as a raw array field.
  if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; })) {
    return std::unexpected(absent_nonzero("current revision"));
  }
  return std::optional<Digest>();
}

KeyRotationOptions KeyRotationOptions::create(const Digest& new_key) {
  KeyRotationOptions options;
  options.new_key = new_key;
  return options;
}

TessoraDbRuntimeKeyRotationOptionsV1 raw_key_rotation_options(
    const KeyRotationOptions& options) noexcept {
  TessoraDbRuntimeKeyRotationOptionsV1 record{};
  record.size = sizeof(TessoraDbRuntimeKeyRotationOptionsV1);
  record.version = 1;
  // The options number the profiles from 0 and the record from 1, so rollback (0) is sent as 1 and
  // WAL (1) as 2.
  record.engine_profile = options.engine_profile + 1;
  record.read_concurrency = options.read_concurrency;
  record.write_concurrency = options.write_concurrency;
  // An empty id goes out as a null pointer with length 0, the values the zeroed record already
  // holds.
  if (!options.client_id.empty()) {
    record.client_id_data = options.client_id.data();
    record.client_id_length = options.client_id.size();
  }
  // Flag and bytes must be set together. With both source values given the flags word is 1 | 2 =
  // 3, with neither it stays 0. The new key has no flag and is copied unconditionally.
  if (options.source_key) {
    record.flags |= kSourceKeyPresent;
    copy_into(record.source_key, *options.source_key);
  }
  copy_into(record.new_key, options.new_key);
  if (options.source_revision) {
    record.flags |= kSourceRevisionPresent;
    copy_into(record.source_revision, *options.source_revision);
  }
  return record;
}

Result<KeyRotationReport> key_rotation_report(const TessoraDbRuntimeKeyRotationReportV1& record) {
  constexpr std::string_view kRotationFlag = "key-rotation";
  auto has_source_key = strict_flag(record.has_source_key_id, kRotationFlag);
  if (!has_source_key) return std::unexpected(std::move(has_source_key.error()));
  auto written = strict_flag(record.published, kRotationFlag);
  if (!written) return std::unexpected(std::move(written.error()));
  // Of the four digests, this is the one with a presence flag; the other three are taken as they
  // stand, zeros included.
  if (!*has_source_key && !all_zero(record.source_key_id)) {
    return std::unexpected(absent_nonzero("source key identity"));
  }
  KeyRotationReport report;
  report.source_count = record.piece_count;
  report.source_revision = digest_from(record.source_revision);
  report.target_revision = digest_from(record.target_revision);
  report.target_key_identity = digest_from(record.target_key_id);
  if (*has_source_key) report.source_key_identity = digest_from(record.source_key_id);
  report.written = *written;
  return report;
}

}  // namespace tessoradb::app::integrator
