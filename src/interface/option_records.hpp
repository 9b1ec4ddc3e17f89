// The option records a host opens sessions and connections with, turned
// into the runtime's own values. Every parser checks the record's size and
// version first, then each field in a fixed order, and reports the first
// failing check alone (contract_violation unless the runtime builder it
// hands the value to says otherwise). A failed parse keeps nothing: every
// value built before the failure is dropped and nothing outside changes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/prefetch/prefetch_options.hpp"
#include "runtime/session/checkpoint_policy.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {

// How a session's connections check the WAL they capture.
enum class WalValidation : std::uint8_t { TrustSqlite, Strict };

// The mode byte the WAL capture takes for `validation`.
std::uint8_t wal_validation_mode(WalValidation validation) noexcept;

// What a session's connections are opened with.
struct ConnectionSettings {
  std::optional<runtime::CheckpointOptions> checkpoint;
  WalValidation wal_validation = WalValidation::Strict;
};

// A parsed open options record.
struct OpenPlan {
  std::string root;
  runtime::ClientId client_id;
  // The given path, or the root joined with "tessoradb_runtime-engine".
  std::string database_path;
  std::uint64_t local_budget_bytes = 0;
  std::uint64_t minimum_local_budget_bytes = 0;
  std::uint64_t quarantine_diagnostics_limit = 0;
  std::uint64_t local_compaction_bytes = 0;
  runtime::SqliteEngineProfile engine_profile = runtime::SqliteEngineProfile::WalExclusiveV1;
  std::optional<std::array<std::uint8_t, 32>> encryption_key;
  // Default thresholds and strict validation unless an attachment record
  // replaced them.
  ConnectionSettings connections;
};

// The database file a session uses when its options name none.
inline constexpr std::string_view kDefaultDatabaseFile = "tessoradb_runtime-engine";

runtime::Result<OpenPlan> parse_open_options(const TessoraDbRuntimeOpenOptionsV1& record);
runtime::Result<ConnectionSettings> parse_attachment_options(
    const TessoraDbRuntimeAttachmentOptionsV1& record);
// The open options, then the attachment options, whose settings replace the
// plan's.
runtime::Result<OpenPlan> parse_configured_open_options(
    const TessoraDbRuntimeOpenOptionsV1& open, const TessoraDbRuntimeAttachmentOptionsV1& attachment);
// The exact revision to pin; none follows the remote head.
runtime::Result<std::optional<runtime::Digest>> parse_sparse_options(
    const TessoraDbRuntimeSparseOptionsV1& record);
runtime::Result<runtime::PrefetchOptions> parse_prefetch_options(
    const TessoraDbRuntimePrefetchOptionsV1& record);

}  // namespace tessoradb::interface
