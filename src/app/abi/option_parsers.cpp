/*
 * Turns the host's C option records into the SDK's option types, returning an error at the first
 * fault found. Each parser compares the record's size before it reads another field, then goes on
 * to flags, modes and reserved fields and to the values themselves. parse_open_options hands its
 * embedded records to parse_sync_policy and parse_connection_options_value, and
 * parse_remote_options hands its own to parse_retention_value. The parsers keep no state between
 * calls.
 */
#include "app/abi/option_parsers.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "app/abi/abi_errors.hpp"
#include "app/abi/export_frame.hpp"
#include "app/abi/option_records.hpp"
#include "app/abi/sync_result_records.hpp"

namespace tessoradb::app::abi {

namespace {

// The sizes an open-options record may have: the older layouts first.
constexpr std::uint32_t kOpenOptionsSizes[] = {192, 208, 224, sizeof(TessoraDbOpenOptionsV1)};
// 4 is accepted and has no effect.
constexpr std::uint32_t kOpenOptionsFlagLimit = 16;

bool key_is_zero(const std::uint8_t (&key)[32]) {
  return std::all_of(std::begin(key), std::end(key), [](std::uint8_t byte) { return byte == 0; });
}

// The optional text a flag governs: read under `name` when the flag is set;
// with the flag clear its length must be 0 (the pointer is not looked at).
Result<std::optional<std::string>> flagged_text(bool flag, TessoraDbSliceV1 slice,
                                                std::string_view name,
                                                TessoraDBError (*without_flag)()) {
  if (!flag) {
    if (slice.length != 0) return std::unexpected(without_flag());
    return std::optional<std::string>();
  }
  auto text = slice_text(slice, name);
  if (!text) return std::unexpected(std::move(text.error()));
  // An owning copy, so the parsed options do not depend on the host's bytes afterwards.
  return std::optional<std::string>(std::string(*text));
}

}  // namespace

Result<OpenOptions> parse_open_options(const TessoraDbOpenOptionsV1* options) {
  // Null takes the SDK type's own initial values, not those of default_open_options(), so a
  // changed default has to be changed in both places for the two to mean the same.
  if (options == nullptr) return OpenOptions{};
  // An exact match, not a range: 208 passes and 200 is refused. This also bounds the copy below.
  if (std::find(std::begin(kOpenOptionsSizes), std::end(kOpenOptionsSizes), options->size) ==
      std::end(kOpenOptionsSizes)) {
    return std::unexpected(wrong_record_size("open options"));
  }
  // An older record provides only its first `size` bytes.
  TessoraDbOpenOptionsV1 record = default_open_options();
  // With a size of 208, bytes 0 to 207 come from the host and the rest keep their defaults. A
  // flagged field beyond the host's end is zero there, which is what a clear flag requires.
  std::memcpy(&record, options, options->size);
  // The copy has just overwritten the size with the host's, while the record now has the full
  // layout.
  record.size = sizeof(TessoraDbOpenOptionsV1);

  // Below 16 only the four low bits can be set: 15 passes, 16 is refused.
  if (record.flags >= kOpenOptionsFlagLimit) return std::unexpected(open_options_unknown_flags());
  OpenOptions out;
  if ((record.flags & TESSORADB_OPEN_ENCRYPTION_KEY_V1) != 0) {
    std::array<std::uint8_t, 32> key{};
    std::copy(std::begin(record.encryption_key), std::end(record.encryption_key), key.begin());
    out.encryption_key = key;
  } else if (!key_is_zero(record.encryption_key)) {
    // Ignoring these bytes would open the database without the key and leave the host unaware of
    // it.
    return std::unexpected(encryption_key_without_flag());
  }
  auto client_id = flagged_text((record.flags & TESSORADB_OPEN_CLIENT_ID_V1) != 0, record.client_id,
                                "client ID", client_id_without_flag);
  if (!client_id) return std::unexpected(std::move(client_id.error()));
  out.client_id = std::move(*client_id);
  auto engine =
      flagged_text((record.flags & TESSORADB_OPEN_ANALYTICAL_ENGINE_V1) != 0,
                   record.analytical_engine, "analytical engine", analytical_engine_without_flag);
  if (!engine) return std::unexpected(std::move(engine.error()));
  out.analytical_engine = std::move(*engine);

  // The tolerance for older sizes covers the outer record only. Each embedded record has its own
  // size field, which must match exactly, so the host has to fill that in too.
  auto sync_policy = parse_sync_policy(record.sync_policy);
  if (!sync_policy) return std::unexpected(std::move(sync_policy.error()));
  out.sync_policy = std::move(*sync_policy);
  auto connection = parse_connection_options_value(record.connection);
  if (!connection) return std::unexpected(std::move(connection.error()));
  out.connection = std::move(*connection);

  // User data without a hook is ignored, not refused.
  if (record.on_sync != nullptr) {
    out.on_sync = wrap_sync_hook(HostSyncHook{record.on_sync, record.on_sync_user_data});
  }
  // Checked by the SDK when the database opens.
  out.local_budget_bytes = record.local_budget_bytes;
  out.minimum_local_budget_bytes = record.minimum_local_budget_bytes;
  out.local_compaction_bytes = record.local_compaction_bytes;
  return out;
}

Result<SyncPolicy> parse_sync_policy(const TessoraDbSyncPolicyV1& policy) {
  if (policy.size != sizeof(TessoraDbSyncPolicyV1)) {
    return std::unexpected(wrong_record_size("sync policy"));
  }
  switch (policy.mode) {
    case TESSORADB_SYNC_AUTOMATIC_V1:
      return SyncPolicy::automatic_with(policy.outbound_debounce_ms, policy.active_pull_interval_ms,
                                        policy.idle_pull_interval_ms, policy.retry_initial_ms,
                                        policy.retry_max_ms);
    // The five timing fields are neither read nor checked in this mode.
    case TESSORADB_SYNC_MANUAL_V1: return SyncPolicy::manual();
    default: return std::unexpected(sync_policy_mode_invalid());
  }
}

Result<ConnectionOptions> parse_connection_options_value(
    const TessoraDbConnectionOptionsV1& options) {
  if (options.size != sizeof(TessoraDbConnectionOptionsV1)) {
    return std::unexpected(wrong_record_size("connection options"));
  }
  // Refusing a nonzero value keeps the field free: no accepted record can hold something that a
  // later meaning would reinterpret.
  if (options.reserved != 0) return std::unexpected(connection_options_reserved_nonzero());
  ConnectionOptions out;
  switch (options.prefetch_mode) {
    // The braces are needed: without them the later labels would jump past the initialisation of
    // `prefetch`, which C++ does not allow.
    case TESSORADB_POLICY_AUTOMATIC_V1: {
      auto prefetch = PrefetchPolicy::automatic_with(options.background_target_bytes,
                                                     options.memory_budget_bytes);
      if (!prefetch) return std::unexpected(std::move(prefetch.error()));
      out.prefetch = *prefetch;
      break;
    }
    case TESSORADB_POLICY_DISABLED_V1: out.prefetch = PrefetchPolicy::disabled(); break;
    default: return std::unexpected(prefetch_mode_invalid());
  }
  switch (options.checkpoint_mode) {
    case TESSORADB_POLICY_AUTOMATIC_V1: {
      auto checkpoint =
          CheckpointPolicy::automatic_with(options.soft_limit_bytes, options.forced_limit_bytes);
      if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
      out.checkpoint = *checkpoint;
      break;
    }
    // The two modes are chosen independently, and a disabled one leaves its byte limits unread.
    case TESSORADB_POLICY_DISABLED_V1: out.checkpoint = CheckpointPolicy::disabled(); break;
    default: return std::unexpected(checkpoint_mode_invalid());
  }
  out.timeout_ms = options.timeout_ms;
  out.maximum_rows = options.maximum_rows;
  // The timeout and row limit were assigned without a checking constructor, so this has to come
  // after them.
  if (auto bounded = out.validate(); !bounded) return std::unexpected(std::move(bounded.error()));
  return out;
}

Result<RemoteOptions> parse_remote_options(const TessoraDbRemoteOptionsV1* options) {
  if (options == nullptr) return RemoteOptions{};
  if (options->size != sizeof(TessoraDbRemoteOptionsV1)) {
    return std::unexpected(wrong_record_size("remote options"));
  }
  if ((options->flags & ~TESSORADB_REMOTE_RETENTION_V1) != 0) {
    return std::unexpected(remote_options_unknown_flags());
  }
  RemoteOptions out;
  if ((options->flags & TESSORADB_REMOTE_RETENTION_V1) != 0) {
    auto retention = parse_retention_value(options->retention);
    if (!retention) return std::unexpected(std::move(retention.error()));
    out.retention = *retention;
  } else {
    // Set explicitly, so a clear flag does not depend on what RemoteOptions starts with; the
    // embedded record is then not even checked for size.
    out.retention = RetentionPolicy::unbounded();
  }
  out.read_concurrency = options->read_concurrency;
  out.write_concurrency = options->write_concurrency;
  return out;
}

Result<RetentionPolicy> parse_retention_value(const TessoraDbRetentionPolicyV1& policy) {
  if (policy.size != sizeof(TessoraDbRetentionPolicyV1)) {
    return std::unexpected(wrong_record_size("retention policy"));
  }
  if (policy.reserved != 0) return std::unexpected(retention_reserved_nonzero());
  return RetentionPolicy::bounded(policy.keep_last, policy.collect_at);
}

}  // namespace tessoradb::app::abi
