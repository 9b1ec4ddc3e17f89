/*
 * Turns option records filled in by a C caller into checked runtime settings, or into the error
 * for the first rule they break. The parsers check structure size, version and flags before they
 * interpret the other fields. Sparse and prefetch records are also refused when they carry values
 * for a feature that is switched off, so a forgotten flag shows up as an error. The configured
 * open joins two of these parsers, taking the plan from one record and its connection settings
 * from the other.
 */
#include "interface/option_records.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "interface/interface_errors.hpp"
#include "interface/lib/call_boundary.hpp"
#include "runtime/platform/file_system.hpp"
#include "runtime/prefetch/sequential_background_policy.hpp"
#include "runtime/prefetch/trace_statement_policy.hpp"
#include "runtime/remote/concurrency_policy.hpp"
#include "runtime/storage/storage_errors.hpp"

namespace tessoradb::interface {

using runtime::Result;

namespace {

// The first three flags share the value 1 because each belongs to a different record. The known
// bits of a record run from bit 0 without a gap, which is why the parsers can find unknown ones
// with a plain `>`: flags of 2 exceed 1. A new flag must take the next free bit, or that test no
// longer works.
constexpr std::uint32_t kEncryptionKeyPresent = 1u << 0;
constexpr std::uint32_t kCheckpointLimitsApply = 1u << 0;
constexpr std::uint32_t kExactRevision = 1u << 0;
constexpr std::uint32_t kStatementPrefetch = 1u << 0;
constexpr std::uint32_t kBackgroundPrefetch = 1u << 1;
constexpr std::uint32_t kAdaptivePrefetchStart = 1u << 2;
// The three prefetch bits together, 1 + 2 + 4. Flags of 5 mean statement prefetch with an adaptive
// start, while 8 is greater than 7 and is refused.
constexpr std::uint32_t kKnownPrefetchFlags = 7;

// Zero is not a profile, so a record that was merely zeroed is refused instead of getting a
// default.
Result<runtime::SqliteEngineProfile> engine_profile_of(std::uint32_t value) {
  switch (value) {
    case 1: return runtime::SqliteEngineProfile::RollbackV1;
    case 2: return runtime::SqliteEngineProfile::WalExclusiveV1;
    default: return std::unexpected(contract("engine_profile is invalid"));
  }
}

// Builds the fixed or the adaptive policy that `kind` asks for. Fields of the other kind must be
// zero, so a record that mixes both is an error and not a silent choice of one.
Result<std::unique_ptr<runtime::ConcurrencyPolicy>> prefetch_concurrency_policy(
    const TessoraDbRuntimePrefetchOptionsV1& record) {
  const bool has_start = (record.flags & kAdaptivePrefetchStart) != 0;
  switch (record.kind) {
    case 1: {
      if (has_start || record.adaptive_minimum != 0 || record.adaptive_middle != 0 ||
          record.adaptive_maximum != 0 || record.adaptive_sample_window != 0 ||
          record.adaptive_starting_limit != 0) {
        return std::unexpected(contract("fixed prefetch options contain adaptive values"));
      }
      // Just the mix of fields is checked here; whether the limit itself is acceptable is up to
      // `create`, whose error is passed on.
      auto policy = runtime::FixedConcurrencyPolicy::create(record.fixed_limit);
      if (!policy) return std::unexpected(std::move(policy.error()));
      return std::make_unique<runtime::FixedConcurrencyPolicy>(std::move(*policy));
    }
    case 2: {
      if (record.fixed_limit != 0) {
        return std::unexpected(contract("adaptive prefetch options contain a fixed limit"));
      }
      // A starting limit needs its flag. The reverse, the flag with a limit of 0, is not refused
      // here but goes on to `create`.
      if (!has_start && record.adaptive_starting_limit != 0) {
        return std::unexpected(
            contract("adaptive prefetch starting limit is present without its flag"));
      }
      // `has_start` is passed beside the number, so `create` can tell a missing starting limit
      // from one given as 0.
      auto policy = runtime::AdaptiveConcurrencyPolicy::create(
          record.adaptive_minimum, record.adaptive_middle, record.adaptive_maximum,
          record.adaptive_sample_window, has_start, record.adaptive_starting_limit);
      if (!policy) return std::unexpected(std::move(policy.error()));
      return std::make_unique<runtime::AdaptiveConcurrencyPolicy>(std::move(*policy));
    }
    default: return std::unexpected(contract("prefetch policy kind is invalid"));
  }
}

}  // namespace

// This numbering is not the one callers use in the attachment options: there strict is 2 and
// trusting SQLite is 1, here they are 1 and 0. The two must not be exchanged.
std::uint8_t wal_validation_mode(WalValidation validation) noexcept {
  return validation == WalValidation::Strict ? 1 : 0;
}

// Builds the plan for opening a session. The connection settings come out as defaults, with strict
// WAL validation; `parse_configured_open_options` replaces them when the caller supplies
// attachment options.
Result<OpenPlan> parse_open_options(const TessoraDbRuntimeOpenOptionsV1& record) {
  // The size comes first, since a record of another size may not have the fields read below.
  if (record.size != sizeof(TessoraDbRuntimeOpenOptionsV1)) {
    return std::unexpected(contract("open options have the wrong structure size"));
  }
  if (record.version != 1) {
    return std::unexpected(contract("open options have an unsupported ABI version"));
  }
  if (record.flags > kEncryptionKeyPresent) {
    return std::unexpected(contract("open options contain unknown flags"));
  }
  // The field is unsigned, so zero is the one value that is not positive.
  if (record.local_compaction_bytes == 0) {
    return std::unexpected(runtime::storage::compaction_threshold_not_positive());
  }
  auto root = read_utf8(record.root_data, record.root_length, "root");
  if (!root) return std::unexpected(std::move(root.error()));
  // Has to be refused before the default database path is derived from the root further down.
  if (root->empty()) return std::unexpected(contract("root must not be empty"));
  // The file system is reached through NUL-terminated paths: "a\0b" would
  // open "a".
  if (root->find('\0') != std::string::npos) {
    return std::unexpected(contract("root must not contain an embedded NUL byte"));
  }
  auto client_text = read_utf8(record.client_id_data, record.client_id_length, "client_id");
  if (!client_text) return std::unexpected(std::move(client_text.error()));
  auto client_id = runtime::ClientId::parse(std::move(*client_text));
  if (!client_id) return std::unexpected(validation(client_id.error()));
  auto profile = engine_profile_of(record.engine_profile);
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto database_path =
      read_utf8(record.database_path_data, record.database_path_length, "database_path");
  if (!database_path) return std::unexpected(std::move(database_path.error()));
  if (database_path->find('\0') != std::string::npos) {
    return std::unexpected(contract("database_path must not contain an embedded NUL byte"));
  }
  // An empty path selects the default file inside the root: root "data" gives that file's name
  // below "data". This must stay ahead of the plan, which moves the root string away.
  if (database_path->empty()) {
    *database_path = (runtime::platform::Path(*root) / kDefaultDatabaseFile).string();
  }
  // The budgets are copied as given and not compared with each other here. `branch_parameter` is
  // the record's field for the quarantine diagnostics limit.
  OpenPlan plan{
      .root = std::move(*root),
      .client_id = std::move(*client_id),
      .database_path = std::move(*database_path),
      .local_budget_bytes = record.local_budget_bytes,
      .minimum_local_budget_bytes = record.minimum_local_budget_bytes,
      .quarantine_diagnostics_limit = record.branch_parameter,
      .local_compaction_bytes = record.local_compaction_bytes,
      .engine_profile = *profile,
      .encryption_key = std::nullopt,
      .connections = {.checkpoint = runtime::CheckpointOptions{},
                      .wal_validation = WalValidation::Strict},
  };
  // The flag decides, not the bytes: without it the key stays absent whatever the array holds, and
  // with it the 32 bytes are copied as they are.
  if ((record.flags & kEncryptionKeyPresent) != 0) {
    std::array<std::uint8_t, 32> key{};
    std::copy(std::begin(record.encryption_key), std::end(record.encryption_key), key.begin());
    plan.encryption_key = key;
  }
  return plan;
}

// Reads the WAL validation mode, which must be given, and the checkpoint limits, which are
// optional.
Result<ConnectionSettings> parse_attachment_options(
    const TessoraDbRuntimeAttachmentOptionsV1& record) {
  if (record.size != sizeof(TessoraDbRuntimeAttachmentOptionsV1)) {
    return std::unexpected(contract("attachment options have the wrong structure size"));
  }
  if (record.version != 1) {
    return std::unexpected(contract("attachment options have an unsupported ABI version"));
  }
  if (record.flags > kCheckpointLimitsApply) {
    return std::unexpected(contract("attachment options contain unknown flags"));
  }
  ConnectionSettings settings;
  switch (record.wal_validation) {
    case 1: settings.wal_validation = WalValidation::TrustSqlite; break;
    case 2: settings.wal_validation = WalValidation::Strict; break;
    default: return std::unexpected(contract("wal_validation is invalid"));
  }
  // Without the flag the two limits are not looked at, and `settings.checkpoint` keeps its
  // default.
  if ((record.flags & kCheckpointLimitsApply) != 0) {
    auto thresholds =
        runtime::CheckpointOptions::create(record.soft_limit_bytes, record.forced_limit_bytes);
    if (!thresholds) return std::unexpected(std::move(thresholds.error()));
    settings.checkpoint = *thresholds;
  }
  return settings;
}

// The open record is parsed first, so its error is the one returned when both records are bad.
Result<OpenPlan> parse_configured_open_options(
    const TessoraDbRuntimeOpenOptionsV1& open,
    const TessoraDbRuntimeAttachmentOptionsV1& attachment) {
  auto plan = parse_open_options(open);
  if (!plan) return plan;
  auto settings = parse_attachment_options(attachment);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Replaces the connection settings as a whole, so none of the defaults set by
  // `parse_open_options` remain.
  plan->connections = *settings;
  return plan;
}

// The result has two layers: an error for a bad record, and otherwise an optional revision that is
// empty when the caller asked for no exact one.
Result<std::optional<runtime::Digest>> parse_sparse_options(
    const TessoraDbRuntimeSparseOptionsV1& record) {
  if (record.size != sizeof(TessoraDbRuntimeSparseOptionsV1)) {
    return std::unexpected(contract("sparse options have the wrong structure size"));
  }
  if (record.version != 1) {
    return std::unexpected(contract("sparse options have an unsupported ABI version"));
  }
  if (record.flags > kExactRevision) {
    return std::unexpected(contract("sparse options contain unknown flags"));
  }
  if (record.reserved != 0) {
    return std::unexpected(contract("sparse options reserved field must be zero"));
  }
  const std::span<const std::uint8_t, 32> revision(record.revision);
  if ((record.flags & kExactRevision) != 0) {
    return std::optional<runtime::Digest>(runtime::Digest::from_bytes(revision));
  }
  // With the flag off, a single nonzero byte among the 32 is enough to refuse the record.
  // Otherwise a caller who set a revision but forgot the flag would not learn that it was ignored.
  if (std::ranges::any_of(revision, [](std::uint8_t byte) { return byte != 0; })) {
    return std::unexpected(contract("sparse revision must be zero when exact revision is disabled"));
  }
  return std::optional<runtime::Digest>();
}

// Builds the statement, background and concurrency policies in that order and joins them. A null
// statement or background policy stands for a feature that is off.
Result<runtime::PrefetchOptions> parse_prefetch_options(
    const TessoraDbRuntimePrefetchOptionsV1& record) {
  if (record.size != sizeof(TessoraDbRuntimePrefetchOptionsV1)) {
    return std::unexpected(contract("prefetch options have the wrong structure size"));
  }
  if (record.version != 1) {
    return std::unexpected(contract("prefetch options have an unsupported ABI version"));
  }
  if (record.flags > kKnownPrefetchFlags) {
    return std::unexpected(contract("prefetch options contain unknown flags"));
  }
  if (record.reserved != 0) {
    return std::unexpected(contract("prefetch options reserved field must be zero"));
  }
  std::unique_ptr<runtime::StatementPrefetchPolicy> statement;
  // With the flag off, the three trace values must be zero; with it on, `create` decides whether
  // they are acceptable.
  if ((record.flags & kStatementPrefetch) != 0) {
    auto trace = runtime::TraceStatementPrefetchPolicy::create(
        record.trace_read_ahead, record.trace_remembered_statements, record.trace_pages_per_trace);
    if (!trace) return std::unexpected(std::move(trace.error()));
    statement = std::make_unique<runtime::TraceStatementPrefetchPolicy>(std::move(*trace));
  } else if (record.trace_read_ahead != 0 || record.trace_remembered_statements != 0 ||
             record.trace_pages_per_trace != 0) {
    return std::unexpected(
        contract("disabled statement prefetch contains statement-policy values"));
  }
  std::unique_ptr<runtime::BackgroundFetchPolicy> background;
  if ((record.flags & kBackgroundPrefetch) != 0) {
    background = std::make_unique<runtime::SequentialBackgroundFetchPolicy>();
  } else if (record.background_target_bytes != 0) {
    return std::unexpected(contract("disabled background prefetch has a nonzero target"));
  }
  // Needed even when statement and background prefetch are both off: a record with no flags and a
  // `kind` of 0 still fails here.
  auto concurrency = prefetch_concurrency_policy(record);
  if (!concurrency) return std::unexpected(std::move(concurrency.error()));
  // The target, the memory budget, the concurrency and the pending-page maximum reach `create`
  // without a range check here, and its Result is returned as it is.
  return runtime::PrefetchOptions::create(std::move(statement), std::move(background),
                                          std::move(*concurrency), record.background_target_bytes,
                                          record.memory_budget_bytes, record.concurrency,
                                          record.pending_page_maximum);
}

}  // namespace tessoradb::interface
