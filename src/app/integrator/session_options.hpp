// How a session is opened and connected: the client's options and the
// runtime records they become. Every check runs before the runtime is called,
// so a refused option leaves nothing behind.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "app/integrator/auto_sync_observer.hpp"
#include "app/integrator/client_error.hpp"
#include "app/integrator/sync_policy.hpp"
#include "app/integrator/transfer_policies.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::app::integrator {

enum class EngineProfile : std::uint8_t { RollbackV1 = 0, WalExclusiveV1 = 1 };

enum class WalValidation : std::uint8_t { TrustSqlite = 0, Strict = 1 };

// WAL checkpoints: a soft checkpoint is queued once the log holds
// `soft_limit_bytes`, a forced one runs at `forced_limit_bytes`.
struct CheckpointPolicy {
  std::uint64_t soft_limit_bytes = 0;
  std::uint64_t forced_limit_bytes = 0;

  bool operator==(const CheckpointPolicy&) const = default;
};

// The checkpoint policy of a connection the session opens for itself when the
// caller names none (WAL profile, not pinned to a revision).
inline constexpr CheckpointPolicy default_wal_checkpoint_policy{67'108'864, 134'217'728};

// How a connection of a sparse session fetches pages ahead of demand: a
// statement trace (pages statements touched before are fetched again when
// they recur) and a background prefetcher toward a target of resident bytes.
struct PrefetchSettings {
  std::variant<FixedConcurrencyPolicy, AdaptiveConcurrencyPolicy> concurrency;
  std::uint64_t background_target_bytes = 0;
  std::uint64_t memory_budget_bytes = 0;
  std::uint32_t absolute_concurrency = 0;
  std::uint32_t pending_page_maximum = 0;
  // The three trace settings apply only with `statement_trace_enabled`.
  std::uint32_t trace_readahead = 0;
  std::uint32_t trace_statements = 0;
  std::uint32_t trace_pages = 0;
  bool statement_trace_enabled = false;
  bool background_enabled = false;
};

struct ConnectOptions {
  std::optional<CheckpointPolicy> checkpoint;
  std::optional<PrefetchSettings> prefetch;
  WalValidation wal_validation = WalValidation::TrustSqlite;
};

// Absent sizes take the runtime's defaults (1 GiB budget, 10 MiB minimum,
// 100 quarantine diagnostics, 256 MiB compaction).
struct SessionOptions {
  std::optional<std::uint64_t> local_budget_bytes;
  std::optional<std::uint64_t> minimum_local_budget_bytes;
  std::optional<std::uint64_t> quarantine_diagnostics_limit;
  std::optional<std::uint64_t> local_compaction_bytes;
  std::optional<CheckpointPolicy> checkpoint;
  // Absent: the runtime's default database file inside the root.
  std::optional<std::filesystem::path> database_path;
  // Sparse sessions only.
  std::optional<PrefetchSettings> prefetch;
  // Installed once the session is open.
  SyncPolicy sync_policy;
  // Receives each status the session's automatic-sync driver reports.
  std::optional<AutoSyncObserver> observer;
  EngineProfile engine_profile = EngineProfile::WalExclusiveV1;
  std::optional<std::array<std::uint8_t, 32>> encryption_key;
  WalValidation wal_validation = WalValidation::TrustSqlite;
};

// The attachment record for one connection; refuses a soft limit of 0 and a
// forced limit below the soft one.
Result<TessoraDbRuntimeAttachmentOptionsV1> attachment_options_record(
    WalValidation validation, const std::optional<CheckpointPolicy>& checkpoint);

// The prefetch record; refuses a target for a disabled background
// prefetcher and a concurrency policy its own checks refuse. The runtime
// checks the remaining bounds.
Result<TessoraDbRuntimePrefetchOptionsV1> prefetch_options_record(const PrefetchSettings& settings);

// The open record over texts the caller keeps alive for the call: root,
// client identity and database path (empty: none).
TessoraDbRuntimeOpenOptionsV1 open_options_record(const SessionOptions& options,
                                                  const std::string& root,
                                                  const std::string& client_identity,
                                                  const std::string& database_path) noexcept;

}  // namespace tessoradb::app::integrator
