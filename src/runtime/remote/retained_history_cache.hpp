// The verified retained history of one remote: the chain of revisions from
// the head's back to the floor's (or to the first revision when there is no
// floor), and the shared, locked cache that keeps the last one verified for
// as long as the two cells it was verified for have not changed.
//
// The cache never reads the bucket. Stabilisation (the remote reader) fills
// it after verifying a history against cells that stayed the same; a
// publication extends it by the revision it publishes, in two steps around
// its head swap.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/domain/wire_records/revision.hpp"
#include "runtime/platform/poisonable_mutex.hpp"
#include "runtime/remote/cell_observation.hpp"
#include "runtime/storage/bucket_storage.hpp"

namespace tessoradb::runtime {

// A revision record that was read under its digest and accepted: name,
// engine profile and encryption identity checked. Immutable and shared.
struct RemoteRevision {
  Digest digest;
  Revision revision;
  bool operator==(const RemoteRevision&) const = default;
};
using SharedRemoteRevision = std::shared_ptr<const RemoteRevision>;
using SharedRecipes = std::shared_ptr<const std::vector<Recipe>>;

// One verified retained history, immutable. Within it no revision digest
// and no transaction identifier occurs twice.
class RemoteHistory {
 public:
  // Takes the revisions (newest first), whose transaction identifiers the
  // caller verified to be distinct. internal_failure for an observation
  // without an encoded or a decoded head.
  static Result<RemoteHistory> create(const CellObservation& observation,
                                      std::vector<SharedRemoteRevision> newest_first);
  // As `create`, with the identifiers already gathered: `sorted_ids` holds
  // exactly the revisions' identifiers, each once.
  static Result<RemoteHistory> create(const CellObservation& observation,
                                      std::vector<SharedRemoteRevision> newest_first,
                                      SortedTransactionIds sorted_ids);
  // The transaction identifiers of `revisions` in ascending byte order,
  // with any repeat kept; the texts of ids without the compact form are
  // viewed in the revisions.
  static SortedTransactionIds sorted_transaction_ids(
      const std::vector<SharedRemoteRevision>& revisions);

  const Bytes& head_bytes() const noexcept { return head_bytes_; }
  const std::optional<Bytes>& floor_bytes() const noexcept { return floor_bytes_; }
  const Head& head() const noexcept { return head_; }
  const std::optional<Digest>& floor() const noexcept { return floor_; }
  // The head's revision first, the floor's (or the first revision) last.
  const std::vector<SharedRemoteRevision>& revisions() const noexcept { return revisions_; }
  // Every identifier of the retained revisions, ascending. It lives as
  // long as this history: it holds the revisions that own any texts.
  const SortedTransactionIds& sorted_transaction_ids() const noexcept { return transaction_ids_; }
  bool holds_transaction_id(std::string_view id) const;
  // The same identifiers as a set of their own.
  std::set<std::string> transaction_ids() const;

  // Where the digest stands in `revisions()`; none when not retained.
  std::optional<std::size_t> position(const Digest& digest) const;

  // The revisions after `base` up to and including `target`, oldest first;
  // empty when they are equal. Without a base, from the first revision.
  // history_retired when base or target is no longer retained (no base,
  // but the first revision is gone, counts too); integrity_error when the
  // target does not descend from the base or the path between them cycles
  // or repeats a transaction identifier.
  Result<std::vector<SharedRemoteRevision>> path(const std::optional<Digest>& base,
                                                 const Digest& target) const;

 private:
  RemoteHistory(Bytes head_bytes, std::optional<Bytes> floor_bytes, Head head,
                std::optional<Digest> floor, std::vector<SharedRemoteRevision> revisions,
                SortedTransactionIds transaction_ids)
      : head_bytes_(std::move(head_bytes)),
        floor_bytes_(std::move(floor_bytes)),
        head_(std::move(head)),
        floor_(std::move(floor)),
        revisions_(std::move(revisions)),
        transaction_ids_(std::move(transaction_ids)) {}

  Bytes head_bytes_;
  std::optional<Bytes> floor_bytes_;
  Head head_;
  std::optional<Digest> floor_;
  std::vector<SharedRemoteRevision> revisions_;
  // A history of many small commits holds as many identifiers, and a
  // publication extends its parent's by merging.
  SortedTransactionIds transaction_ids_;
};
using SharedRemoteHistory = std::shared_ptr<const RemoteHistory>;

// The first half of a publication's cache update: the history the cache
// will hold once the head swap from `observed` to `next` has won.
struct PreparedHistoryPromotion {
  CellObservation observed;
  CellObservation next;
  SharedRemoteRevision revision;
  SharedRemoteHistory history;
};

// Shared by every copy of a reader of one remote identity (bucket instance,
// engine profile, encryption key), from any thread. One mutex guards the
// whole state and is held for each operation from start to end, never
// across bucket I/O (the cache does none). Every operation that takes it
// fails with unavailable, for good, once an operation was left by an exception while holding it.
class RetainedHistoryCache {
 public:
  RetainedHistoryCache(std::shared_ptr<BucketStorage> bucket, SqliteEngineProfile engine_profile,
                       std::optional<wire::EncryptionKey> encryption_key);
  RetainedHistoryCache(const RetainedHistoryCache&) = delete;
  RetainedHistoryCache& operator=(const RetainedHistoryCache&) = delete;

  // Same bucket instance (never its content), same profile, same key or
  // both without. Takes no lock.
  bool matches(const BucketStorage* bucket, SqliteEngineProfile engine_profile,
               const std::optional<wire::EncryptionKey>& encryption_key) const noexcept;

  struct Verified {
    // The cache holds a result for the same cells.
    bool hit = false;
    // On a hit: the history, none for a remote verified empty.
    SharedRemoteHistory history;
  };
  Result<Verified> verified(const CellObservation& observation);
  // The retained revision of that digest; null when not held.
  Result<SharedRemoteRevision> get(const Digest& digest);
  // A revision read lately that the history need not hold (a sparse
  // binding's base, read again by every connection that attaches); null
  // when none of the last few is that one.
  Result<SharedRemoteRevision> recent_header(const Digest& digest);
  // Keeps the revision among the last few read, the oldest forgotten.
  Result<void> remember_header(SharedRemoteRevision revision);
  // The stored history, whatever cells it was verified for; null if none.
  Result<SharedRemoteHistory> latest();
  // Stores a verified result: a history exactly when the observation has a
  // head, and `digests` exactly its revisions' digests, else
  // internal_failure (the history and the observation disagree, or the
  // cached interval does not line up) and nothing changes. Opened recipe lists of revisions still retained are kept.
  Result<void> install(const CellObservation& observation, SharedRemoteHistory history,
                       const std::set<Digest>& digests);
  // Forgets the verified state and the opened recipe lists.
  Result<void> invalidate();
  // None when nothing is verified, else the number of retained revisions.
  Result<std::optional<std::uint64_t>> retained_revisions();
  // Recipe lists opened since creation; nothing resets it.
  Result<std::uint64_t> recipe_materializations();
  // The revision's recipe list, opened (and decrypted) at most once while
  // it stays cached. Opening failures by their wire kind (a revision kept
  // without its recipes cannot be opened here: the caller reads its object).
  Result<SharedRecipes> recipes(const RemoteRevision& revision);
  // The recipe list opened for that digest; null when none is cached.
  Result<SharedRecipes> opened_recipes(const Digest& digest);

  // Prepares the history that publishing `revision` will give, before the
  // publication uploads anything; the stored state stays as it is. No
  // promotion (and the verified state forgotten) when the cache holds other
  // cells than `observed` or cannot extend its history by the revision.
  // integrity_error when `next` cannot be `observed` extended by exactly
  // this revision (floor moved, a genesis with a parent or a child without
  // one, head missing or naming another revision, a transaction identifier
  // repeated) or the cache contradicts itself.
  Result<std::optional<PreparedHistoryPromotion>> prepare_publication(
      const CellObservation& observed, const CellObservation& next, SharedRemoteRevision revision);
  // After the head swap won: installs the promotion, unless something else
  // changed the cache since it was prepared (then the promotion is
  // dropped). Never fails but for a poisoned lock.
  Result<void> commit_publication(std::optional<PreparedHistoryPromotion> promotion);

 private:
  struct State {
    // Invariants: no observation means no history and no revisions; an
    // observation with a head has a history and `revisions` holds exactly
    // its revisions; one without a head has neither.
    std::optional<CellObservation> observation;
    std::map<Digest, SharedRemoteRevision> revisions;
    std::map<Digest, SharedRecipes> recipes;
    std::uint64_t materializations = 0;
    SharedRemoteHistory history;
    // Revisions read lately, least recently used first; at most
    // `kRecentHeaders`. Immutable records under their names, so never stale.
    std::vector<SharedRemoteRevision> recent;
  };
  static constexpr std::size_t kRecentHeaders = 4;

  Result<PoisonableMutex::Guard> lock();
  static void forget_verified(State& state);

  friend void testing_poison_history_cache(RetainedHistoryCache& cache);

  const std::shared_ptr<BucketStorage> bucket_;
  const SqliteEngineProfile engine_profile_;
  const std::optional<wire::EncryptionKey> encryption_key_;
  PoisonableMutex mutex_;
  State state_;  // guarded by mutex_
};

// The cache a bucket's readers keep from one use to the next (one rebase
// preparation to the next, so that each reads only the revisions published
// since): the cache of the identity last asked for, replaced when another
// is asked for. From any thread.
class RetainedHistoryCacheHolder {
 public:
  // The held cache when it matches, else a new one, held from now on;
  // unavailable once the holder's lock was poisoned.
  Result<std::shared_ptr<RetainedHistoryCache>> for_identity(
      const std::shared_ptr<BucketStorage>& bucket, SqliteEngineProfile engine_profile,
      const std::optional<wire::EncryptionKey>& encryption_key);

 private:
  PoisonableMutex mutex_;
  std::shared_ptr<RetainedHistoryCache> cache_;  // guarded by mutex_
};

// Leaves the cache's lock poisoned, as an operation ended by an exception
// would. For tests.
void testing_poison_history_cache(RetainedHistoryCache& cache);

}  // namespace tessoradb::runtime
