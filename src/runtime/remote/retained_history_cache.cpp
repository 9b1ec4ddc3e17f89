/*
 * Keeps what has been verified about a bucket's retained history, so that readers sharing the
 * cache need not read and check it again. A history is an immutable list of revisions, newest
 * first, tied to the head and floor cells it was verified for. The cache state pairs that history
 * with its observation and a map by digest, and these three are replaced or cleared together under
 * one lock. Recent headers and opened recipes are kept beside them with their own rules for
 * eviction. A publication is promoted in two steps: it is prepared against the cells observed,
 * then committed only if the cache still stands at those cells.
 */
#include "runtime/remote/retained_history_cache.hpp"

#include <algorithm>
#include <iterator>
#include <ranges>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "runtime/domain/wire_records/revision_reader.hpp"
#include "runtime/remote/remote_checks.hpp"

namespace tessoradb::runtime {

// --- RemoteHistory

Result<RemoteHistory> RemoteHistory::create(const CellObservation& observation,
                                            std::vector<SharedRemoteRevision> newest_first) {
  // The identifiers are gathered in a statement of their own, before the vector they come from is
  // moved into the other overload.
  SortedTransactionIds ids = sorted_transaction_ids(newest_first);
  return create(observation, std::move(newest_first), std::move(ids));
}

// Requires both the encoded and the decoded head but does not look for repeated identifiers. The
// callers do that beforehand, through has_repeat or SeenTransactionIds.
Result<RemoteHistory> RemoteHistory::create(const CellObservation& observation,
                                            std::vector<SharedRemoteRevision> newest_first,
                                            SortedTransactionIds sorted_ids) {
  if (!observation.head_bytes) {
    return fail(ErrorKind::InternalFailure, "retained history has no encoded head");
  }
  if (!observation.head) {
    return fail(ErrorKind::InternalFailure, "retained history has no decoded head");
  }
  return RemoteHistory(*observation.head_bytes, observation.floor_bytes, *observation.head,
                       observation.floor, std::move(newest_first), std::move(sorted_ids));
}

SortedTransactionIds RemoteHistory::sorted_transaction_ids(
    const std::vector<SharedRemoteRevision>& revisions) {
  // Each revision knows its own ids' order; the runs are merged, not sorted.
  SortedTransactionIds ids;
  for (const auto& revision : revisions) ids.add(revision->revision.transaction_ids());
  return ids;
}

bool RemoteHistory::holds_transaction_id(std::string_view id) const {
  return transaction_ids_.contains(id);
}

std::set<std::string> RemoteHistory::transaction_ids() const {
  std::set<std::string> ids;
  // The hint at the end makes each insertion cheap when the texts arrive in ascending order. The
  // resulting set is the same in any order.
  for (std::string& id : transaction_ids_.texts()) ids.emplace_hint(ids.end(), std::move(id));
  return ids;
}

// A linear search; position 0 is the newest revision, and larger positions are older.
std::optional<std::size_t> RemoteHistory::position(const Digest& digest) const {
  const auto found = std::ranges::find_if(
      revisions_, [&](const SharedRemoteRevision& revision) { return revision->digest == digest; });
  if (found == revisions_.end()) return std::nullopt;
  return static_cast<std::size_t>(found - revisions_.begin());
}

// Collects revisions from the target back to the base by parent links, leaves the base out, and
// reverses the result so that it can be replayed. In a history D, C, B, A with base B and target D
// it collects D, C and returns C, D. Equal base and target give an empty path.
Result<std::vector<SharedRemoteRevision>> RemoteHistory::path(const std::optional<Digest>& base,
                                                              const Digest& target) const {
  // The map points at elements of revisions_, which stay in place because this method does not
  // change the history.
  std::unordered_map<Digest, const SharedRemoteRevision*> by_digest;
  for (const auto& revision : revisions_) by_digest.emplace(revision->digest, &revision);
  if (!by_digest.contains(target) || (base && !by_digest.contains(*base))) {
    return fail(ErrorKind::HistoryRetired, "rebase base or target is outside retained history");
  }
  // Without a base the path must start at the first revision ever. If the oldest one held still
  // has a parent, the beginning lies below the floor and cannot be supplied.
  if (!base && !revisions_.empty() && floor_ && revisions_.back()->revision.parent()) {
    return fail(ErrorKind::HistoryRetired, "rebase base precedes the retained floor");
  }
  std::vector<SharedRemoteRevision> path;
  std::unordered_set<Digest> visited;
  SeenTransactionIds identifiers;
  std::optional<Digest> current = target;
  while (current) {
    if (base && *current == *base) break;
    if (!visited.insert(*current).second) {
      return fail(ErrorKind::Integrity, "remote revision ancestry contains a cycle");
    }
    const auto found = by_digest.find(*current);
    if (found == by_digest.end()) {
      return fail(ErrorKind::Integrity, "remote target is not descended from local base");
    }
    const SharedRemoteRevision& revision = *found->second;
    if (!identifiers.add(revision->revision.transaction_ids())) {
      return fail(ErrorKind::Integrity, "remote revision ancestry repeats a transaction ID");
    }
    path.push_back(revision);
    current = revision->revision.parent();
    // Reaching the first revision without meeting the base means that the base is not an ancestor
    // of the target. With history D, C, B, A, base D and target B, the walk passes B and A and
    // ends here.
    if (!current && base) {
      return fail(ErrorKind::Integrity, "remote target is not descended from local base");
    }
  }
  std::ranges::reverse(path);
  return path;
}

// --- RetainedHistoryCache

namespace {

// A revision kept without its recipes is the one stored under its digest,
// so it is the same as that revision read whole or as a header.
bool same_revision(const RemoteRevision& held, const RemoteRevision& offered) {
  // The full comparison is possible only when both sides hold their recipes. Otherwise the digests
  // and everything but the recipes must agree.
  if (held.revision.recipes().is_held() && offered.revision.recipes().is_held()) {
    return held == offered;
  }
  return held.digest == offered.digest &&
         held.revision.same_apart_from_recipes(offered.revision);
}

}  // namespace

RetainedHistoryCache::RetainedHistoryCache(std::shared_ptr<BucketStorage> bucket,
                                           SqliteEngineProfile engine_profile,
                                           std::optional<wire::EncryptionKey> encryption_key)
    : bucket_(std::move(bucket)),
      engine_profile_(engine_profile),
      encryption_key_(std::move(encryption_key)) {}

// Holds one cache at a time. A request for another identity replaces it, while readers that
// already share the old one keep it alive through their own pointers.
Result<std::shared_ptr<RetainedHistoryCache>> RetainedHistoryCacheHolder::for_identity(
    const std::shared_ptr<BucketStorage>& bucket, SqliteEngineProfile engine_profile,
    const std::optional<wire::EncryptionKey>& encryption_key) {
  auto guard = mutex_.lock();
  if (guard.poisoned()) {
    return fail(ErrorKind::Unavailable, "retained-history cache holder lock is poisoned");
  }
  if (!cache_ || !cache_->matches(bucket.get(), engine_profile, encryption_key)) {
    cache_ = std::make_shared<RetainedHistoryCache>(bucket, engine_profile, encryption_key);
  }
  return cache_;
}

// The bucket is compared by address, so two storage objects for the same place count as different
// identities.
bool RetainedHistoryCache::matches(
    const BucketStorage* bucket, SqliteEngineProfile engine_profile,
    const std::optional<wire::EncryptionKey>& encryption_key) const noexcept {
  return bucket == bucket_.get() && engine_profile == engine_profile_ &&
         encryption_key == encryption_key_;
}

// The lock lasts as long as the returned result, so callers keep it in a local variable until they
// are done with the state. A poisoned lock becomes an Unavailable error, and the state is not
// touched.
Result<PoisonableMutex::Guard> RetainedHistoryCache::lock() {
  auto guard = mutex_.lock();
  if (guard.poisoned()) {
    return fail(ErrorKind::Unavailable, "retained-history cache lock is poisoned");
  }
  return guard;
}

// The caller must hold the lock. These three fields describe one verified state and are cleared
// together; recent headers and opened recipes are left alone.
void RetainedHistoryCache::forget_verified(State& state) {
  state.revisions.clear();
  state.observation.reset();
  state.history.reset();
}

Result<RetainedHistoryCache::Verified> RetainedHistoryCache::verified(
    const CellObservation& observation) {
  auto guard = lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The hit flag is needed because a verified bucket without a head also has a null history. A
  // miss returns a default value, and the caller must then resolve the history.
  if (state_.observation && same_cells(*state_.observation, observation)) {
    return Verified{true, state_.history};
  }
  return Verified{};
}

Result<SharedRemoteRevision> RetainedHistoryCache::get(const Digest& digest) {
  auto guard = lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const auto found = state_.revisions.find(digest);
  // Answers only from the verified history; a null pointer tells the caller to look elsewhere.
  return found == state_.revisions.end() ? nullptr : found->second;
}

Result<SharedRemoteHistory> RetainedHistoryCache::latest() {
  auto guard = lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return state_.history;
}

Result<SharedRemoteRevision> RetainedHistoryCache::recent_header(const Digest& digest) {
  auto guard = lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  std::vector<SharedRemoteRevision>& recent = state_.recent;
  const auto found = std::ranges::find_if(
      recent, [&](const SharedRemoteRevision& revision) { return revision->digest == digest; });
  if (found == recent.end()) return SharedRemoteRevision();
  // Moves the entry found to the back and keeps the order of the rest. With A, B, C held, a hit on
  // A gives B, C, A, so B is now the next to be dropped.
  std::rotate(found, found + 1, recent.end());
  return recent.back();
}

Result<void> RetainedHistoryCache::remember_header(SharedRemoteRevision revision) {
  auto guard = lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  std::vector<SharedRemoteRevision>& recent = state_.recent;
  // Removing an entry with the same digest first keeps the digests unique and avoids evicting
  // another header when this one merely replaces itself.
  std::erase_if(recent, [&](const SharedRemoteRevision& held) {
    return held->digest == revision->digest;
  });
  // The front is the least recently used header, because recent_header and this method both place
  // theirs at the back.
  if (recent.size() >= kRecentHeaders) recent.erase(recent.begin());
  recent.push_back(std::move(revision));
  return {};
}

Result<void> RetainedHistoryCache::install(const CellObservation& observation,
                                           SharedRemoteHistory history,
                                           const std::set<Digest>& digests) {
  // A history must be present exactly when the observation has a head; either one without the
  // other is refused.
  if ((history != nullptr) != observation.head.has_value()) {
    return fail(ErrorKind::InternalFailure, "verified history disagrees with its cell observation");
  }
  // The map is built and compared before the lock is taken, so the lock covers only the
  // replacement and a refused install leaves the state as it was.
  std::map<Digest, SharedRemoteRevision> revisions;
  if (history) {
    for (const auto& revision : history->revisions()) revisions.emplace(revision->digest, revision);
  }
  // The map and the set are both ordered by digest, so comparing them element by element shows
  // whether they hold the same digests.
  if (!std::ranges::equal(revisions | std::views::keys, digests)) {
    return fail(ErrorKind::InternalFailure, "verified history cache interval is inconsistent");
  }
  auto guard = lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  state_.revisions = std::move(revisions);
  // Recipes are dropped for revisions that are no longer retained. Those still in the interval
  // stay open across installs.
  std::erase_if(state_.recipes, [&](const auto& entry) { return !digests.contains(entry.first); });
  state_.observation = observation;
  state_.history = std::move(history);
  return {};
}

// Also drops the opened recipes, which forget_verified leaves in place. Recent headers and the
// count of materializations survive.
Result<void> RetainedHistoryCache::invalidate() {
  auto guard = lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  forget_verified(state_);
  state_.recipes.clear();
  return {};
}

Result<std::optional<std::uint64_t>> RetainedHistoryCache::retained_revisions() {
  auto guard = lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // An empty optional means that nothing has been verified yet, while 0 means that the bucket was
  // verified to have no history.
  if (!state_.observation) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(state_.history ? state_.history->revisions().size() : 0);
}

Result<std::uint64_t> RetainedHistoryCache::recipe_materializations() {
  auto guard = lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return state_.materializations;
}

Result<SharedRecipes> RetainedHistoryCache::opened_recipes(const Digest& digest) {
  auto guard = lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const auto found = state_.recipes.find(digest);
  return found == state_.recipes.end() ? nullptr : found->second;
}

// Opens the recipes of a revision once and shares them afterwards. The lock is held while they are
// opened, so a second caller asking for the same revision waits and then finds them. The revision
// must hold its recipes unless they are already cached.
Result<SharedRecipes> RetainedHistoryCache::recipes(const RemoteRevision& revision) {
  auto guard = lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (const auto found = state_.recipes.find(revision.digest); found != state_.recipes.end()) {
    return found->second;
  }
  std::optional<wire::KeyBytes> key;
  if (encryption_key_) key.emplace(*encryption_key_);
  auto opened = remote_result(wire_records::open_revision_recipes(revision.revision, key));
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto shared = std::make_shared<const std::vector<Recipe>>(std::move(*opened));
  state_.recipes.insert_or_assign(revision.digest, shared);
  // Counts successful openings only; answers from the cache and failures leave it unchanged.
  ++state_.materializations;
  return shared;
}

// Builds the history as it will be after the publication without changing the verified one. An
// empty result means that the cached state cannot be extended, and that state is then forgotten.
// An error means that the publication contradicts what was verified.
Result<std::optional<PreparedHistoryPromotion>> RetainedHistoryCache::prepare_publication(
    const CellObservation& observed, const CellObservation& next, SharedRemoteRevision revision) {
  using Prepared = std::optional<PreparedHistoryPromotion>;
  auto guard = lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (!state_.observation || !same_cells(*state_.observation, observed)) {
    forget_verified(state_);
    return Prepared();
  }
  // A publication may move the head only. The new history reuses the previous revisions down to
  // the same floor, which would be wrong if the floor had changed.
  if (next.floor_bytes != observed.floor_bytes) {
    return fail(ErrorKind::Integrity, "publication changed the retention floor");
  }
  const std::optional<Digest>& parent = revision->revision.parent();
  std::vector<SharedRemoteRevision> previous;
  // The first publication extends an empty history, so neither a cached history nor a parent may
  // exist.
  if (!observed.head) {
    if (state_.history || parent) {
      return fail(ErrorKind::Integrity, "genesis publication has an invalid parent");
    }
  } else if (!state_.history) {
    // The history is already null in this branch, so clearing the other two fields leaves the same
    // state as forget_verified.
    state_.revisions.clear();
    state_.observation.reset();
    return Prepared();
  } else if (!parent) {
    return fail(ErrorKind::Integrity, "child publication has no retained parent");
  } else if (*parent == state_.history->head().revision && *parent == observed.head->revision) {
    previous = state_.history->revisions();
  } else {
    forget_verified(state_);
    return Prepared();
  }
  if (!next.head) return fail(ErrorKind::Integrity, "publication replacement has no head");
  if (next.head->state == HeadState::Cleaning || next.head->revision != revision->digest) {
    return fail(ErrorKind::Integrity,
                "publication replacement does not name the prepared revision");
  }
  // The digest may already be in the verified map. A copy that differs under the same digest is
  // reported as Integrity and not replaced.
  if (const auto held = state_.revisions.find(revision->digest);
      held != state_.revisions.end() && !same_revision(*held->second, *revision)) {
    return fail(ErrorKind::Integrity, "authenticated revision cache disagrees with itself");
  }
  // The history's identifiers are sorted already; the revision's are merged
  // in, not copied into a new set: a publication of many commits adds as
  // many.
  SortedTransactionIds added = SortedTransactionIds::of(revision->revision.transaction_ids());
  SortedTransactionIds identifiers =
      state_.history ? SortedTransactionIds::merged(state_.history->sorted_transaction_ids(), added)
                     : std::move(added);
  // The previous history was checked for repeats before, so a repeat now comes from the new
  // revision, either within itself or against an older one.
  if (identifiers.has_repeat()) {
    return fail(ErrorKind::Integrity, "published revision repeats a transaction ID");
  }
  std::vector<SharedRemoteRevision> revisions;
  revisions.reserve(previous.size() + 1);
  // Newest first: publishing C on top of B, A gives C, B, A.
  revisions.push_back(revision);
  revisions.insert(revisions.end(), previous.begin(), previous.end());
  auto history = RemoteHistory::create(next, std::move(revisions), std::move(identifiers));
  if (!history) return std::unexpected(std::move(history.error()));
  return Prepared(
      PreparedHistoryPromotion{observed, next, std::move(revision),
                               std::make_shared<const RemoteHistory>(std::move(*history))});
}

// Installs a prepared history once the publication has gone through. Nothing prepared, or a cache
// that has moved on, still counts as success, because the next resolution can verify the history
// from the bucket.
Result<void> RetainedHistoryCache::commit_publication(
    std::optional<PreparedHistoryPromotion> promotion) {
  if (!promotion) return {};
  auto guard = lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // A compare-and-set: an invalidation, installation or other commit since
  // the preparation wins, and this promotion is dropped.
  if (!state_.observation || !same_cells(*state_.observation, promotion->observed)) return {};
  const SharedRemoteRevision& revision = promotion->revision;
  // Checked again because the state was unlocked between preparation and commit. A conflict drops
  // the verified state and the opened recipes and still reports success, so the history must be
  // verified afresh.
  if (const auto held = state_.revisions.find(revision->digest);
      held != state_.revisions.end() && !same_revision(*held->second, *revision)) {
    forget_verified(state_);
    state_.recipes.clear();
    return {};
  }
  // The map is rebuilt from the promoted history, so that its digests match the history that is
  // installed beside it.
  std::map<Digest, SharedRemoteRevision> revisions;
  for (const auto& retained : promotion->history->revisions()) {
    revisions.emplace(retained->digest, retained);
  }
  state_.revisions = std::move(revisions);
  // The new cells become the observation, so the next call of verified with them is a hit and
  // needs no walk or proof. Opened recipes stay, as the floor is unchanged and no revision has
  // left the history.
  state_.observation = std::move(promotion->next);
  state_.history = std::move(promotion->history);
  return {};
}

void testing_poison_history_cache(RetainedHistoryCache& cache) {
  try {
    // The guard is still alive when the exception is thrown, so it is destroyed during unwinding,
    // as it would be if a real holder failed halfway. The exception is caught here and does not
    // reach the caller.
    auto guard = cache.mutex_.lock();
    throw std::runtime_error("abandoned while holding the retained-history cache lock");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace tessoradb::runtime
