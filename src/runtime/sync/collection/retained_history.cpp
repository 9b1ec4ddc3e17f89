// The retained history a collection works on: from the head's ancestry
// proof, read a few records at a time, or by walking parent links one
// revision at a time when the proof is absent, damaged or does not cover
// floor to head.
#include <algorithm>
#include <memory>
#include <set>
#include <span>
#include <string_view>
#include <unordered_set>

#include "runtime/domain/wire_records/revision_reader.hpp"
#include "runtime/domain/wire_records/ancestry.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/remote/remote_checks.hpp"
#include "runtime/remote/remote_errors.hpp"
#include "runtime/sync/collection/collection_steps.hpp"

namespace tessoradb::runtime::collection {
namespace {

// Failures of the proof path after which the walk decides: a proof that is
// absent, damaged or of an unknown format says nothing about the history.
bool walk_instead(ErrorKind kind) noexcept {
  return kind == ErrorKind::Missing || kind == ErrorKind::Integrity ||
         kind == ErrorKind::FormatVersionUnsupported;
}

// How many revisions of a proof's interval are read at once. Each record is
// let go once its header is read, so a collection holds at most one batch,
// however long the history. A revision of one round of a long backlog is
// megabytes of recipes, and the retained history may hold dozens: a batch
// holds about `kBytesReadAtOnce`, judged by the records of the batch
// before, and the first batch is a single record.
constexpr std::size_t kRevisionsReadAtOnce = 8;
constexpr std::size_t kBytesReadAtOnce = std::size_t{4} << 20;

// How many records the next batch reads, after one of `count` records
// holding `bytes` in all.
std::size_t next_batch(std::size_t count, std::size_t bytes) {
  const std::size_t average = std::max<std::size_t>(1, bytes / std::max<std::size_t>(1, count));
  return std::clamp<std::size_t>(kBytesReadAtOnce / average, 1, kRevisionsReadAtOnce);
}

// Adds the revision's transaction ids; integrity_error on a repeat.
Result<void> add_transaction_ids(SeenTransactionIds& seen, const Revision& revision) {
  if (!seen.add(revision.transaction_ids())) {
    return std::unexpected(remote::history_repeats_transaction());
  }
  return {};
}

// The head's proof, or none when it is absent or damaged.
Result<std::optional<AncestryProof>> read_proof(BucketStorage& bucket, const Digest& digest) {
  auto bytes = get_named(bucket, wire_records::proof_key(digest), digest);
  Result<AncestryProof> proof = bytes ? remote_result(wire_records::decode_ancestry_proof(*bytes))
                                      : std::unexpected(std::move(bytes.error()));
  if (proof) return std::optional<AncestryProof>(std::move(*proof));
  const ErrorKind kind = proof.error().kind();
  if (kind == ErrorKind::Missing || kind == ErrorKind::Integrity) {
    return std::optional<AncestryProof>();
  }
  return std::unexpected(std::move(proof.error()));
}

// The history of the proof's interval (floor or genesis first), or the
// failure that sends the caller to the walk (or fails the call).
Result<std::vector<RevisionNode>> history_by_proof(BucketStorage& bucket,
                                                   const ImmutableBatchReader& reader,
                                                   const std::vector<Digest>& interval,
                                                   const std::optional<Digest>& floor) {
  std::vector<BucketKey> keys;
  keys.reserve(interval.size());
  for (const Digest& digest : interval) {
    auto key = wire_records::revision_key(digest);
    if (!key) return std::unexpected(std::move(key.error()));
    keys.push_back(std::move(*key));
  }

  std::vector<RevisionNode> oldest_first;
  oldest_first.reserve(interval.size());
  std::size_t batch = 1;
  for (std::size_t first = 0; first < keys.size();) {
    const std::size_t count = std::min(batch, keys.size() - first);
    auto fetched = reader.read(bucket, std::span(keys).subspan(first, count));
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    if (fetched->size() != count) {
      return fail(ErrorKind::InternalFailure, "revision batch omitted a prepared result");
    }
    std::size_t bytes = 0;
    for (const Bytes& record : *fetched) bytes += record.size();
    batch = next_batch(count, bytes);
    for (std::size_t at = first; at < first + count; ++at) {
      auto revision = decode_named_revision(interval[at], std::move((*fetched)[at - first]));
      if (!revision) return std::unexpected(std::move(revision.error()));
      oldest_first.push_back({interval[at], std::move(*revision)});
    }
    first += count;
  }
  if (oldest_first.empty()) {
    return fail(ErrorKind::Integrity, "retained revision ancestry is empty");
  }
  if (!floor && oldest_first.front().revision.parent()) {
    return fail(ErrorKind::Integrity, "unfloored revision ancestry omits genesis");
  }
  if (floor && oldest_first.front().name != *floor) {
    return std::unexpected(remote::floor_not_ancestor());
  }
  SeenTransactionIds transaction_ids;
  for (std::size_t at = 0; at < oldest_first.size(); ++at) {
    if (at > 0 && oldest_first[at].revision.parent() != oldest_first[at - 1].name) {
      return fail(ErrorKind::Integrity, "retained revision ancestry has a broken parent edge");
    }
    if (auto added = add_transaction_ids(transaction_ids, oldest_first[at].revision); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  std::ranges::reverse(oldest_first);
  return oldest_first;
}

Result<std::vector<RevisionNode>> history_by_walk(BucketStorage& bucket, const Head& head,
                                                  const std::optional<Digest>& floor) {
  std::vector<RevisionNode> newest_first;
  std::unordered_set<Digest> visited;
  SeenTransactionIds transaction_ids;
  std::optional<Digest> current = head.revision;
  while (current) {
    if (!visited.insert(*current).second) {
      return std::unexpected(remote::ancestry_cycle());
    }
    auto key = wire_records::revision_key(*current);
    if (!key) return std::unexpected(std::move(key.error()));
    auto bytes = bucket.get(*key);
    if (!bytes) {
      if (bytes.error().kind() == ErrorKind::Missing) {
        return fail(ErrorKind::Integrity, "retained revision object is missing");
      }
      return std::unexpected(std::move(bytes.error()));
    }
    auto revision = decode_named_revision(*current, std::move(*bytes));
    if (!revision) return std::unexpected(std::move(revision.error()));
    if (auto added = add_transaction_ids(transaction_ids, *revision); !added) {
      return std::unexpected(std::move(added.error()));
    }
    std::optional<Digest> parent = revision->parent();
    const bool at_floor = floor && *current == *floor;
    newest_first.push_back({std::move(*current), std::move(*revision)});
    current = at_floor ? std::nullopt : std::move(parent);
  }
  if (floor && newest_first.back().name != *floor) {
    return std::unexpected(remote::floor_not_ancestor());
  }
  return newest_first;
}

}  // namespace

Result<Revision> decode_named_revision(const Digest& name, Bytes bytes) {
  if (auto named = verify_named(name, bytes); !named) {
    return std::unexpected(std::move(named.error()));
  }
  // Nothing a collection does reads a recipe: the revision is kept without
  // them, and the record, mostly recipes, goes as soon as it is read.
  auto revision = remote_result(
      wire_records::decode_revision_header(std::make_shared<const Bytes>(std::move(bytes))));
  if (!revision) return std::unexpected(std::move(revision.error()));
  return revision->without_recipes();
}

Result<RetainedHistory> retained_history(BucketStorage& bucket, const ImmutableBatchReader& reader,
                                         const Head& head, const std::optional<Digest>& floor) {
  RetainedHistory out;
  if (head.ancestry_proof) {
    auto proof = read_proof(bucket, *head.ancestry_proof);
    if (!proof) return std::unexpected(std::move(proof.error()));
    if (*proof) out.readable_proof = head.ancestry_proof;
    std::optional<std::vector<Digest>> interval;
    if (*proof) interval = wire_records::select_ancestry_interval(**proof, head.revision, floor);
    if (interval) {
      auto by_proof = history_by_proof(bucket, reader, *interval, floor);
      if (by_proof) {
        out.newest_first = std::move(*by_proof);
        return out;
      }
      if (!walk_instead(by_proof.error().kind())) {
        return std::unexpected(std::move(by_proof.error()));
      }
    }
  }
  auto by_walk = history_by_walk(bucket, head, floor);
  if (!by_walk) return std::unexpected(std::move(by_walk.error()));
  out.newest_first = std::move(*by_walk);
  return out;
}

}  // namespace tessoradb::runtime::collection
