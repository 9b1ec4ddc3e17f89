// The evidence a collection leaves of the revisions it retires: one copy per
// client that keeps no revision, and the copies that became redundant.
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/sync/collection/collection_steps.hpp"
#include "runtime/sync/retired_revisions.hpp"

namespace tessoradb::runtime::collection {

bool RetirementEvidence::redundant(const BucketKey& key) const {
  const auto name = wire_records::parse_retired_revision_key(key);
  if (!name) return false;
  if (clients_with_kept.contains(name->client)) return true;
  const auto copy = copied.find(name->client);
  return copy != copied.end() && copy->second != name->revision;
}

Result<RetirementEvidence> keep_retirement_evidence(BucketStorage& bucket,
                                                    std::span<const RevisionNode> newest_first,
                                                    std::size_t kept) {
  RetirementEvidence evidence;
  std::set<Digest> seen;
  for (std::size_t at = 0; at < newest_first.size(); ++at) {
    const RevisionNode& node = newest_first[at];
    const Digest client = wire_records::retired_client_name(node.revision.client_id());
    // Newest first: only a client's first revision can be the one it may
    // still be acknowledging.
    if (!seen.insert(client).second) continue;
    if (at < kept) {
      evidence.clients_with_kept.insert(client);
      continue;
    }
    if (auto copied = retired_revisions::keep_copy(bucket, node.revision.client_id(), node.name);
        !copied) {
      return std::unexpected(std::move(copied.error()));
    }
    evidence.copied.emplace(client, node.name);
  }
  return evidence;
}

}  // namespace tessoradb::runtime::collection
