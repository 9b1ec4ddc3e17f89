// The rotation's genesis and its records, computed from the source
// snapshot alone; and the target's cells as the rotation reads them.
#include "runtime/domain/wire_records/ancestry.hpp"
#include "runtime/remote/cell_observation.hpp"
#include "runtime/remote/remote_checks.hpp"
#include "runtime/sync/key_rotation/key_rotator.hpp"

namespace tessoradb::runtime {

// Computes all records of the target's genesis in memory and decodes the target's cells, without
// writing to a bucket. `make_rotation_plan` works along a chain of digests: the manifest goes into
// the revision, the encoded revision gives the digest that the proof lists, and the proof's digest
// later goes into the head. `RotationPlan::report` then describes the outcome from the plan alone.
KeyRotationReport KeyRotationReport::idempotent() const {
  KeyRotationReport copy = *this;
  copy.published = false;
  return copy;
}

// The source key id is read from the source revision itself, not from the key the caller supplied.
KeyRotationReport RotationPlan::report(bool published) const {
  return {.source_revision = source->revision->digest,
          .target_revision = revision_digest,
          .encryption_key_id = encryption_key_id,
          .source_encryption_key_id = source->revision->revision.encryption_key_id(),
          .piece_count = source->pieces->size(),
          .published = published};
}

Result<RotationPlan> make_rotation_plan(SharedRemoteSnapshot source,
                                        const wire::EncryptionKey& new_key,
                                        const std::string& client_id,
                                        SqliteEngineProfile engine_profile) {
  // The manifest is rebuilt from the page digests, which are the same under either key, so no page
  // has to be read for the plan.
  Manifest manifest = wire_records::build_manifest(*source->pieces);
  auto genesis = remote_result(wire_records::make_revision(
      std::nullopt, manifest, client_id, engine_profile, 0, {},
      source->revision->revision.hot_pieces(), wire::KeyBytes(new_key)));
  if (!genesis) return std::unexpected(std::move(genesis.error()));
  auto revision_bytes = remote_result(wire_records::encode_revision(*genesis));
  if (!revision_bytes) return std::unexpected(std::move(revision_bytes.error()));
  Digest revision_digest = Digest::of(*revision_bytes);
  // The proof lists the genesis by digest, so the revision has to be encoded and hashed first.
  auto proof = remote_result(AncestryProof::build(std::nullopt, {revision_digest}));
  if (!proof) return std::unexpected(std::move(proof.error()));
  Bytes proof_bytes = wire_records::encode_ancestry_proof(*proof);
  Digest proof_digest = Digest::of(proof_bytes);
  // The id is computed here rather than supplied, so a failure to parse it is reported as an
  // internal failure.
  auto key_id = Digest::parse(wire::encryption_key_id(wire::KeyBytes(new_key)));
  if (!key_id) return std::unexpected(key_id.error().into(ErrorKind::InternalFailure));
  // The manifest must be encoded before its digest list is moved into the plan below.
  Bytes manifest_bytes = wire_records::encode_manifest(manifest.chunk_digests);
  return RotationPlan{.source = std::move(source),
                      .genesis = std::move(*genesis),
                      .revision_bytes = std::move(*revision_bytes),
                      .revision_digest = std::move(revision_digest),
                      .chunk_digests = std::move(manifest.chunk_digests),
                      .chunks = std::move(manifest.chunks),
                      .manifest_bytes = std::move(manifest_bytes),
                      .proof_bytes = std::move(proof_bytes),
                      .proof_digest = std::move(proof_digest),
                      .encryption_key_id = std::move(*key_id)};
}

// An absent cell leaves its field empty, but a cell that does not decode is an error. Treating it
// as absent would make `rotate` take an occupied target for an empty one.
Result<TargetCells> read_target_cells(BucketStorage& bucket) {
  auto cells = read_cell_pair(bucket);
  if (!cells) return std::unexpected(std::move(cells.error()));
  TargetCells out;
  if (cells->head) {
    auto head = remote_result(wire_records::decode_head(*cells->head));
    if (!head) return std::unexpected(std::move(head.error()));
    out.head = std::move(*head);
  }
  if (cells->floor) {
    auto floor = remote_result(wire_records::decode_floor(*cells->floor));
    if (!floor) return std::unexpected(std::move(floor.error()));
    out.floor = std::move(*floor);
  }
  return out;
}

}  // namespace tessoradb::runtime
