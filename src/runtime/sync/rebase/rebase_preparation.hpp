// Rebase preparation: turns a lost publication (a conflict) or a request to
// follow the remote head (a resync) into a `PreparedRebase`, whose remote
// pieces are staged in the local branch and whose state the branch recorded
// as staged. It runs on the calling thread, reads the bucket through a
// `RemoteReader` and reaches the branch only through a `RebaseLocalPort`.
//
// A staged state survives in the branch: a later preparation for the same
// job (conflict) or the same base (resync) resumes it without reading the
// bucket, and any other is refused while it exists. Staging fetches only the
// pieces the branch does not hold, each distinct one once, claimed 32 at a
// time; once staging began, any failure drops the partial inbox again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/remote/immutable_batch_reader.hpp"
#include "runtime/remote/immutable_read_service.hpp"
#include "runtime/remote/remote_reader.hpp"
#include "runtime/remote/retained_history_cache.hpp"
#include "runtime/storage/bucket_storage.hpp"
#include "runtime/sync/prepared_sync.hpp"
#include "runtime/sync/publication_outcome.hpp"
#include "runtime/sync/rebase/prepared_rebase.hpp"
#include "runtime/sync/rebase/rebase_local_port.hpp"
#include "runtime/sync/rebase/rebase_state.hpp"

namespace tessoradb::runtime {

// A fresh token naming one rebase attempt.
using AttemptNonceSource = std::function<Result<TransactionId>()>;

// 16 random bytes from the system's cryptographic source, as 32 lowercase
// hexadecimal digits; internal_failure when the source fails.
Result<TransactionId> fresh_attempt_nonce();

// The read concurrency of the free `prepare_rebase` and `prepare_resync`:
// an exchange's default read concurrency, so that they fetch as a host's
// exchange does unless told otherwise.
inline constexpr std::uint64_t kDefaultRebaseReadConcurrency = 16;
// Pieces claimed from the branch per call. Each chunk is one claim, one
// fetch and one staged group: 32 pages of at most 64 KiB keep a staged
// batch within 2 MiB of memory and bound what a crash mid-stage fetches
// again, at about 32 durable groups per 1,000 pieces. Chosen by that
// reasoning when the preparation was written, not by a measurement.
inline constexpr std::size_t kRebaseClaimChunk = 32;

class RebasePreparer {
 public:
  // All non-null; `history_cache` may be null (each reader then has its
  // own).
  RebasePreparer(std::shared_ptr<BucketStorage> bucket,
                 std::shared_ptr<const ImmutableBatchReader> batch_reader,
                 std::shared_ptr<ImmutableReadServiceRunner> read_service_runner,
                 std::shared_ptr<RetainedHistoryCache> history_cache = nullptr,
                 AttemptNonceSource nonce_source = fresh_attempt_nonce);

  // Batched reads and the read service at `read_concurrency`, no shared
  // cache. `remote::read_concurrency_out_of_range` outside 1..256.
  static Result<RebasePreparer> with_platform_transfers(std::shared_ptr<BucketStorage> bucket,
                                                        std::uint64_t read_concurrency);
  // The same preparer reading through `cache` (shared by its readers).
  RebasePreparer with_retained_history_cache(std::shared_ptr<RetainedHistoryCache> cache) const;
  // The same preparer reading through the cache `holder` keeps for the
  // bucket and the identity a preparation reads (when no cache is given).
  RebasePreparer with_history_cache_holder(
      std::shared_ptr<RetainedHistoryCacheHolder> holder) const;
  // The same preparer naming its attempts with `source`.
  RebasePreparer with_nonce_source(AttemptNonceSource source) const;
  // The same preparer fetching its batches through `reader` (not null),
  // such as an exchange's, whose workers are kept between batches.
  RebasePreparer with_batch_reader(std::shared_ptr<const ImmutableBatchReader> reader) const;

  // A reader over the bucket for this profile and key; through the shared
  // cache when there is one (whose refusal of another remote identity is
  // returned).
  Result<RemoteReader> reader(SqliteEngineProfile engine_profile,
                              const std::optional<wire::EncryptionKey>& encryption_key) const;

  // Prepares the rebase of `job` over the remote head that beat it; of the
  // conflict only the job it answers counts (the head is read afresh).
  // Outcomes to tell apart: contract_violation for a conflict that does not
  // answer `job` (before any port call), `sync::winner_already_staged`, and
  // a conflict without a remote head; `remote::head_cleaning`; the
  // history's refusals of the path from the job's base; the port's,
  // reader's and bucket's errors; integrity_error for a remote recipe
  // without a valid transaction ID; once staging began, a claimed piece
  // without a snapshot index and the staging errors, with the cleanup's
  // failure appended when dropping the inbox failed too.
  Result<PreparedRebase> prepare_rebase(RebaseLocalPort& port, const PreparedSync& job,
                                        const SyncConflict& conflict);
  // Prepares following the remote head. As `prepare_rebase`, with
  // history_retired for a bucket without head. A head that is the local base while nothing is
  // frozen answers `already_current` with nothing staged. A frozen prefix
  // whose base is older than the retained history counts as held by the
  // remote when the bucket kept a retired copy of its publication
  // (retired_revisions.hpp); a copy that does not hash to its name is
  // integrity_error.
  Result<PreparedRebase> prepare_resync(RebaseLocalPort& port);

 private:
  std::shared_ptr<BucketStorage> bucket_;
  std::shared_ptr<const ImmutableBatchReader> batch_reader_;
  std::shared_ptr<ImmutableReadServiceRunner> read_service_runner_;
  std::shared_ptr<RetainedHistoryCache> history_cache_;
  std::shared_ptr<RetainedHistoryCacheHolder> history_holder_;
  AttemptNonceSource nonce_source_;
};

// A preparer with platform transfers at the default read concurrency.
Result<PreparedRebase> prepare_rebase(RebaseLocalPort& port, const PreparedSync& job,
                                      const SyncConflict& conflict,
                                      std::shared_ptr<BucketStorage> bucket);
Result<PreparedRebase> prepare_resync(RebaseLocalPort& port, std::shared_ptr<BucketStorage> bucket);

namespace rebase {

// {transaction id, recipe digest} of every transaction of `revisions`, in
// that order. integrity_error, naming it, for an invalid transaction id;
// the reader's errors opening the recipes.
Result<std::vector<RemoteRecipeDigest>> remote_recipe_digests(
    RemoteReader& reader, std::span<const SharedRemoteRevision> revisions);

}  // namespace rebase
}  // namespace tessoradb::runtime
