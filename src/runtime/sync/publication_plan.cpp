#include "runtime/sync/publication_plan.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "runtime/domain/wire/wire_error.hpp"

namespace tessoradb::runtime {

PublicationPlan::PublicationPlan(
    Revision revision_record, std::shared_ptr<const PrefixSnapshot> snapshot, Manifest manifest,
    std::vector<std::uint8_t> manifest_bytes, std::vector<std::uint8_t> revision_bytes,
    std::vector<Digest> new_pieces, std::vector<EncodedChunk> changed_chunks,
    std::vector<TransactionId> transaction_ids, Digest identifier, Digest revision_digest)
    : revision_(std::make_shared<const RemoteRevision>(
          RemoteRevision{std::move(revision_digest), std::move(revision_record)})),
      snapshot_(std::move(snapshot)),
      manifest_(std::move(manifest)),
      manifest_bytes_(std::move(manifest_bytes)),
      revision_bytes_(std::move(revision_bytes)),
      new_pieces_(std::move(new_pieces)),
      changed_chunks_(std::move(changed_chunks)),
      transaction_ids_(std::move(transaction_ids)),
      identifier_(std::move(identifier)) {
  assert(Digest::of(revision_bytes_) == revision_->digest);
  assert(Digest::of(manifest_bytes_) == revision_->revision.manifest_digest());
  assert(std::ranges::adjacent_find(new_pieces_, std::ranges::greater_equal()) ==
         new_pieces_.end());
  assert(transaction_ids_ == snapshot_->transaction_ids());
}

const std::vector<Digest>& PublicationPlan::all_pieces() const {
  std::call_once(complete_->pieces_made, [this] {
    std::vector<Digest> digests = snapshot_->piece_digests;
    std::ranges::sort(digests);
    digests.erase(std::ranges::unique(digests).begin(), digests.end());
    complete_->all_pieces = std::move(digests);
  });
  return complete_->all_pieces;
}

const std::vector<EncodedChunk>& PublicationPlan::all_chunks() const {
  std::call_once(complete_->chunks_made, [this] {
    std::unordered_set<Digest> seen;
    std::vector<EncodedChunk> chunks;
    for (std::size_t i = 0; i < manifest_.chunk_digests.size(); ++i) {
      const Digest& name = manifest_.chunk_digests[i];
      if (!seen.insert(name).second) continue;
      // The chunk was checked against its name when the plan was built.
      chunks.push_back({name, wire_records::encode_chunk(manifest_.chunks[i])});
    }
    complete_->all_chunks = std::move(chunks);
  });
  return complete_->all_chunks;
}

bool PublicationPlan::holds_piece(const Digest& digest) const {
  // A normal upload reads only new pieces; only a complete one needs the
  // whole set.
  return std::ranges::binary_search(new_pieces_, digest) ||
         std::ranges::binary_search(all_pieces(), digest);
}

bool PublicationPlan::matches_encryption_key(std::optional<wire::KeyBytes> key) const {
  const std::optional<Digest>& named = encryption_key_id();
  if (!key) return !named.has_value();
  return named.has_value() && named->text() == wire::encryption_key_id(*key);
}

bool PublicationPlan::publishes(const Digest& identifier, const PrefixSnapshot& snapshot,
                                const ClientId& client_id, SqliteEngineProfile engine_profile,
                                std::optional<wire::KeyBytes> key) const {
  const bool same_snapshot =
      snapshot_.get() == &snapshot ||
      (base_revision() == snapshot.base_revision && commits() == snapshot.commits &&
       piece_digests() == snapshot.piece_digests);
  return identifier_ == identifier && same_snapshot && this->client_id() == client_id.text() &&
         this->engine_profile() == engine_profile && matches_encryption_key(std::move(key));
}

namespace publication {
namespace {

constexpr std::uint64_t kChunkPieces = Chunk::kMaxPieces;

template <class T>
void sort_unique(std::vector<T>& list) {
  std::ranges::sort(list);
  list.erase(std::ranges::unique(list).begin(), list.end());
}

// What the plan needs from every commit, gathered in one walk over the
// prefix: with many small commits, reaching each commit's recipe and images
// costs more than what is done with them, so they are reached once.
struct PrefixWalk {
  std::vector<Recipe> recipes;
  // Copied while each commit is at hand: the publication's outcome lists
  // them, and reaching every commit again from the thread that publishes
  // costs a cache miss per commit.
  std::vector<TransactionId> transaction_ids;
  // Piece indexes of every after image that lands inside the published
  // database, ascending, without repeats.
  std::vector<std::uint64_t> hot_pieces;
  // The digests the commits wrote that the published database still holds
  // (an image overwritten later in the prefix by other content is never
  // read), sorted, without repeats.
  std::vector<Digest> new_pieces;
  // The chunk numbers whose content the prefix may have changed: every
  // chunk an after image lands in, and the chunk a shrinking commit cut
  // short.
  std::set<std::uint64_t> changed_chunks;
};

// An image still at its index is held; only the others are looked for in
// the whole database, and only when there are any. Sorted vectors rather
// than a hash set: a prefix of many commits that rewrite the same pages
// displaces an image per commit.
class NewPieces {
 public:
  NewPieces(const std::vector<Digest>& pieces, std::size_t commit_count)
      : pieces_(pieces),
        // More commits than pieces, the shape of many small commits to a
        // small database: each displaced image is looked for in the sorted
        // pieces as it is met, and none is kept.
        search_pieces_(commit_count > pieces.size()) {
    if (search_pieces_) {
      sorted_pieces_ = pieces_;
      sort_unique(sorted_pieces_);
    }
  }

  void see(const AfterImage& image) {
    if (image.index < pieces_.size() && pieces_[image.index] == image.digest) {
      digests_.push_back(image.digest);
    } else if (!search_pieces_) {
      displaced_.push_back(image.digest);
    } else if (std::ranges::binary_search(sorted_pieces_, image.digest)) {
      digests_.push_back(image.digest);
    }
  }

  std::vector<Digest> finish() && {
    std::vector<Digest> digests = std::move(digests_);
    sort_unique(digests);
    if (displaced_.empty()) return digests;
    if (displaced_.size() > pieces_.size()) {
      // More displaced images than the database has pieces: the pieces are
      // sorted and searched instead.
      sorted_pieces_ = pieces_;
      sort_unique(sorted_pieces_);
      const std::size_t held = digests.size();
      for (const Digest& image : displaced_) {
        if (std::ranges::binary_search(sorted_pieces_, image)) digests.push_back(image);
      }
      if (digests.size() != held) sort_unique(digests);
      return digests;
    }
    sort_unique(displaced_);
    std::vector<Digest> elsewhere;
    std::ranges::set_difference(displaced_, digests, std::back_inserter(elsewhere));
    if (elsewhere.empty()) return digests;
    const std::size_t held = digests.size();
    for (const Digest& piece : pieces_) {
      if (std::ranges::binary_search(elsewhere, piece)) digests.push_back(piece);
    }
    if (digests.size() == held) return digests;
    sort_unique(digests);
    return digests;
  }

 private:
  const std::vector<Digest>& pieces_;
  bool search_pieces_;
  std::vector<Digest> sorted_pieces_;
  std::vector<Digest> digests_;
  std::vector<Digest> displaced_;
};

PrefixWalk walk_prefix(const PrefixSnapshot& snapshot) {
  const std::uint64_t piece_count = snapshot.piece_digests.size();
  PrefixWalk walk;
  walk.recipes.reserve(snapshot.commits.size());
  walk.transaction_ids.reserve(snapshot.commits.size());
  NewPieces new_pieces(snapshot.piece_digests, snapshot.commits.size());
  const std::vector<LocalCommit>& commits = snapshot.commits;
  for (std::size_t i = 0; i < commits.size(); ++i) {
    const LocalCommit& commit = commits[i];
    warm_commits_and_recipes_ahead(commits, i);
    walk.recipes.push_back(commit.recipe());
    walk.transaction_ids.push_back(commit.transaction_id());
    for (const AfterImage& image : commit.after_images()) {
      new_pieces.see(image);
      if (image.index >= piece_count) continue;
      // Commits in a row often write the same page: a repeat of the index
      // just kept is dropped here rather than sorted.
      if (walk.hot_pieces.empty() || walk.hot_pieces.back() != image.index) {
        walk.hot_pieces.push_back(image.index);
      }
      walk.changed_chunks.insert(walk.changed_chunks.end(), image.index / kChunkPieces);
    }
    // A count that is a multiple of 256 (0 included) drops whole chunks and
    // leaves every remaining chunk as it was.
    if (commit.piece_count() < commit.previous_piece_count() &&
        commit.piece_count() % kChunkPieces != 0) {
      walk.changed_chunks.insert((commit.piece_count() - 1) / kChunkPieces);
    }
  }
  sort_unique(walk.hot_pieces);
  walk.new_pieces = std::move(new_pieces).finish();
  return walk;
}

// Whether the chunks list exactly the snapshot's pieces, in order, one
// chunk per manifest entry.
bool manifest_lists_snapshot(const Manifest& manifest, const std::vector<Digest>& pieces) {
  if (manifest.chunks.size() != manifest.chunk_digests.size()) return false;
  std::size_t next = 0;
  for (const Chunk& chunk : manifest.chunks) {
    const auto& digests = chunk.piece_digests();
    if (digests.size() > pieces.size() - next) return false;
    if (!std::equal(digests.begin(), digests.end(), pieces.begin() + next)) return false;
    next += digests.size();
  }
  return next == pieces.size();
}

}  // namespace

Result<PublicationPlan> make_publication_plan(Digest identifier, PrefixSnapshot snapshot,
                                              Manifest manifest, const ClientId& client_id,
                                              SqliteEngineProfile engine_profile,
                                              std::optional<wire::KeyBytes> encryption_key) {
  return make_publication_plan(
      std::move(identifier), std::make_shared<const PrefixSnapshot>(std::move(snapshot)),
      std::move(manifest), client_id, engine_profile, std::move(encryption_key));
}

Result<PublicationPlan> make_publication_plan(Digest identifier,
                                              std::shared_ptr<const PrefixSnapshot> shared,
                                              Manifest manifest, const ClientId& client_id,
                                              SqliteEngineProfile engine_profile,
                                              std::optional<wire::KeyBytes> encryption_key) {
  if (shared == nullptr || shared->commits.empty()) {
    return fail(ErrorKind::ContractViolation, "publication requires a non-empty frozen prefix");
  }
  const PrefixSnapshot& snapshot = *shared;

  PrefixWalk walk = walk_prefix(snapshot);
  auto revision = wire_records::make_revision(
      snapshot.base_revision, manifest, std::string(client_id.text()), engine_profile,
      snapshot.commits.back().sequence(), std::move(walk.recipes), std::move(walk.hot_pieces),
      encryption_key);
  if (!revision) return std::unexpected(wire::to_runtime_error(revision.error()));

  std::vector<std::uint8_t> manifest_bytes = wire_records::encode_manifest(manifest.chunk_digests);
  // Hashed as it is written, while the bytes are still in the cache.
  auto revision_bytes = wire_records::encode_revision_with_digest(*revision);
  if (!revision_bytes) return std::unexpected(wire::to_runtime_error(revision_bytes.error()));

  // Every chunk must hash to its name. A chunk the manifest builder named
  // remembers its digest, so this costs no encoding for the unchanged ones.
  const std::size_t chunk_count = std::min(manifest.chunk_digests.size(), manifest.chunks.size());
  for (std::size_t i = 0; i < chunk_count; ++i) {
    if (manifest.chunks[i].digest() != manifest.chunk_digests[i]) {
      return fail(ErrorKind::Integrity, "chunk digest disagrees with its manifest name");
    }
  }
  // The chunks hash to their names; they must also spell out exactly the
  // database being published, or the revision would name other pages.
  if (!manifest_lists_snapshot(manifest, snapshot.piece_digests)) {
    return fail(ErrorKind::ContractViolation, "publication manifest disagrees with its snapshot");
  }

  // The changed chunks, each name once, in manifest order of the name's
  // first occurrence (which may be an unchanged chunk of the same content).
  std::unordered_map<Digest, std::size_t> first_position;
  std::vector<std::size_t> changed_positions;
  for (std::uint64_t number : walk.changed_chunks) {
    // Numbers past the manifest name chunks a later commit removed.
    if (number >= chunk_count) continue;
    if (first_position.try_emplace(manifest.chunk_digests[number], number).second) {
      changed_positions.push_back(number);
    }
  }
  if (!changed_positions.empty()) {
    for (std::size_t i = 0; i < chunk_count; ++i) {
      const auto found = first_position.find(manifest.chunk_digests[i]);
      if (found != first_position.end() && found->second > i) found->second = i;
    }
  }
  std::ranges::sort(changed_positions, {}, [&](std::size_t position) {
    return first_position.at(manifest.chunk_digests[position]);
  });
  std::vector<EncodedChunk> changed_chunks;
  changed_chunks.reserve(changed_positions.size());
  for (const std::size_t position : changed_positions) {
    changed_chunks.push_back(
        {manifest.chunk_digests[position], wire_records::encode_chunk(manifest.chunks[position])});
  }

  return PublicationPlan(
      std::move(*revision), std::move(shared), std::move(manifest), std::move(manifest_bytes),
      std::move(revision_bytes->bytes), std::move(walk.new_pieces), std::move(changed_chunks),
      std::move(walk.transaction_ids), std::move(identifier), std::move(revision_bytes->digest));
}

}  // namespace publication
}  // namespace tessoradb::runtime
