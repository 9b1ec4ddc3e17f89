/*
 * Builds and checks the options an application passes when it opens a database or a remote.
 * Policies come from factories that refuse bad numbers up front, while the plain option structs
 * are checked by their validate methods, which stop at the first broken rule. The SDK's sync
 * policy wraps the client's own and applies the same interval rules with its own errors. The file
 * also renders the open options as text and resolves the path of the analytical engine.
 */
#include "app/sdk/application_options.hpp"

#include <filesystem>
#include <utility>

#include "app/sdk/sdk_errors.hpp"
#include "runtime/domain/message_format.hpp"
#include "runtime/domain/utf8.hpp"
#include "runtime/platform/file_system.hpp"

namespace tessoradb::app {

namespace {

// The same one-day ceiling that the client's policy check applies, so timers accepted here pass
// there too.
constexpr std::uint64_t kLongestTimerMs = 86'400'000;
constexpr std::uint64_t kLongestBusyTimeoutMs = 86'400'000;
constexpr std::uint32_t kMostReadConcurrency = 256;
constexpr std::uint32_t kMostWriteConcurrency = 128;

const char* yes_no(bool value) noexcept {
  return value ? "true" : "false";
}

// The Some wrapper keeps an absent text apart from a text that happens to read None.
std::string optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(";
  runtime::append_quoted(out, *text);
  out += ')';
  return out;
}

}  // namespace

// The sizes are cleared along with the switch, so the debug form of a disabled policy shows zeros
// instead of leftover defaults.
PrefetchPolicy PrefetchPolicy::disabled() noexcept {
  PrefetchPolicy policy;
  policy.enabled_ = false;
  policy.background_target_bytes_ = 0;
  policy.memory_budget_bytes_ = 0;
  return policy;
}

Result<PrefetchPolicy> PrefetchPolicy::automatic_with(std::uint64_t background_target_bytes,
                                                      std::uint64_t memory_budget_bytes) {
  // Only the memory budget must be positive; a background target of 0 is accepted.
  if (memory_budget_bytes == 0) return std::unexpected(errors::prefetch_memory_budget_zero());
  PrefetchPolicy policy;
  policy.background_target_bytes_ = background_target_bytes;
  policy.memory_budget_bytes_ = memory_budget_bytes;
  return policy;
}

CheckpointPolicy CheckpointPolicy::disabled() noexcept {
  CheckpointPolicy policy;
  policy.enabled_ = false;
  policy.soft_limit_bytes_ = 0;
  policy.forced_limit_bytes_ = 0;
  return policy;
}

Result<CheckpointPolicy> CheckpointPolicy::automatic_with(std::uint64_t soft_limit_bytes,
                                                          std::uint64_t forced_limit_bytes) {
  // Since the soft limit is at least 1, the second test also rules out a forced limit of 0. Equal
  // limits pass.
  if (soft_limit_bytes == 0 || forced_limit_bytes < soft_limit_bytes) {
    return std::unexpected(errors::checkpoint_limits_invalid());
  }
  CheckpointPolicy policy;
  policy.soft_limit_bytes_ = soft_limit_bytes;
  policy.forced_limit_bytes_ = forced_limit_bytes;
  return policy;
}

// Only the mode changes. The timers keep the client's defaults, which matters because the client's
// validation checks the intervals in manual mode as well.
SyncPolicy SyncPolicy::manual() noexcept {
  SyncPolicy policy;
  policy.client_.mode = integrator::SyncMode::Manual;
  return policy;
}

Result<SyncPolicy> SyncPolicy::automatic_with(std::uint64_t outbound_debounce_ms,
                                              std::uint64_t active_pull_interval_ms,
                                              std::uint64_t idle_pull_interval_ms,
                                              std::uint64_t retry_initial_ms,
                                              std::uint64_t retry_max_ms) {
  // One error covers all five timers and does not say which was out of range.
  for (const std::uint64_t timer : {outbound_debounce_ms, active_pull_interval_ms,
                                    idle_pull_interval_ms, retry_initial_ms, retry_max_ms}) {
    if (timer < 1 || timer > kLongestTimerMs) {
      return std::unexpected(errors::sync_timers_out_of_range());
    }
  }
  if (idle_pull_interval_ms < active_pull_interval_ms) {
    return std::unexpected(errors::idle_pull_below_active_pull());
  }
  if (retry_max_ms < retry_initial_ms) {
    return std::unexpected(errors::retry_max_below_retry_initial());
  }
  SyncPolicy policy;
  // Designated initialisers must follow the declaration order of the client's struct, so
  // reordering its fields breaks this build.
  policy.client_ = integrator::SyncPolicy{
      .outbound_debounce_ms = outbound_debounce_ms,
      .active_pull_interval_ms = active_pull_interval_ms,
      .idle_pull_interval_ms = idle_pull_interval_ms,
      .retry_initial_ms = retry_initial_ms,
      .retry_max_ms = retry_max_ms,
      .mode = integrator::SyncMode::Automatic,
  };
  return policy;
}

// Unbounded is expressed as having no bounds at all, not as a very large count.
RetentionPolicy RetentionPolicy::unbounded() noexcept {
  RetentionPolicy policy;
  policy.bounds_.reset();
  return policy;
}

Result<RetentionPolicy> RetentionPolicy::bounded(std::uint64_t keep_last,
                                                 std::uint64_t collect_at) {
  // The collection threshold must be strictly above the number kept: keeping 10 and collecting at
  // 10 is refused, collecting at 11 is accepted.
  if (keep_last == 0 || collect_at <= keep_last) {
    return std::unexpected(errors::retention_bounds_invalid());
  }
  RetentionPolicy policy;
  policy.bounds_ = Bounds{keep_last, collect_at};
  return policy;
}

Result<void> ConnectionOptions::validate() const {
  // A timeout of 0 is accepted, since only its upper end is checked, while a row maximum of 0 is
  // refused.
  if (timeout_ms > kLongestBusyTimeoutMs || maximum_rows == 0) {
    return std::unexpected(errors::connection_bounds_invalid());
  }
  return {};
}

Result<void> OpenOptions::validate() const {
  // Connection errors come first and are passed on unchanged.
  if (auto checked = connection.validate(); !checked) return checked;
  // A budget equal to the minimum passes.
  if (local_budget_bytes < minimum_local_budget_bytes) {
    return std::unexpected(errors::local_budget_below_minimum());
  }
  if (local_compaction_bytes == 0) return std::unexpected(errors::local_compaction_zero());
  // No engine path is valid, but a path that is present and empty is not. The path is only checked
  // as text; whether the file exists is not tested here.
  if (analytical_engine) {
    if (analytical_engine->empty()) return std::unexpected(errors::analytical_engine_path_empty());
    return refuse_nul_in_path(*analytical_engine, "analytical engine path");
  }
  return {};
}

Result<void> refuse_nul_in_path(std::string_view path, std::string_view argument) {
  // A C interface reads a string up to its first NUL, so a path with one inside would name a
  // different, shorter path there.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(errors::path_contains_nul(argument));
  }
  return {};
}

std::string OpenOptions::debug_form() const {
  const ConnectionOptions& c = connection;
  // Arguments fill the placeholders by position, so a new field needs both in the same place. The
  // encryption key appears only as set or not set; its bytes must stay out of this text.
  return runtime::format_message(
      "OpenOptions { local_budget_bytes: {}, minimum_local_budget_bytes: {}, "
      "local_compaction_bytes: {}, encryption_key: {}, sync_policy: {}, client_id: {}, "
      "connection: ConnectionOptions { timeout_ms: {}, maximum_rows: {}, prefetch: "
      "PrefetchPolicy { enabled: {}, background_target_bytes: {}, memory_budget_bytes: {} }, "
      "checkpoint: CheckpointPolicy { enabled: {}, soft_limit_bytes: {}, forced_limit_bytes: "
      "{} } }, on_sync: {}, analytical_engine: {} }",
      local_budget_bytes, minimum_local_budget_bytes, local_compaction_bytes,
      encryption_key ? "Some(<redacted>)" : "None", sync_policy.client_policy().debug_form(),
      optional_text(client_id), c.timeout_ms, c.maximum_rows, yes_no(c.prefetch.enabled()),
      c.prefetch.background_target_bytes(), c.prefetch.memory_budget_bytes(),
      yes_no(c.checkpoint.enabled()), c.checkpoint.soft_limit_bytes(),
      c.checkpoint.forced_limit_bytes(), on_sync ? "Some(hook)" : "None",
      optional_text(analytical_engine));
}

Result<void> RemoteOptions::validate() const {
  // Reads may run 1 to 256 at once and writes 1 to 128; a breach of either range gives the same
  // error.
  if (read_concurrency < 1 || read_concurrency > kMostReadConcurrency || write_concurrency < 1 ||
      write_concurrency > kMostWriteConcurrency) {
    return std::unexpected(errors::remote_concurrency_out_of_range());
  }
  return {};
}

AnalyticalEnginePath AnalyticalEnginePath::create(std::string text) {
  // The resolved form starts as the given text, so each early return below falls back to it and
  // creation itself reports no error.
  AnalyticalEnginePath path{text, text};
  const std::filesystem::path given(text);
  const auto components = std::distance(given.begin(), given.end());
  // A bare name such as "engine" has one component and stays as given, as does an absolute path.
  // "lib/engine" has two and is resolved now, so a later change of working directory does not
  // alter what it names.
  if (components < 2 || given.is_absolute()) return path;
  auto absolute = runtime::platform::FileSystem::os()->absolute(given);
  if (!absolute) return path;
  std::string resolved = absolute->string();
  // The working directory may contribute bytes that are not UTF-8; the given text is then kept.
  if (runtime::is_valid_utf8(resolved)) path.resolved = std::move(resolved);
  return path;
}

}  // namespace tessoradb::app
