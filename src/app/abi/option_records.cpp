/*
 * Fills the host's option records with their defaults and extracts the keys and revision of a
 * re-encryption. Each default function starts from a zeroed record, sets the size that identifies
 * the layout and then its values; the open and remote records get their embedded records from the
 * sibling functions. parse_reencrypt_options goes the other way, from a filled record to
 * ReencryptKeys.
 */
#include "app/abi/option_records.hpp"

#include <algorithm>
#include <span>

#include "app/abi/abi_errors.hpp"

namespace tessoradb::app::abi {

namespace {

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0; });
}

std::array<std::uint8_t, 32> key_bytes(const std::uint8_t (&bytes)[32]) {
  std::array<std::uint8_t, 32> key{};
  std::copy(std::begin(bytes), std::end(bytes), key.begin());
  return key;
}

}  // namespace

TessoraDbSyncPolicyV1 default_sync_policy() noexcept {
  TessoraDbSyncPolicyV1 policy{};
  // parse_sync_policy refuses a record whose size differs from this.
  policy.size = sizeof(TessoraDbSyncPolicyV1);
  policy.mode = TESSORADB_SYNC_AUTOMATIC_V1;
  policy.outbound_debounce_ms = 30;
  policy.active_pull_interval_ms = 200;
  policy.idle_pull_interval_ms = 1000;
  policy.retry_initial_ms = 250;
  policy.retry_max_ms = 30000;
  return policy;
}

TessoraDbConnectionOptionsV1 default_connection_options() noexcept {
  TessoraDbConnectionOptionsV1 options{};
  options.size = sizeof(TessoraDbConnectionOptionsV1);
  options.prefetch_mode = TESSORADB_POLICY_AUTOMATIC_V1;
  options.checkpoint_mode = TESSORADB_POLICY_AUTOMATIC_V1;
  options.timeout_ms = 5000;
  options.maximum_rows = 1000000;
  options.background_target_bytes = 0;
  // A shift by 20 multiplies by 1,048,576, so this is 67,108,864 bytes (64 MiB).
  options.memory_budget_bytes = 64ull << 20;
  options.soft_limit_bytes = 64ull << 20;
  options.forced_limit_bytes = 128ull << 20;
  return options;
}

// Also the base that parse_open_options lays older, shorter records over, so a value changed here
// changes what those hosts get for fields they lack. The flags stay 0, which agrees with the
// zeroed key and texts.
TessoraDbOpenOptionsV1 default_open_options() noexcept {
  TessoraDbOpenOptionsV1 options{};
  options.size = sizeof(TessoraDbOpenOptionsV1);
  options.local_budget_bytes = 1ull << 30;
  options.minimum_local_budget_bytes = 10ull << 20;
  options.local_compaction_bytes = 256ull << 20;
  options.sync_policy = default_sync_policy();
  options.connection = default_connection_options();
  return options;
}

TessoraDbRetentionPolicyV1 default_retention_policy() noexcept {
  TessoraDbRetentionPolicyV1 policy{};
  policy.size = sizeof(TessoraDbRetentionPolicyV1);
  policy.keep_last = 10;
  policy.collect_at = 20;
  return policy;
}

TessoraDbRemoteOptionsV1 default_remote_options() noexcept {
  TessoraDbRemoteOptionsV1 options{};
  options.size = sizeof(TessoraDbRemoteOptionsV1);
  // Without this flag parse_remote_options would skip the retention set below and use an unbounded
  // one.
  options.flags = TESSORADB_REMOTE_RETENTION_V1;
  options.read_concurrency = 32;
  options.write_concurrency = 16;
  options.retention = default_retention_policy();
  return options;
}

// With the flags left at 0, the source key and revision must stay zero too, or
// parse_reencrypt_options refuses the record.
TessoraDbReencryptOptionsV1 default_reencrypt_options() noexcept {
  TessoraDbReencryptOptionsV1 options{};
  options.size = sizeof(TessoraDbReencryptOptionsV1);
  return options;
}

}  // namespace tessoradb::app::abi

namespace tessoradb::app::abi {

Result<ReencryptKeys> parse_reencrypt_options(const TessoraDbReencryptOptionsV1& options) {
  constexpr std::uint32_t kKnownFlags =
      TESSORADB_REENCRYPT_SOURCE_KEY_V1 | TESSORADB_REENCRYPT_REVISION_V1;
  if ((options.flags & ~kKnownFlags) != 0)
    return std::unexpected(reencrypt_options_unknown_flags());
  const bool has_source_key = (options.flags & TESSORADB_REENCRYPT_SOURCE_KEY_V1) != 0;
  const bool has_revision = (options.flags & TESSORADB_REENCRYPT_REVISION_V1) != 0;
  if (!has_source_key && !all_zero(options.source_key)) {
    return std::unexpected(source_key_without_flag());
  }
  if (!has_revision && !all_zero(options.revision)) return std::unexpected(revision_without_flag());
  ReencryptKeys keys;
  keys.new_key = key_bytes(options.new_key);
  // An unset optional tells the caller that the field was not given, which 32 zero bytes could
  // not.
  if (has_source_key) keys.source_key = key_bytes(options.source_key);
  if (has_revision) keys.revision = key_bytes(options.revision);
  return keys;
}

}  // namespace tessoradb::app::abi
