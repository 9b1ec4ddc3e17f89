/*
 * Turns a host's options record into a checked plan, runs a rotator over two buckets with that
 * plan, and flattens the outcome into a record for the host. The steps share no state: the plan is
 * all that passes from parsing to running, and the report all that passes from running to the
 * final record. Range, flag and key checks sit in the parsing step alone, so a plan built any
 * other way reaches the rotator without them.
 */
#include "interface/key_rotation.hpp"

#include <algorithm>
#include <cstring>

#include "interface/interface_errors.hpp"
#include "interface/lib/call_boundary.hpp"
#include "runtime/remote/remote_errors.hpp"
#include "runtime/sync/sync_errors.hpp"

namespace tessoradb::interface {

using runtime::ErrorKind;
using runtime::Result;

namespace {

// Bits 1 and 2 are the whole flag set, so 3 is the largest accepted value. A further flag also
// needs the bound in `parse_key_rotation_options` raised.
constexpr std::uint32_t kSourceKeyPresent = 1u << 0;
constexpr std::uint32_t kSourceRevisionPresent = 1u << 1;
constexpr std::uint64_t kMaxRotationReadConcurrency = 256;
constexpr std::uint64_t kMaxRotationWriteConcurrency = 128;

runtime::wire::EncryptionKey key_of(const std::uint8_t (&bytes)[32]) {
  runtime::wire::EncryptionKey key;
  std::copy(std::begin(bytes), std::end(bytes), key.begin());
  return key;
}

// The count comes from the digest, not from the target, so a digest must never be longer than the
// 32 bytes of the field.
void copy_digest(std::uint8_t (&target)[32], const runtime::Digest& digest) {
  const auto bytes = digest.bytes();
  std::memcpy(target, bytes.data(), bytes.size());
}

}  // namespace

Result<KeyRotationPlan> parse_key_rotation_options(
    const TessoraDbRuntimeKeyRotationOptionsV1& record) {
  // Compared before any other field is used, because the layout of the rest holds only for a
  // record of this size.
  if (record.size != sizeof(TessoraDbRuntimeKeyRotationOptionsV1)) {
    return std::unexpected(contract("key-rotation options have the wrong structure size"));
  }
  if (record.version != 1) {
    return std::unexpected(contract("key-rotation options have an unsupported ABI version"));
  }
  // Any bit above the two known ones makes the value at least 4: flags 5 (4 + 1) is refused even
  // though its lowest bit is known.
  if (record.flags >= 4) {
    return std::unexpected(contract("key-rotation options contain unknown flags"));
  }
  runtime::SqliteEngineProfile profile;
  switch (record.engine_profile) {
    case 1: profile = runtime::SqliteEngineProfile::RollbackV1; break;
    case 2: profile = runtime::SqliteEngineProfile::WalExclusiveV1; break;
    default: return std::unexpected(contract("key-rotation engine_profile is invalid"));
  }
  if (record.read_concurrency == 0 || record.read_concurrency > kMaxRotationReadConcurrency) {
    return std::unexpected(
        runtime::remote::read_concurrency_out_of_range(kMaxRotationReadConcurrency));
  }
  if (record.write_concurrency == 0 || record.write_concurrency > kMaxRotationWriteConcurrency) {
    return std::unexpected(
        runtime::sync::write_concurrency_out_of_range(kMaxRotationWriteConcurrency));
  }
  // The copying reader is used because the identity goes into the plan, which outlives this call
  // and must not point into host memory.
  auto text = read_utf8(record.client_id_data, record.client_id_length, "key-rotation client_id");
  if (!text) return std::unexpected(std::move(text.error()));
  // Filled in before the parse, so the default passes through the same validation as a name given
  // by the host.
  if (text->empty()) *text = "key-rotation";
  auto client = runtime::ClientId::parse(std::move(*text));
  if (!client) return std::unexpected(validation(client.error()));

  std::optional<runtime::wire::EncryptionKey> source_key;
  const auto new_key = key_of(record.new_key);
  // With the flag clear the record's source_key bytes are ignored, and no comparison with the new
  // key takes place.
  if ((record.flags & kSourceKeyPresent) != 0) {
    source_key = key_of(record.source_key);
    if (*source_key == new_key) {
      return std::unexpected(runtime::sync::rotation_to_same_key());
    }
  }
  std::optional<runtime::Digest> revision;
  // As with the key, the bytes count only when flagged; otherwise the plan carries no revision,
  // whatever the field holds.
  if ((record.flags & kSourceRevisionPresent) != 0) {
    revision =
        runtime::Digest::from_bytes(std::span<const std::uint8_t, 32>(record.source_revision));
  }
  return KeyRotationPlan{std::move(*client),
                         profile,
                         source_key,
                         new_key,
                         std::move(revision),
                         record.read_concurrency,
                         record.write_concurrency};
}

Result<runtime::KeyRotationReport> rotate_key_between_exchanges(
    const KeyRotationPlan& plan, std::shared_ptr<runtime::BucketStorage> source,
    std::shared_ptr<runtime::BucketStorage> target) {
  // Only the two storages are moved; everything else is read from the const plan, which stays
  // usable afterwards.
  auto rotator = runtime::KeyRotator::with_platform_transfers(
      std::move(source), std::move(target), plan.engine_profile, plan.source_key, plan.new_key,
      std::string(plan.client_id.text()), plan.read_concurrency, plan.write_concurrency);
  if (!rotator) return std::unexpected(std::move(rotator.error()));
  return rotator->rotate(plan.source_revision);
}

TessoraDbRuntimeKeyRotationReportV1 abi_key_rotation_report(
    const runtime::KeyRotationReport& report) {
  TessoraDbRuntimeKeyRotationReportV1 record;
  // Must run before the assignments: the record is declared without values, and the source key
  // fields are written below only when the report has that identifier.
  tessoradb_runtime_key_rotation_report_init_v1(&record);
  record.published = report.published ? 1 : 0;
  record.piece_count = report.piece_count;
  copy_digest(record.source_revision, report.source_revision);
  copy_digest(record.target_revision, report.target_revision);
  if (report.source_encryption_key_id) {
    record.has_source_key_id = 1;
    copy_digest(record.source_key_id, *report.source_encryption_key_id);
  }
  copy_digest(record.target_key_id, report.encryption_key_id);
  return record;
}

}  // namespace tessoradb::interface
