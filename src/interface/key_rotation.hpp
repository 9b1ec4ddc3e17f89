// Key rotation between two exchanges: the published database of the source
// bucket copied into the target bucket under a new key. Keys appear in no
// message and no report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/storage/bucket_storage.hpp"
#include "runtime/sync/key_rotation/key_rotator.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {

struct KeyRotationPlan {
  runtime::ClientId client_id;
  runtime::SqliteEngineProfile engine_profile;
  std::optional<runtime::wire::EncryptionKey> source_key;
  runtime::wire::EncryptionKey new_key;
  // The revision to rotate; none rotates the source head.
  std::optional<runtime::Digest> source_revision;
  std::uint64_t read_concurrency;
  std::uint64_t write_concurrency;
};

// Checks in order: size, version, flags, engine profile, the two
// concurrencies, the client identity (empty means "key-rotation"), a source
// key equal to the new key, then takes the source revision.
runtime::Result<KeyRotationPlan> parse_key_rotation_options(
    const TessoraDbRuntimeKeyRotationOptionsV1& record);

// Builds the rotator over the two buckets and runs it.
runtime::Result<runtime::KeyRotationReport> rotate_key_between_exchanges(
    const KeyRotationPlan& plan, std::shared_ptr<runtime::BucketStorage> source,
    std::shared_ptr<runtime::BucketStorage> target);

// The report record of a rotation: header, flags, count and raw digests.
TessoraDbRuntimeKeyRotationReportV1 abi_key_rotation_report(
    const runtime::KeyRotationReport& report);

}  // namespace tessoradb::interface
