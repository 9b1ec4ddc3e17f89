/*
 * Stores and reads back copies of revision records, grouped by client. The writer puts the fetched
 * bytes unchanged under a key made from the client name digest and the revision; the reader lists
 * that client's prefix, then checks and decodes what it finds. Both must derive the client name
 * the same way, or the reader would miss the copies.
 */
#include "runtime/sync/retired_revisions.hpp"

#include <memory>
#include <utility>

#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/domain/wire_records/revision.hpp"
#include "runtime/domain/wire_records/revision_reader.hpp"
#include "runtime/remote/remote_checks.hpp"

namespace tessoradb::runtime::retired_revisions {

Result<void> keep_copy(BucketStorage& bucket, std::string_view client_id, const Digest& revision) {
  // The fetch and its digest check come first, so a missing or mismatching record ends here with
  // nothing stored.
  auto bytes = get_named(bucket, wire_records::revision_key(revision), revision);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto key =
      wire_records::retired_revision_key(wire_records::retired_client_name(client_id), revision);
  if (!key) return std::unexpected(std::move(key.error()));
  return bucket.put(*key, *bytes);
}

Result<std::vector<SharedRemoteRevision>> read_copies(BucketStorage& bucket,
                                                      std::string_view client_id) {
  const Digest client = wire_records::retired_client_name(client_id);
  auto prefix = wire_records::retired_client_prefix(client);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto keys = bucket.list(*prefix);
  if (!keys) return std::unexpected(std::move(keys.error()));
  std::vector<SharedRemoteRevision> copies;
  for (const BucketKey& key : *keys) {
    const auto name = wire_records::parse_retired_revision_key(key);
    // A listed key that does not parse or names another client is passed over, not reported.
    if (!name || name->client != client) continue;
    auto bytes = get_named(bucket, key, name->revision);
    // Tested before the general error return, which would otherwise fail the whole read over one
    // copy deleted since the listing.
    if (!bytes && bytes.error().kind() == ErrorKind::Missing) continue;
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto revision = remote_result(wire_records::decode_revision(*bytes));
    if (!revision) return std::unexpected(std::move(revision.error()));
    copies.push_back(std::make_shared<const RemoteRevision>(
        RemoteRevision{name->revision, std::move(*revision)}));
  }
  return copies;
}

}  // namespace tessoradb::runtime::retired_revisions
