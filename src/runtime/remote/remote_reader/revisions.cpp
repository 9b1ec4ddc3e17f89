// Construction, the head, and revision resolution.
#include <algorithm>
#include <unordered_set>

#include "runtime/domain/wire_records/revision_reader.hpp"
#include "runtime/domain/wire_records/manifest.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/remote/remote_checks.hpp"
#include "runtime/remote/remote_errors.hpp"
#include "runtime/remote/remote_reader.hpp"

namespace tessoradb::runtime {

// The bucket and the key are copied here, not moved, because the same argument list also builds
// the cache from them. The order in which arguments are evaluated is unspecified, so a move could
// hand the cache an emptied value. The batch reader is used once and can be moved.
RemoteReader::RemoteReader(std::shared_ptr<BucketStorage> bucket,
                           SqliteEngineProfile engine_profile,
                           std::optional<wire::EncryptionKey> encryption_key,
                           std::shared_ptr<const ImmutableBatchReader> batch_reader)
    : RemoteReader(bucket, engine_profile, encryption_key, std::move(batch_reader),
                   std::make_shared<RetainedHistoryCache>(bucket, engine_profile, encryption_key)) {
}

RemoteReader::RemoteReader(std::shared_ptr<BucketStorage> bucket,
                           SqliteEngineProfile engine_profile,
                           std::optional<wire::EncryptionKey> encryption_key,
                           std::shared_ptr<const ImmutableBatchReader> batch_reader,
                           std::shared_ptr<RetainedHistoryCache> cache)
    : bucket_(std::move(bucket)),
      engine_profile_(engine_profile),
      encryption_key_(std::move(encryption_key)),
      batch_reader_(std::move(batch_reader)),
      history_cache_(std::move(cache)) {}

// Shares a cache that already exists. Its verified revisions and opened recipes hold only for the
// same bucket object, engine profile and key, so a cache built for other values is refused. The
// cache pointer must not be null, since it is used at once.
Result<RemoteReader> RemoteReader::with_retained_history_cache(
    std::shared_ptr<BucketStorage> bucket, SqliteEngineProfile engine_profile,
    std::optional<wire::EncryptionKey> encryption_key,
    std::shared_ptr<const ImmutableBatchReader> batch_reader,
    std::shared_ptr<RetainedHistoryCache> cache) {
  if (!cache->matches(bucket.get(), engine_profile, encryption_key)) {
    return fail(ErrorKind::ContractViolation,
                "retained-history cache belongs to another remote identity");
  }
  return RemoteReader(std::move(bucket), engine_profile, std::move(encryption_key),
                      std::move(batch_reader), std::move(cache));
}

Result<RemoteReader> RemoteReader::with_platform_reader(
    std::shared_ptr<BucketStorage> bucket, SqliteEngineProfile engine_profile,
    std::optional<wire::EncryptionKey> encryption_key, std::uint64_t concurrency) {
  // A sparse database reads its missing pages through this reader for as
  // long as it is open, a few at a time: its workers are kept between
  // batches rather than started and joined by each.
  auto batch_reader = PlatformImmutableBatchReader::with_kept_workers(concurrency);
  if (!batch_reader) return std::unexpected(std::move(batch_reader.error()));
  return RemoteReader(std::move(bucket), engine_profile, std::move(encryption_key),
                      std::make_shared<const PlatformImmutableBatchReader>(*batch_reader));
}

// An empty optional means that no head has been published, which is a success and not an error.
// The encoded head is returned along with the decoded one.
Result<std::optional<RemoteHeadSnapshot>> RemoteReader::resolve_head() {
  using Resolved = std::optional<RemoteHeadSnapshot>;
  auto head_bytes = optional_cell(bucket_->head_get());
  if (!head_bytes) return std::unexpected(std::move(head_bytes.error()));
  if (!*head_bytes) return Resolved();
  auto head = remote_result(wire_records::decode_head(**head_bytes));
  if (!head) return std::unexpected(std::move(head.error()));
  // A head in the cleaning state is refused before its revision is looked up.
  if (head->state == HeadState::Cleaning) {
    return std::unexpected(remote::head_cleaning());
  }
  auto snapshot = resolve_revision(head->revision);
  if (snapshot) {
    return Resolved(
        RemoteHeadSnapshot{std::move(**head_bytes), std::move(*head), std::move(*snapshot)});
  }
  if (snapshot.error().kind() != ErrorKind::Missing) {
    return std::unexpected(std::move(snapshot.error()));
  }
  // The head names objects that are not there: damage if it still does,
  // a collection or publication that moved it meanwhile if it does not.
  auto again = optional_cell(bucket_->head_get());
  if (!again) return std::unexpected(std::move(again.error()));
  // The encoded bytes are compared, so a head that has since disappeared also counts as moved. A
  // move gives SyncDeferred, while an unchanged head that still names missing objects gives
  // Integrity.
  if (*again == *head_bytes) {
    return fail(ErrorKind::Integrity, "remote head snapshot metadata is missing");
  }
  return fail(ErrorKind::SyncDeferred, "remote head changed while its snapshot was resolved");
}

// Keeps up to two snapshots, the most recently used at the back. With A and B held, a hit on A
// reorders them to B, A; loading C then makes B, A, C and drops B. A failed read is not
// remembered, so the next call tries again.
Result<SharedRemoteSnapshot> RemoteReader::resolve_revision(const Digest& digest) {
  const auto cached =
      std::ranges::find_if(snapshots_, [&](const auto& entry) { return entry.first == digest; });
  if (cached != snapshots_.end()) {
    // The entry is moved out before the erase, which would otherwise destroy it and leave the
    // iterator invalid for the push that follows.
    auto entry = std::move(*cached);
    snapshots_.erase(cached);
    snapshots_.push_back(std::move(entry));
    return snapshots_.back().second;
  }
  auto snapshot = read_snapshot(digest);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  snapshots_.emplace_back(digest, *snapshot);
  if (snapshots_.size() > 2) snapshots_.erase(snapshots_.begin());
  return snapshot;
}

// Follows the digests downwards: the revision header names the manifest, the manifest names the
// chunks, and the chunks give the piece list. A Missing error from any of these reads is passed on
// as it is, because resolve_head and resolve_revision_lazily each interpret it differently.
Result<SharedRemoteSnapshot> RemoteReader::read_snapshot(const Digest& digest) {
  auto revision = resolve_revision_header(digest);
  if (!revision) return std::unexpected(std::move(revision.error()));
  const Digest& manifest_digest = (*revision)->revision.manifest_digest();
  auto manifest_bytes =
      get_named(*bucket_, wire_records::manifest_key(manifest_digest), manifest_digest);
  if (!manifest_bytes) return std::unexpected(std::move(manifest_bytes.error()));
  auto chunk_digests = remote_result(wire_records::decode_manifest(*manifest_bytes));
  if (!chunk_digests) return std::unexpected(std::move(chunk_digests.error()));

  std::vector<Digest> distinct;
  std::vector<BucketKey> keys;
  std::unordered_set<Digest> seen;
  for (const Digest& chunk : *chunk_digests) {
    // A chunk named more than once is fetched and decoded once. For a manifest X, Y, X the keys
    // are those of X and Y, while chunk_digests keeps all three entries for the validation below.
    if (!seen.insert(chunk).second) continue;
    auto key = wire_records::chunk_key(chunk);
    if (!key) return std::unexpected(std::move(key.error()));
    distinct.push_back(chunk);
    keys.push_back(std::move(*key));
  }
  auto fetched = batch_reader_->read(*bucket_, keys);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // The loop below pairs each digest with the fetched bytes at the same position, so a short
  // answer must be caught first.
  if (fetched->size() != keys.size()) {
    return std::unexpected(remote::batch_omitted_result());
  }
  ChunksByDigest chunks;
  for (std::size_t at = 0; at < distinct.size(); ++at) {
    // The bytes are checked against the digest that names them before they are decoded.
    if (auto named = verify_named(distinct[at], (*fetched)[at]); !named) {
      return std::unexpected(std::move(named.error()));
    }
    auto chunk = remote_result(wire_records::decode_chunk((*fetched)[at]));
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    chunks.emplace(distinct[at], std::move(*chunk));
  }
  auto pieces = remote_result(
      wire_records::validate_revision_manifest((*revision)->revision, *chunk_digests, chunks));
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  return std::make_shared<const RemoteSnapshot>(RemoteSnapshot{
      std::move(*revision), std::make_shared<const std::vector<Digest>>(std::move(*pieces))});
}

// Looks first in the verified history, then among the recent headers, and only then in the bucket.
// The first two answer with a null pointer when they do not hold the digest, which is not an
// error.
Result<SharedRemoteRevision> RemoteReader::resolve_revision_header(const Digest& digest) {
  auto known = history_cache_->get(digest);
  if (!known) return std::unexpected(std::move(known.error()));
  if (*known) return std::move(*known);
  auto seen = history_cache_->recent_header(digest);
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (*seen) return std::move(*seen);
  auto key = wire_records::revision_key(digest);
  if (!key) return std::unexpected(std::move(key.error()));
  auto bytes = bucket_->get(*key);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto revision = decode_revision_header(digest, std::move(*bytes));
  if (!revision) return revision;
  // Remembered only after the digest, engine profile and encryption identity checks have passed,
  // so a later hit need not repeat them.
  if (auto kept = history_cache_->remember_header(*revision); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  return revision;
}

Result<SharedRemoteRevision> RemoteReader::decode_revision_header(const Digest& digest,
                                                                  Bytes bytes) const {
  // The digest covers the stored bytes, so it is checked before they are moved into the decoder.
  if (auto named = verify_named(digest, bytes); !named) {
    return std::unexpected(std::move(named.error()));
  }
  auto revision = remote_result(wire_records::decode_revision_header(
      std::make_shared<const Bytes>(std::move(bytes))));
  if (!revision) return std::unexpected(std::move(revision.error()));
  // A difference here is a ContractViolation and not Integrity: the record matches its digest but
  // was written for another engine profile.
  if (revision->engine_profile() != engine_profile_) {
    return fail(ErrorKind::ContractViolation,
                "remote revision uses a different SQLite engine profile");
  }
  std::optional<wire::KeyBytes> key;
  // Without an encryption key the optional stays empty, and the identity check is made with no
  // key.
  if (encryption_key_) key.emplace(*encryption_key_);
  if (auto identity =
          remote_result(wire_records::verify_revision_encryption_identity(*revision, key));
      !identity) {
    return std::unexpected(std::move(identity.error()));
  }
  return std::make_shared<const RemoteRevision>(RemoteRevision{digest, std::move(*revision)});
}

// Lists the digests from least to most recently used, the order in which resolve_revision would
// evict them.
std::vector<Digest> RemoteReader::cached_revisions() const {
  std::vector<Digest> out;
  out.reserve(snapshots_.size());
  for (const auto& entry : snapshots_) out.push_back(entry.first);
  return out;
}

// A revision that holds its recipes has them opened through the cache directly. One kept without
// them needs its stored object, which is read only if the cache has no opened recipes under that
// digest.
Result<SharedRecipes> RemoteReader::revision_recipes(const RemoteRevision& revision) {
  if (revision.revision.recipes().is_held()) return history_cache_->recipes(revision);
  // A revision this client published is kept without its recipes: the
  // object stored under its digest holds them.
  auto opened = history_cache_->opened_recipes(revision.digest);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (*opened) return std::move(*opened);
  auto key = wire_records::revision_key(revision.digest);
  if (!key) return std::unexpected(std::move(key.error()));
  auto bytes = bucket_->get(*key);
  if (!bytes) {
    if (bytes.error().kind() != ErrorKind::Missing) return std::unexpected(std::move(bytes.error()));
    // The caller may hold a revision that has since left the retained history, so a missing object
    // is damage only if the history still contains it.
    return std::unexpected(classify_missing(revision.digest, "retained revision object is missing"));
  }
  auto stored = decode_revision_header(revision.digest, std::move(*bytes));
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The recipes are left out of the comparison because the retained copy does not hold them.
  // Everything else must agree before the stored recipes are used for it.
  if (!(*stored)->revision.same_apart_from_recipes(revision.revision)) {
    return fail(ErrorKind::Integrity, "stored revision disagrees with the retained one");
  }
  // This stores the opened recipes under the digest, so the next call for the same revision finds
  // them in opened_recipes and does not read the bucket.
  return history_cache_->recipes(**stored);
}

Result<std::uint64_t> RemoteReader::recipe_materializations() {
  return history_cache_->recipe_materializations();
}

}  // namespace tessoradb::runtime
