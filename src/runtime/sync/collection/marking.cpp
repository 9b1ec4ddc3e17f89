// Marking: every key the kept revisions reach. Manifests and chunks are
// read in one batch each, every distinct object once.
#include <map>
#include <unordered_map>

#include "runtime/domain/wire_records/manifest.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/remote/remote_checks.hpp"
#include "runtime/sync/collection/collection_steps.hpp"

namespace tessoradb::runtime::collection {
namespace {

// The objects of `digests`, each verified against its name, in order.
Result<std::vector<Bytes>> read_named_batch(BucketStorage& bucket,
                                            const ImmutableBatchReader& reader,
                                            const std::vector<Digest>& digests,
                                            Result<BucketKey> (*key_of)(const Digest&),
                                            std::string_view missing_message,
                                            std::string_view omitted_message) {
  // Keys are built in digest order, because both the missing-object report and the name check
  // below pair results with digests by position alone.
  std::vector<BucketKey> keys;
  keys.reserve(digests.size());
  for (const Digest& digest : digests) {
    auto key = key_of(digest);
    if (!key) return std::unexpected(std::move(key.error()));
    keys.push_back(std::move(*key));
  }
  auto fetched = reader.read(bucket, keys);
  if (!fetched) {
    // A kept revision depends on these objects, so an absent one means damaged history: Missing
    // becomes Integrity here, while other read errors pass through unchanged.
    if (fetched.error().kind() == ErrorKind::Missing) {
      return fail(ErrorKind::Integrity, std::string(missing_message));
    }
    return std::unexpected(std::move(fetched.error()));
  }
  // The loop below indexes the fetched list by digest position, so a short or long answer has to
  // stop here.
  if (fetched->size() != keys.size()) {
    return fail(ErrorKind::InternalFailure, std::string(omitted_message));
  }
  // The whole batch is checked before it is returned, so the decoders in mark never see bytes that
  // do not match their digest.
  for (std::size_t at = 0; at < digests.size(); ++at) {
    if (auto named = verify_named(digests[at], (*fetched)[at]); !named) {
      return std::unexpected(std::move(named.error()));
    }
  }
  return fetched;
}

// Appends `digest` unless `seen` holds it already.
void add_once(std::vector<Digest>& list, std::unordered_set<Digest>& seen, const Digest& digest) {
  // The set decides and the list keeps order of first appearance: adding A, B, A leaves A, B.
  if (seen.insert(digest).second) list.push_back(digest);
}

}  // namespace

// Works in stages: manifests, then the chunks they list, then keys. Two kept revisions that share
// manifest M with chunks A and B cost one manifest read and two chunk reads. Any failure returns
// an error instead of a partial set, since a key left out would make a needed object look
// unreached.
Result<MarkedKeys> mark(BucketStorage& bucket, const ImmutableBatchReader& reader,
                        std::span<const RevisionNode> kept,
                        const std::optional<Digest>& readable_proof) {
  std::vector<Digest> manifest_digests;
  std::unordered_set<Digest> seen;
  for (const RevisionNode& node : kept)
    add_once(manifest_digests, seen, node.revision.manifest_digest());
  auto manifest_bytes = read_named_batch(
      bucket, reader, manifest_digests, &wire_records::manifest_key,
      "retained manifest object is missing", "manifest batch omitted a prepared result");
  if (!manifest_bytes) return std::unexpected(std::move(manifest_bytes.error()));
  // Keeps each decoded chunk list for the per-revision check at the end, so a shared manifest is
  // decoded once.
  std::unordered_map<Digest, std::vector<Digest>> manifests;
  std::vector<Digest> chunk_digests;
  // The set now tracks chunks. Left uncleared, a chunk whose digest equals a manifest's would be
  // skipped and never read.
  seen.clear();
  for (std::size_t at = 0; at < manifest_digests.size(); ++at) {
    auto chunks = remote_result(wire_records::decode_manifest((*manifest_bytes)[at]));
    if (!chunks) return std::unexpected(std::move(chunks.error()));
    for (const Digest& chunk : *chunks) add_once(chunk_digests, seen, chunk);
    // Moves the chunk list away, so it must follow the loop that reads it.
    manifests.emplace(manifest_digests[at], std::move(*chunks));
  }

  // Chunk contents are needed, not just their names: the piece digests come from validating a
  // revision against its decoded chunks.
  auto chunk_bytes =
      read_named_batch(bucket, reader, chunk_digests, &wire_records::chunk_key,
                       "retained chunk object is missing", "chunk batch omitted a prepared result");
  if (!chunk_bytes) return std::unexpected(std::move(chunk_bytes.error()));
  ChunksByDigest chunks;
  for (std::size_t at = 0; at < chunk_digests.size(); ++at) {
    auto chunk = remote_result(wire_records::decode_chunk((*chunk_bytes)[at]));
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    chunks.emplace(chunk_digests[at], std::move(*chunk));
  }

  MarkedKeys marked;
  const auto add_key = [&](Result<BucketKey> key) -> Result<void> {
    if (!key) return std::unexpected(std::move(key.error()));
    marked.insert(key->str());
    return {};
  };
  for (const Digest& digest : manifest_digests) {
    if (auto added = add_key(wire_records::manifest_key(digest)); !added)
      return std::unexpected(added.error());
  }
  for (const Digest& digest : chunk_digests) {
    if (auto added = add_key(wire_records::chunk_key(digest)); !added)
      return std::unexpected(added.error());
  }
  // Without a readable proof no proof key is marked, so every stored proof counts as unreached.
  if (readable_proof) {
    if (auto added = add_key(wire_records::proof_key(*readable_proof)); !added) {
      return std::unexpected(added.error());
    }
  }
  for (const RevisionNode& node : kept) {
    if (auto added = add_key(wire_records::revision_key(node.name)); !added)
      return std::unexpected(added.error());
    const auto manifest = manifests.find(node.revision.manifest_digest());
    // Every manifest of the kept revisions was stored above, so a miss here is an internal failure
    // and not bucket damage.
    if (manifest == manifests.end()) {
      return fail(ErrorKind::InternalFailure, "resolved manifest disappeared");
    }
    for (const Digest& chunk : manifest->second) {
      if (!chunks.contains(chunk))
        return fail(ErrorKind::InternalFailure, "resolved chunk disappeared");
    }
    // Runs for each revision even when manifests are shared, because the check involves the
    // revision's own record as well as the manifest and chunks.
    auto pieces = remote_result(
        wire_records::validate_revision_manifest(node.revision, manifest->second, chunks));
    if (!pieces) return std::unexpected(std::move(pieces.error()));
    for (const Digest& piece : *pieces) {
      if (auto added = add_key(wire_records::piece_key(piece)); !added)
        return std::unexpected(added.error());
    }
  }
  return marked;
}

}  // namespace tessoradb::runtime::collection
