// Checks of what publications left in a bucket: the head, its ancestry
// proof, and whether everything the head reaches is stored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/domain/wire_records/ancestry.hpp"
#include "runtime/domain/wire_records/cells.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/remote/remote_reader.hpp"
#include "runtime/storage/bucket_storage.hpp"

namespace tessoradb::test {

// The decoded head; none when absent or undecodable.
inline std::optional<runtime::Head> read_head(runtime::BucketStorage& bucket) {
  auto bytes = bucket.head_get();
  if (!bytes) return std::nullopt;
  auto head = runtime::wire_records::decode_head(*bytes);
  if (!head) return std::nullopt;
  return *head;
}

// The revisions the head's ancestry proof lists, oldest first; empty when
// there is no readable proof.
inline std::vector<runtime::Digest> head_proof_revisions(runtime::BucketStorage& bucket) {
  const auto head = read_head(bucket);
  if (!head || !head->ancestry_proof) return {};
  auto bytes = bucket.get(runtime::wire_records::proof_key(*head->ancestry_proof).value());
  if (!bytes) return {};
  auto proof = runtime::wire_records::decode_ancestry_proof(*bytes);
  if (!proof) return {};
  return proof->revisions();
}

// Empty when everything the head reaches is stored and verifies: the
// retained revisions (checked through the head's proof), the head
// revision's manifest and chunks, and every one of its pieces. Otherwise
// the first thing found missing or broken.
inline std::string unreachable_objects(std::shared_ptr<runtime::BucketStorage> bucket,
                                       runtime::SqliteEngineProfile profile,
                                       std::optional<runtime::wire::EncryptionKey> key) {
  auto reader = runtime::RemoteReader::with_platform_reader(bucket, profile, key, 4);
  if (!reader) return reader.error().debug_string();
  if (auto history = reader->stabilize_retained_history(std::nullopt); !history) {
    return "retained history: " + history.error().debug_string();
  }
  auto head = reader->resolve_head();
  if (!head) return "head snapshot: " + head.error().debug_string();
  if (!*head) return "";
  for (const runtime::Digest& piece : *(*head)->snapshot->pieces) {
    auto stored = bucket->exists(runtime::wire_records::piece_key(piece).value());
    if (!stored || !*stored) return "piece " + std::string(piece.text());
  }
  return "";
}

}  // namespace tessoradb::test
