// The publication plan: everything one frozen prefix of local commits
// publishes, computed, encoded and verified once. It holds the new revision
// record and its bytes, the manifest and its bytes, every distinct chunk with
// its bytes, and which pieces and chunks the prefix changed, so that a normal
// upload stores only those and a complete upload stores everything. Building
// a plan is pure and deterministic: the same inputs give the same revision
// bytes and digest on every machine (sealed recipes use deterministic
// nonces). A plan never changes once built and is shared read-only by the
// prepared sync and the publication that use it.
//
// Building a plan costs what the change costs: it encodes only the chunks
// the prefix changed and reads only the pieces its commits wrote. What only
// a complete upload needs (every chunk encoded, every piece as an ordered
// set) is made on first use, once, whichever thread asks first.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/domain/wire_records/manifest.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/domain/wire_records/revision.hpp"
#include "runtime/remote/retained_history_cache.hpp"

namespace tessoradb::runtime {

// A chunk record ready for upload: its name and its canonical bytes, which
// hash to the name.
struct EncodedChunk {
  Digest digest;
  std::vector<std::uint8_t> bytes;

  bool operator==(const EncodedChunk&) const = default;
};

class PublicationPlan;

namespace publication {

// Builds the plan of a frozen prefix: its identifier, snapshot and the
// manifest of the snapshot's pieces (chunk digests and chunks, in order).
// The revision follows the snapshot's base, carries the commits' recipes
// (sealed under the key when one is given) and the sequence of the last
// commit, and offers the written pieces as hot pieces. Failures:
// contract_violation for an empty prefix; integrity_error for a chunk whose
// digest is not its manifest name; contract_violation when the chunks do
// not list exactly the snapshot's pieces; the record builders' wire errors,
// as `wire::to_runtime_error` maps them.
Result<PublicationPlan> make_publication_plan(Digest identifier, PrefixSnapshot snapshot,
                                              Manifest manifest, const ClientId& client_id,
                                              SqliteEngineProfile engine_profile,
                                              std::optional<wire::KeyBytes> encryption_key);
// The same over a snapshot already shared, a frozen prefix's: the plan
// shares it instead of copying thousands of commits. A null snapshot is
// contract_violation, as an empty one is.
Result<PublicationPlan> make_publication_plan(Digest identifier,
                                              std::shared_ptr<const PrefixSnapshot> snapshot,
                                              Manifest manifest, const ClientId& client_id,
                                              SqliteEngineProfile engine_profile,
                                              std::optional<wire::KeyBytes> encryption_key);

// The bucket keys of the plan's manifest and revision ("manifests/" and
// "revisions/" followed by the digest).
using wire_records::manifest_key;
using wire_records::revision_key;

}  // namespace publication

class PublicationPlan {
 public:
  // The new revision and its canonical bytes, named by `revision_digest`.
  const Revision& revision_record() const noexcept { return revision_->revision; }
  const std::vector<std::uint8_t>& revision_bytes() const noexcept { return revision_bytes_; }
  const Digest& revision_digest() const noexcept { return revision_->digest; }
  // The revision and its digest as a retained history holds them once
  // published: shared, so that the history need not copy a record of
  // thousands of recipes.
  const SharedRemoteRevision& published_revision() const noexcept { return revision_; }

  // The frozen prefix published: its identifier and its snapshot.
  const Digest& identifier() const noexcept { return identifier_; }
  const PrefixSnapshot& snapshot() const noexcept { return *snapshot_; }
  // The snapshot as the plan shares it.
  const std::shared_ptr<const PrefixSnapshot>& shared_snapshot() const noexcept {
    return snapshot_;
  }
  const std::optional<Digest>& base_revision() const noexcept { return snapshot_->base_revision; }
  const std::vector<LocalCommit>& commits() const noexcept { return snapshot_->commits; }
  // The commits' transaction ids, in commit order.
  const std::vector<TransactionId>& transaction_ids() const noexcept { return transaction_ids_; }
  // One per piece of the published database, in index order.
  const std::vector<Digest>& piece_digests() const noexcept { return snapshot_->piece_digests; }
  // The same digests as an ordered set (ascending, no repeats): the only
  // pieces a prepared sync of this plan may read. Made on first use.
  const std::vector<Digest>& all_pieces() const;
  bool holds_piece(const Digest& digest) const;

  // The publishing identity, as the revision records it.
  const std::string& client_id() const noexcept { return revision_->revision.client_id(); }
  SqliteEngineProfile engine_profile() const noexcept {
    return revision_->revision.engine_profile();
  }
  // The identity of the key that sealed the recipes; none for plain ones.
  const std::optional<Digest>& encryption_key_id() const noexcept {
    return revision_->revision.encryption_key_id();
  }

  // The chunk digests of the new revision and the chunks they name, in
  // chunk order, and the manifest record's bytes.
  const std::vector<Digest>& manifest() const noexcept { return manifest_.chunk_digests; }
  const std::vector<Chunk>& chunks() const noexcept { return manifest_.chunks; }
  const std::vector<std::uint8_t>& manifest_bytes() const noexcept { return manifest_bytes_; }

  // What a normal upload stores: the pieces the commits wrote that the
  // published database still holds (ascending by digest, no repeats), and
  // the chunks they touched (manifest order).
  const std::vector<Digest>& new_pieces() const noexcept { return new_pieces_; }
  const std::vector<EncodedChunk>& changed_chunks() const noexcept { return changed_chunks_; }
  // Every distinct chunk, in manifest order of first occurrence: what a
  // complete upload stores. Made on first use.
  const std::vector<EncodedChunk>& all_chunks() const;

  // Whether the key (or its absence) is the one the plan sealed with: with
  // a key, the plan must name that key's identity; without, it must name
  // none.
  bool matches_encryption_key(std::optional<wire::KeyBytes> key) const;
  // Whether the plan publishes this frozen prefix for this client, engine
  // profile and key. A plan made over this very snapshot agrees with it
  // without a look at its thousands of commits.
  bool publishes(const Digest& identifier, const PrefixSnapshot& snapshot,
                 const ClientId& client_id, SqliteEngineProfile engine_profile,
                 std::optional<wire::KeyBytes> key) const;

 private:
  friend Result<PublicationPlan> publication::make_publication_plan(
      Digest, std::shared_ptr<const PrefixSnapshot>, Manifest, const ClientId&, SqliteEngineProfile,
      std::optional<wire::KeyBytes>);

  PublicationPlan(Revision revision_record, std::shared_ptr<const PrefixSnapshot> snapshot,
                  Manifest manifest, std::vector<std::uint8_t> manifest_bytes,
                  std::vector<std::uint8_t> revision_bytes, std::vector<Digest> new_pieces,
                  std::vector<EncodedChunk> changed_chunks,
                  std::vector<TransactionId> transaction_ids, Digest identifier,
                  Digest revision_digest);

  // What a complete upload needs, made once on first use. Shared by copies
  // of the plan, which hold the same snapshot and manifest.
  struct CompleteSets {
    std::once_flag pieces_made;
    std::vector<Digest> all_pieces;
    std::once_flag chunks_made;
    std::vector<EncodedChunk> all_chunks;
  };

  // Invariants: every chunk of manifest_ hashes to its name (checked when
  // the plan was built); each changed chunk's bytes hash to its digest;
  // revision_->digest names revision_bytes_; manifest_bytes_ hash to the
  // revision's manifest digest; new_pieces_ is ascending without repeats;
  // transaction_ids_ are the snapshot's commits' ids, in order.
  // Once made, complete_->all_pieces holds exactly the distinct
  // snapshot_->piece_digests, ascending (a sorted vector: one allocation
  // where a tree would make one per piece), and complete_->all_chunks every
  // distinct chunk with its bytes.
  SharedRemoteRevision revision_;
  // Never null.
  std::shared_ptr<const PrefixSnapshot> snapshot_;
  Manifest manifest_;
  std::vector<std::uint8_t> manifest_bytes_;
  std::vector<std::uint8_t> revision_bytes_;
  std::vector<Digest> new_pieces_;
  std::vector<EncodedChunk> changed_chunks_;
  std::vector<TransactionId> transaction_ids_;
  Digest identifier_;
  std::shared_ptr<CompleteSets> complete_ = std::make_shared<CompleteSets>();
};

}  // namespace tessoradb::runtime
