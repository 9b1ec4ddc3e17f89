// Decoding of record payloads through recovery's scan of the container:
// counts, lengths, names and ids are read; values are located, and handed to
// the scan to be hashed. A payload that breaks
// a rule of the format is malformed; a failed read is an input/output
// failure, kept apart so that recovery can tell damage from a sick disk.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/platform/file_system.hpp"
#include "runtime/storage/filesystem_local_store/container_scan.hpp"
#include "runtime/storage/filesystem_local_store/group_projection.hpp"

namespace tessoradb::runtime::local_index {

struct DecodeFailure {
  // Set for an input/output failure; empty when the payload broke a rule.
  std::optional<platform::IoError> io;

  static DecodeFailure malformed() { return DecodeFailure{}; }
};

template <class T>
using Decoded = std::expected<T, DecodeFailure>;

struct DecodedGroup {
  GroupId id;
  std::vector<IndexedOperation> operations;
};

struct DecodedSnapshot {
  // Each value one extent (none when empty). Built as the names are read:
  // a snapshot of a million records listed first would hold them twice.
  Index values;
  // Ascending by group id.
  std::vector<std::pair<GroupId, Digest>> receipts;
};

// The GRP1 payload of `payload_length` bytes at `payload_offset`.
Decoded<DecodedGroup> parse_group_index(local_store::ContainerScan& scan,
                                        std::uint64_t payload_offset, std::uint64_t payload_length);

// The same read from `file` a field at a time, never reading the values
// longer than a page: for a few records whose values nobody needs. The
// payload must lie inside the file.
Decoded<DecodedGroup> parse_group_fields(platform::File& file, std::uint64_t payload_offset,
                                         std::uint64_t payload_length);

// The SNP1 payload of `payload_length` bytes at `payload_offset`.
Decoded<DecodedSnapshot> parse_snapshot_index(local_store::ContainerScan& scan,
                                              std::uint64_t payload_offset,
                                              std::uint64_t payload_length);

}  // namespace tessoradb::runtime::local_index
