// The option and policy values an application passes to open a database, a
// connection or a remote. Each policy is built by a validating constructor
// that refuses a bad value with invalid_argument and never clamps one, so
// every value that exists is usable.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/integrator/sync_policy.hpp"
#include "app/sdk/tessoradb_error.hpp"

namespace tessoradb::app {

// How connections fetch pages ahead of demand from a remote. A disabled
// policy carries no meaningful sizes.
class PrefetchPolicy {
 public:
  // Enabled, no background target, a 64 MiB memory budget.
  PrefetchPolicy() = default;
  static PrefetchPolicy disabled() noexcept;
  // Refuses a memory budget of 0; a background target of 0 is fine.
  static Result<PrefetchPolicy> automatic_with(std::uint64_t background_target_bytes,
                                               std::uint64_t memory_budget_bytes);

  bool enabled() const noexcept { return enabled_; }
  std::uint64_t background_target_bytes() const noexcept { return background_target_bytes_; }
  std::uint64_t memory_budget_bytes() const noexcept { return memory_budget_bytes_; }

  bool operator==(const PrefetchPolicy&) const = default;

 private:
  bool enabled_ = true;
  std::uint64_t background_target_bytes_ = 0;
  std::uint64_t memory_budget_bytes_ = 67'108'864;
};

// When the WAL is checkpointed: softly once it holds the soft limit, by force
// at the forced limit.
class CheckpointPolicy {
 public:
  // Enabled at 64 MiB soft and 128 MiB forced.
  CheckpointPolicy() = default;
  static CheckpointPolicy disabled() noexcept;
  // Refuses a soft limit of 0 and a forced limit below the soft one.
  static Result<CheckpointPolicy> automatic_with(std::uint64_t soft_limit_bytes,
                                                 std::uint64_t forced_limit_bytes);

  bool enabled() const noexcept { return enabled_; }
  std::uint64_t soft_limit_bytes() const noexcept { return soft_limit_bytes_; }
  std::uint64_t forced_limit_bytes() const noexcept { return forced_limit_bytes_; }

  bool operator==(const CheckpointPolicy&) const = default;

 private:
  bool enabled_ = true;
  std::uint64_t soft_limit_bytes_ = 67'108'864;
  std::uint64_t forced_limit_bytes_ = 134'217'728;
};

// Whether a database synchronises on its own, and its timers. A manual
// policy carries the default timers.
class SyncPolicy {
 public:
  // Automatic with the default timers.
  SyncPolicy() = default;
  static SyncPolicy manual() noexcept;
  // Every timer from 1 through 86,400,000 ms (checked first), the idle pull
  // at least the active pull, the largest retry at least the first.
  static Result<SyncPolicy> automatic_with(std::uint64_t outbound_debounce_ms,
                                           std::uint64_t active_pull_interval_ms,
                                           std::uint64_t idle_pull_interval_ms,
                                           std::uint64_t retry_initial_ms,
                                           std::uint64_t retry_max_ms);

  bool is_automatic() const noexcept { return client_.mode == integrator::SyncMode::Automatic; }
  // The client's form of this policy.
  const integrator::SyncPolicy& client_policy() const noexcept { return client_; }

  bool operator==(const SyncPolicy&) const = default;

 private:
  integrator::SyncPolicy client_;
};

// How many published revisions a remote keeps: bounded (collection starts
// once `collect_at` are retained and keeps the last `keep_last`) or
// unbounded. Collection needs a bounded policy.
class RetentionPolicy {
 public:
  struct Bounds {
    std::uint64_t keep_last = 10;
    std::uint64_t collect_at = 20;

    bool operator==(const Bounds&) const = default;
  };

  // Bounded at 10 and 20.
  RetentionPolicy() = default;
  static RetentionPolicy unbounded() noexcept;
  // Refuses a `keep_last` of 0 and a `collect_at` not above it.
  static Result<RetentionPolicy> bounded(std::uint64_t keep_last, std::uint64_t collect_at);

  // None for an unbounded policy.
  const std::optional<Bounds>& bounds() const noexcept { return bounds_; }

  bool operator==(const RetentionPolicy&) const = default;

 private:
  std::optional<Bounds> bounds_ = Bounds{};
};

struct ConnectionOptions {
  // SQLite's busy timeout.
  std::uint64_t timeout_ms = 5'000;
  // The most rows a query may return.
  std::uint64_t maximum_rows = 1'000'000;
  PrefetchPolicy prefetch;
  CheckpointPolicy checkpoint;

  // A timeout above one day or a `maximum_rows` of 0 is refused.
  Result<void> validate() const;

  bool operator==(const ConnectionOptions&) const = default;
};

// What an automatic synchronisation reports to (sync_result.hpp). Options
// hold it shared and compare it by identity.
class SyncHook;

struct OpenOptions {
  std::uint64_t local_budget_bytes = 1'073'741'824;
  std::uint64_t minimum_local_budget_bytes = 10'485'760;
  std::uint64_t local_compaction_bytes = 268'435'456;
  std::optional<std::array<std::uint8_t, 32>> encryption_key;
  SyncPolicy sync_policy;
  // Checked against the database's stored identity at open.
  std::optional<std::string> client_id;
  ConnectionOptions connection;
  // Called from automatic synchronisation; never for a database without a
  // remote.
  std::shared_ptr<SyncHook> on_sync;
  // The DuckDB library to load, as given.
  std::optional<std::string> analytical_engine;

  // The connection bounds, then the local budget against its minimum, then
  // the compaction threshold, then the analytical engine's path (not empty,
  // no NUL byte).
  Result<void> validate() const;

  // The hook compares by identity.
  bool operator==(const OpenOptions&) const = default;

  // Every field; the key is never shown, the hook only as the word hook.
  std::string debug_form() const;
};

struct RemoteOptions {
  RetentionPolicy retention;
  std::uint32_t read_concurrency = 32;
  std::uint32_t write_concurrency = 16;

  // Read concurrency from 1 through 256, write concurrency from 1 through 128.
  Result<void> validate() const;

  bool operator==(const RemoteOptions&) const = default;
};

// A path argument the file system will see: refused with its `argument`
// name ("database path" ...) when it holds a NUL byte, since the operating
// system would take the text before the NUL for the whole path. Checked
// before the path reaches the file system.
Result<void> refuse_nul_in_path(std::string_view path, std::string_view argument);

// The DuckDB library as the caller named it and as it is loaded: a bare file
// name is left to the loader's search, an absolute path used as it is, and
// a relative path with a directory part made absolute against the current
// directory when the value is made.
struct AnalyticalEnginePath {
  std::string given;
  std::string resolved;

  // Never fails: when the path cannot be made absolute (or the result is not
  // UTF-8) it is used as given.
  static AnalyticalEnginePath create(std::string text);

  bool operator==(const AnalyticalEnginePath&) const = default;
};

}  // namespace tessoradb::app
