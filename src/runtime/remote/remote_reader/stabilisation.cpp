// Retained history: verified for one consistent reading of the cells, by
// the head's ancestry proof or else by walking parent links, and accepted
// only when the cells did not move meanwhile.
#include <algorithm>
#include <array>
#include <unordered_set>

#include "runtime/domain/wire_records/ancestry.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/remote/remote_checks.hpp"
#include "runtime/remote/remote_errors.hpp"
#include "runtime/remote/remote_reader.hpp"

namespace tessoradb::runtime {
namespace {

// Bounds the loop in stabilize_retained_history: cells that keep moving end in an error after the
// fourth attempt, not in an endless retry.
constexpr int kStabilizationAttempts = 4;

// Failures of the proof path after which the parent walk decides instead:
// a proof that is absent, damaged or unreadable under this key says nothing
// about the history itself.
bool walk_instead(ErrorKind kind) noexcept {
  constexpr std::array kinds = {
      ErrorKind::Missing,     ErrorKind::Integrity,         ErrorKind::FormatVersionUnsupported,
      ErrorKind::KeyRequired, ErrorKind::WrongKeyOrCorrupt, ErrorKind::ContractViolation};
  return std::ranges::find(kinds, kind) != kinds.end();
}

// A null history gives an empty set, which is also what install expects for a bucket without a
// head.
std::set<Digest> digests_of(const SharedRemoteHistory& history) {
  std::set<Digest> out;
  if (history) {
    for (const auto& revision : history->revisions()) out.insert(revision->digest);
  }
  return out;
}

// Adds the revision's transaction identifiers; false on a repeat.
bool add_identifiers(SeenTransactionIds& identifiers, const RemoteRevision& revision) {
  return identifiers.add(revision.revision.transaction_ids());
}

Result<SharedRemoteHistory> build_history(const CellObservation& observation,
                                          std::vector<SharedRemoteRevision> newest_first) {
  auto history = RemoteHistory::create(observation, std::move(newest_first));
  if (!history) return std::unexpected(std::move(history.error()));
  return std::make_shared<const RemoteHistory>(std::move(*history));
}

}  // namespace

// Each attempt resolves the history for one observation of the cells, then observes them again and
// accepts the result only if both agree. A caller that has just read the cells can pass them in
// and spare the first read.
Result<StabilizedHistory> RemoteReader::stabilize_retained_history(
    std::optional<CellObservation> known) {
  CellObservation observation;
  if (known) {
    observation = std::move(*known);
  } else {
    auto observed = observe_cells(*bucket_);
    if (!observed) return std::unexpected(std::move(observed.error()));
    observation = std::move(*observed);
  }
  bool changed = false;
  for (int attempt = 0; attempt < kStabilizationAttempts; ++attempt) {
    auto cached = history_cache_->verified(observation);
    if (!cached) return std::unexpected(std::move(cached.error()));
    // A hit is returned without observing the cells again. The history may be null even on a hit:
    // that is the verified state of a bucket without a head.
    if (cached->hit) return StabilizedHistory{std::move(observation), std::move(cached->history)};

    // Without a head there is no ancestry to verify, so the empty result is installed at once and
    // not checked against a second observation.
    if (!observation.head) {
      if (auto installed = history_cache_->install(observation, nullptr, {}); !installed) {
        return std::unexpected(std::move(installed.error()));
      }
      return StabilizedHistory{std::move(observation), nullptr};
    }

    // This initial failure is always replaced: a head with a proof runs the proof path, and a head
    // without one runs the walk.
    Result<SharedRemoteHistory> history = fail(ErrorKind::InternalFailure, "no history computed");
    if (const auto& proof = observation.head->ancestry_proof) {
      history = history_by_proof(observation, *proof);
    }
    // Proof failures outside walk_instead, such as Unavailable, skip the walk and are handled
    // below like any other failure.
    if (!observation.head->ancestry_proof || (!history && walk_instead(history.error().kind()))) {
      history = history_by_walk(observation);
    }

    if (!history) {
      const ErrorKind kind = history.error().kind();
      // Only these two kinds can come from objects deleted while they were being read. Others are
      // returned without looking at the cells again.
      if (kind != ErrorKind::Integrity && kind != ErrorKind::Missing) {
        return std::unexpected(std::move(history.error()));
      }
      // Damage that persists on unchanged cells is reported; damage that
      // coincides with a move of the cells (a collection deleting what a
      // new floor no longer retains) earns another attempt.
      auto again = observe_cells(*bucket_);
      if (!again) return std::unexpected(std::move(again.error()));
      if (same_cells(*again, observation)) {
        if (kind == ErrorKind::Integrity) return std::unexpected(std::move(history.error()));
        return fail(ErrorKind::Integrity,
                    "retained revision ancestry is missing a revision object");
      }
      observation = std::move(*again);
      // Remembers that an attempt failed while the cells moved, which makes the final error
      // SyncDeferred. If every attempt verified its history but the cells moved each time, the
      // final error is Unavailable.
      changed = true;
      continue;
    }
    auto again = observe_cells(*bucket_);
    if (!again) return std::unexpected(std::move(again.error()));
    // The second observation must come after all the reads. Taken earlier, it could miss a move
    // that happened while the history was being resolved, and install would then record a history
    // for outdated cells.
    if (same_cells(*again, observation)) {
      if (auto installed = history_cache_->install(observation, *history, digests_of(*history));
          !installed) {
        return std::unexpected(std::move(installed.error()));
      }
      return StabilizedHistory{std::move(observation), std::move(*history)};
    }
    observation = std::move(*again);
  }
  if (changed) {
    return fail(ErrorKind::SyncDeferred, "remote retention changed during history resolution");
  }
  return fail(ErrorKind::Unavailable, "remote retention cells did not stabilize");
}

// Uses the proof only to learn which revisions make up the interval. The revisions themselves are
// taken from the cache or read, and their parent links are checked here, so a wrong proof ends in
// an error.
Result<SharedRemoteHistory> RemoteReader::history_by_proof(const CellObservation& observation,
                                                           const Digest& proof_digest) {
  const Digest& head = observation.head->revision;
  const std::optional<Digest>& floor = observation.floor;
  auto proof_bytes = get_named(*bucket_, wire_records::proof_key(proof_digest), proof_digest);
  if (!proof_bytes) return std::unexpected(std::move(proof_bytes.error()));
  auto proof = remote_result(wire_records::decode_ancestry_proof(*proof_bytes));
  if (!proof) return std::unexpected(std::move(proof.error()));
  auto interval = wire_records::select_ancestry_interval(*proof, head, floor);
  if (!interval) {
    return fail(ErrorKind::Integrity, "ancestry proof does not cover the retained interval");
  }

  // Oldest first; revisions the cache already verified are not read again.
  std::vector<SharedRemoteRevision> slots(interval->size());
  std::vector<std::size_t> noted;
  std::vector<BucketKey> keys;
  for (std::size_t at = 0; at < interval->size(); ++at) {
    auto known = history_cache_->get((*interval)[at]);
    if (!known) return std::unexpected(std::move(known.error()));
    if (*known) {
      slots[at] = std::move(*known);
      continue;
    }
    auto key = wire_records::revision_key((*interval)[at]);
    if (!key) return std::unexpected(std::move(key.error()));
    noted.push_back(at);
    keys.push_back(std::move(*key));
  }
  // Newest first, a batch at a time: the first sync of a long backlog
  // verifies dozens of revisions of megabytes each, which read in one batch
  // were all held at once, each as its whole record. The first batch is one
  // record, later ones sized from the batch before. The recipes of the
  // newest revisions, those a rebase replays, stay held up to a bound; older
  // ones are let go as soon as they are verified, and read again from their
  // object should anyone need them (`revision_recipes`).
  constexpr std::size_t kBytesReadAtOnce = std::size_t{4} << 20;
  constexpr std::size_t kMostReadAtOnce = 8;
  constexpr std::size_t kRecipeBytesKept = std::size_t{8} << 20;
  std::size_t batch = 1;
  std::size_t recipe_bytes = 0;
  // Here end counts the keys still unread, and each batch is taken from the back. With 10 keys and
  // records of 1 MiB, the first batch reads key 9, the average then allows 4, and the next batches
  // read keys 5 to 8, 1 to 4 and finally 0.
  for (std::size_t end = keys.size(); end > 0;) {
    const std::size_t count = std::min(batch, end);
    const std::size_t first = end - count;
    auto fetched = batch_reader_->read(*bucket_, std::span(keys).subspan(first, count));
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    if (fetched->size() != count) {
      return fail(ErrorKind::InternalFailure,
                  "immutable batch reader omitted a prepared revision header");
    }
    std::size_t bytes = 0;
    for (const Bytes& record : *fetched) bytes += record.size();
    // The lower bound of 1 avoids dividing by zero when the records are empty. An average of 6 MiB
    // gives a quotient of 0, raised to 1, and an average of 100 bytes gives a quotient far above
    // 8, cut to 8.
    const std::size_t average = std::max<std::size_t>(1, bytes / count);
    batch = std::clamp<std::size_t>(kBytesReadAtOnce / average, 1, kMostReadAtOnce);
    // Keys within a batch run from old to new, so the loop goes backwards. The newest revisions
    // must be counted first for them to be the ones that keep their recipes.
    for (std::size_t n = count; n > 0; --n) {
      const std::size_t at = noted[first + n - 1];
      // The size is taken before the record is moved into the decoder, as it could not be relied
      // on afterwards.
      const std::size_t size = (*fetched)[n - 1].size();
      auto revision = decode_revision_header((*interval)[at], std::move((*fetched)[n - 1]));
      if (!revision) return std::unexpected(std::move(revision.error()));
      // Counts the whole record, not just its recipes, and never goes down. With records of 3 MiB
      // the total reads 3, 6, 9, so the third revision and all older ones read here lose their
      // recipes. Revisions taken from the cache are not counted.
      recipe_bytes += size;
      if (recipe_bytes > kRecipeBytesKept && (*revision)->revision.recipes().is_held()) {
        *revision = std::make_shared<const RemoteRevision>(
            RemoteRevision{(*revision)->digest, (*revision)->revision.without_recipes()});
      }
      slots[at] = std::move(*revision);
    }
    end = first;
  }

  // The test for an empty list comes first because back() and the front() calls below need at
  // least one slot.
  if (slots.empty() || slots.back()->digest != head) {
    return fail(ErrorKind::Integrity, "ancestry proof does not end at head");
  }
  if (floor && slots.front()->digest != *floor) {
    return fail(ErrorKind::Integrity, "ancestry proof omits the retention floor");
  }
  // Without a floor everything back to the first revision is retained, so the oldest slot must
  // have no parent.
  if (!floor && slots.front()->revision.parent()) {
    return fail(ErrorKind::Integrity, "ancestry proof omits genesis");
  }
  // The digest check ties each record to its own name only. This loop shows that neighbours in the
  // interval are really parent and child.
  for (std::size_t at = 1; at < slots.size(); ++at) {
    if (slots[at]->revision.parent() != slots[at - 1]->digest) {
      return fail(ErrorKind::Integrity, "ancestry proof revision path is disconnected");
    }
  }
  // The merged identifiers serve both the repeat check and the history, which is handed them ready
  // and does not merge them again.
  SortedTransactionIds identifiers = RemoteHistory::sorted_transaction_ids(slots);
  if (identifiers.has_repeat()) {
    return std::unexpected(remote::history_repeats_transaction());
  }
  // The slots were filled oldest first, while RemoteHistory holds its revisions newest first.
  std::ranges::reverse(slots);
  auto history = RemoteHistory::create(observation, std::move(slots), std::move(identifiers));
  if (!history) return std::unexpected(std::move(history.error()));
  return std::make_shared<const RemoteHistory>(std::move(*history));
}

// Follows parent links from the head, resolving one header at a time unless the latest verified
// history can supply the rest. The chain is built newest first, as RemoteHistory needs it.
Result<SharedRemoteHistory> RemoteReader::history_by_walk(const CellObservation& observation) {
  const std::optional<Digest>& floor = observation.floor;
  auto latest = history_cache_->latest();
  if (!latest) return std::unexpected(std::move(latest.error()));
  const SharedRemoteHistory& reusable = *latest;

  std::vector<SharedRemoteRevision> chain;
  std::unordered_set<Digest> seen;
  SeenTransactionIds identifiers;
  // Every revision enters the chain through here, including those taken over from the verified
  // history, so a repeated digest or transaction identifier is noticed across both sources.
  const auto append = [&](const SharedRemoteRevision& revision) -> Result<void> {
    if (!seen.insert(revision->digest).second) {
      return std::unexpected(remote::ancestry_cycle());
    }
    if (!add_identifiers(identifiers, *revision)) {
      return std::unexpected(remote::history_repeats_transaction());
    }
    chain.push_back(revision);
    return {};
  };

  std::optional<Digest> current = observation.head->revision;
  while (current) {
    // Once the walk meets the latest verified history, its tail down to the
    // floor (or to the first revision) is taken as it is.
    if (reusable) {
      // If the history held is E, D, C, B, the head is now F and the floor is C, then F is read on
      // its own. Its parent E is found at position 0 and the floor at position 2, so E, D and C
      // are appended without a read.
      if (const auto from = reusable->position(*current)) {
        const auto& revisions = reusable->revisions();
        std::optional<std::size_t> to;
        // The search starts at the meeting point, so a floor newer than that is not found. When
        // the tail does not reach the floor, or no revision without a parent when there is no
        // floor, nothing is taken over and the walk goes on one header at a time.
        if (floor) {
          for (std::size_t at = *from; at < revisions.size() && !to; ++at) {
            if (revisions[at]->digest == *floor) to = at;
          }
        } else if (!revisions.back()->revision.parent()) {
          to = revisions.size() - 1;
        }
        if (to) {
          for (std::size_t at = *from; at <= *to; ++at) {
            if (auto appended = append(revisions[at]); !appended) {
              return std::unexpected(std::move(appended.error()));
            }
          }
          break;
        }
      }
    }
    // Notices a cycle before the header is resolved again.
    if (seen.contains(*current)) {
      return std::unexpected(remote::ancestry_cycle());
    }
    auto revision = resolve_revision_header(*current);
    if (!revision) return std::unexpected(std::move(revision.error()));
    if (auto appended = append(*revision); !appended) {
      return std::unexpected(std::move(appended.error()));
    }
    // The floor itself is part of the history, so the walk stops after appending it. Without a
    // floor it ends at the revision that has no parent.
    current = (floor && *current == *floor) ? std::nullopt : (*revision)->revision.parent();
  }
  // The chain holds at least the head here. If its last entry is not the floor, the walk ran to
  // the first revision without meeting it.
  if (floor && chain.back()->digest != *floor) {
    return std::unexpected(remote::floor_not_ancestor());
  }
  return build_history(observation, std::move(chain));
}

Result<SharedRemoteHistory> RemoteReader::resolve_retained_history() {
  auto stabilized = stabilize_retained_history(std::nullopt);
  if (!stabilized) return std::unexpected(std::move(stabilized.error()));
  return std::move(stabilized->history);
}

// Resolves the history for the current cells on each call, so the answer reflects what is retained
// now. A bucket without a head retains nothing and gives HistoryRetired for any digest.
Result<SharedRemoteRevision> RemoteReader::retained_revision(const Digest& digest) {
  auto history = resolve_retained_history();
  if (!history) return std::unexpected(std::move(history.error()));
  if (*history) {
    if (const auto at = (*history)->position(digest)) return (*history)->revisions()[*at];
  }
  return fail(ErrorKind::HistoryRetired, "revision is outside retained history: {}", digest.text());
}

// Tries the revision directly and resolves the history only after a Missing error, so the usual
// case does not pay for it. A snapshot that can still be read is returned even if its revision has
// left the retained history.
Result<SharedRemoteSnapshot> RemoteReader::resolve_revision_lazily(const Digest& digest) {
  auto snapshot = resolve_revision(digest);
  if (snapshot || snapshot.error().kind() != ErrorKind::Missing) return snapshot;
  return std::unexpected(
      classify_missing(digest, "retained revision snapshot metadata is missing"));
}

Result<SharedRemoteSnapshot> RemoteReader::resolve_retained_revision(const Digest& digest) {
  // The membership check comes first because resolve_revision can answer from its cache for a
  // revision that is no longer retained.
  if (auto retained = retained_revision(digest); !retained) {
    return std::unexpected(std::move(retained.error()));
  }
  return resolve_revision_lazily(digest);
}

// If the revision is still in the retained history, the absent object is damage and the result is
// Integrity with the given message. If not, the result is HistoryRetired. When the history itself
// cannot be resolved, that failure is returned instead.
TessoraDbRuntimeError RemoteReader::classify_missing(const Digest& revision,
                                                     std::string_view retained_message) {
  auto retained = retained_revision(revision);
  if (!retained) return std::move(retained.error());
  return integrity(std::string(retained_message));
}

Result<std::set<std::string>> RemoteReader::retained_transaction_ids() {
  auto history = resolve_retained_history();
  if (!history) return std::unexpected(std::move(history.error()));
  if (!*history) return std::set<std::string>();
  return (*history)->transaction_ids();
}

// The path excludes the base and runs oldest first up to the target. An empty base asks for
// everything from the first revision on.
Result<std::vector<SharedRemoteRevision>> RemoteReader::resolve_path(
    const std::optional<Digest>& base, const Digest& target) {
  auto history = resolve_retained_history();
  if (!history) return std::unexpected(std::move(history.error()));
  if (!*history) return fail(ErrorKind::HistoryRetired, "remote history has no published revision");
  return (*history)->path(base, target);
}

// Only prepares the history that will hold once the new cells are in place. The result goes to
// record_publication, and an empty result means that there is nothing to promote.
Result<std::optional<PreparedHistoryPromotion>> RemoteReader::prepare_publication_cache(
    const CellObservation& observed, const CellObservation& next, const Digest& digest,
    Revision revision) {
  return history_cache_->prepare_publication(
      observed, next,
      std::make_shared<const RemoteRevision>(RemoteRevision{digest, std::move(revision)}));
}

Result<std::optional<PreparedHistoryPromotion>> RemoteReader::prepare_publication_cache(
    const CellObservation& observed, const CellObservation& next, SharedRemoteRevision revision) {
  return history_cache_->prepare_publication(observed, next, std::move(revision));
}

Result<void> RemoteReader::record_publication(std::optional<PreparedHistoryPromotion> prepared) {
  return history_cache_->commit_publication(std::move(prepared));
}

}  // namespace tessoradb::runtime
