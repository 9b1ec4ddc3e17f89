/*
 * Prepares a rebase from what the local port reports and what the bucket's history retains. Both
 * entry points inspect the port, make a reader, and then either take up the staged state the
 * branch kept or build a new one: open the history, resolve the head revision, digest remote
 * recipes, retire tombstones, make the state and fill the port's inbox. The inbox is opened only
 * once the state exists, so an earlier failure leaves none to drop. The state's identifier ties
 * the inbox calls together, and the reader moves into the result.
 */
#include "runtime/sync/rebase/rebase_preparation.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/domain/wire/wire_error.hpp"
#include "runtime/remote/remote_errors.hpp"
#include "runtime/sync/rebase/recipe_digest.hpp"
#include "runtime/sync/retired_revisions.hpp"
#include "runtime/sync/sync_errors.hpp"

namespace tessoradb::runtime {
namespace {

// The verified retained history; `no_head` when the bucket has none. A head
// another client is collecting under may lose revisions the rebase would
// stand on, so that waits.
// Without a head, `no_head`; or, when the branch rests on `local_base`,
// that the bucket lost it (nobody can have published over it).
Result<SharedRemoteHistory> open_history(RemoteReader& reader, ErrorKind kind,
                                         std::string_view no_head,
                                         const std::optional<Digest>& local_base = std::nullopt) {
  auto stabilized = reader.stabilize_retained_history(std::nullopt);
  if (!stabilized) return std::unexpected(std::move(stabilized.error()));
  SharedRemoteHistory history = std::move(stabilized->history);
  // This test has to come before the general one: with a base and no history, the caller's kind
  // and no_head text would otherwise hide that the base was lost.
  if (!history && local_base) return std::unexpected(sync::bucket_lost_base(*local_base));
  if (!history) return fail(kind, std::string(no_head));
  if (history->head().state == HeadState::Cleaning) {
    return std::unexpected(remote::head_cleaning());
  }
  return history;
}

// Builds the set that retire_quarantine_tombstones compares horizon revisions with. A retained
// revision left out of it would cost the tombstones that rest on that revision.
std::set<Digest> retained_digests(const RemoteHistory& history) {
  std::set<Digest> digests;
  for (const SharedRemoteRevision& revision : history.revisions()) {
    digests.insert(revision->digest);
  }
  return digests;
}

// Whether a revision published over `base` may be older than the retained
// history: `base` is neither retained nor the floor's parent.
bool beyond_retention(const RemoteHistory& history, const std::optional<Digest>& base) {
  if (base && history.position(*base)) return false;
  const std::vector<SharedRemoteRevision>& revisions = history.revisions();
  // The last entry is the floor. If the history holds C and B, and B's parent is A, a base of A
  // gives false, because B is retained and is what was published over A; a base before A gives
  // true. A branch without a base gives false only when the floor has no parent either.
  return revisions.empty() || revisions.back()->revision.parent() != base;
}

// Order counts as well as content: the ids a, b do not match b, a. Sizes are compared first, so
// the loop can index both lists with one counter.
bool same_ids(const TransactionIdList& published, const std::vector<TransactionId>& frozen) {
  if (published.size() != frozen.size()) return false;
  for (std::size_t at = 0; at < frozen.size(); ++at) {
    if (published[at] != frozen[at].text()) return false;
  }
  return true;
}

// The retired copy of this branch's frozen prefix as published, when a
// collection kept one: the prefix's publication won, and the history it was
// retired from holds its transactions. None when the publication lost, or
// when the bucket was collected without keeping copies.
Result<std::optional<SharedRemoteRevision>> retired_publication(
    BucketStorage& bucket, const ResyncInspection& inspection) {
  auto copies = retired_revisions::read_copies(bucket, inspection.client_id);
  if (!copies) return std::unexpected(std::move(copies.error()));
  for (SharedRemoteRevision& copy : *copies) {
    const Revision& revision = copy->revision;
    // Client, parent and ordered ids must all agree, since one of them alone could also fit
    // another publication of the same client. The first copy that fits is taken.
    if (revision.client_id() != inspection.client_id ||
        revision.parent() != inspection.base_revision ||
        !same_ids(revision.transaction_ids(), inspection.frozen_transaction_ids)) {
      continue;
    }
    return std::optional<SharedRemoteRevision>(std::move(copy));
  }
  // An empty answer is not an error; the resync then goes on with the retained revisions alone.
  return std::optional<SharedRemoteRevision>();
}

// The staged state the branch kept, taken up again when it is this very
// rebase: same kind, same job, same local base.
Result<PreparedRebase> resume_staged(RebaseState state, RemoteReader reader, RebaseKind kind,
                                     const std::optional<Digest>& sync_identifier,
                                     const std::optional<Digest>& previous_base) {
  // Validation comes before the comparison, so a malformed state is reported as such and not as a
  // different rebase that is already staged.
  if (auto valid = rebase::validate_rebase_state(state); !valid) {
    return std::unexpected(wire::to_runtime_error(valid.error()));
  }
  // A resync passes no sync identifier, so a state staged for a conflict cannot match it. A state
  // that has left the Staged phase is refused as well, even when everything else agrees.
  if (state.kind != kind || state.phase != RebasePhase::Staged ||
      state.sync_identifier != sync_identifier || state.previous_base != previous_base) {
    return std::unexpected(sync::winner_already_staged());
  }
  // No history is opened and no piece is fetched on this path, as the inbox of a staged state was
  // already finished.
  return PreparedRebase(std::move(state), std::move(reader), false);
}

// Fills the branch's inbox for `state` and records it as staged. Nothing
// here drops the inbox on failure; the caller does.
class Staging {
 public:
  // Only references are kept, so all five arguments must outlive this object, and the state and
  // reader must not be moved away before run() has returned.
  Staging(RebaseLocalPort& port, RemoteReader& reader, BucketStorage& bucket,
          ImmutableReadServiceRunner& runner, const RebaseState& state)
      : port_(port), reader_(reader), bucket_(bucket), runner_(runner), state_(state) {}

  // Pins the remote revision, claims its pieces, fetches and stages those the port lacks, then
  // finishes the inbox. The first failure ends the run, and finishing is reached only when each
  // batch to fetch has been staged.
  Result<void> run() {
    // Pages may share a piece: each distinct digest is fetched once, as the
    // first page that names it.
    for (std::size_t index = 0; index < state_.remote_piece_digests.size(); ++index) {
      // try_emplace leaves an existing entry alone: the pieces a, b, a give a index 0 and b index
      // 1, and the last a changes nothing.
      first_index_.try_emplace(state_.remote_piece_digests[index], index);
    }
    auto pinned = reader_.pin_revision_read(state_.remote_revision);
    if (!pinned) return std::unexpected(std::move(pinned.error()));

    if (auto claimed = claim(); !claimed) return claimed;
    // When the port already holds all the pieces, no read service is started and the run goes
    // straight to finishing.
    if (!kept_.empty()) {
      std::size_t bound = 0;
      // The bound is the size of the largest batch, not the total, because batches are fetched one
      // after another: batches of 32, 5 and 20 digests give 32.
      for (const auto& [ordinal, digests] : kept_) bound = std::max(bound, digests.size());
      auto fetched = runner_.run(bucket_, bound, [&](ImmutableReadService& service) {
        for (const auto& [ordinal, digests] : kept_) {
          if (auto staged = stage(*pinned, service, ordinal, digests); !staged) return staged;
        }
        return Result<void>();
      });
      if (!fetched) return fetched;
    }
    // The answer's value is not looked at: false means the identical state was already durable,
    // which is as good as having written it.
    auto finished = port_.finish_rebase_stage(state_);
    if (!finished) return std::unexpected(std::move(finished.error()));
    return {};
  }

 private:
  // Offers the distinct digests to the port chunk by chunk and notes in kept_ the ones it still
  // wants fetched. Nothing is fetched until all chunks are claimed.
  Result<void> claim() {
    std::vector<Digest> wanted;
    wanted.reserve(first_index_.size());
    for (const auto& [digest, index] : first_index_) wanted.push_back(digest);
    // Even a revision without pieces opens the inbox, so that finishing it
    // has something to make durable.
    if (wanted.empty()) {
      auto answer = port_.claim_rebase_piece_batch(state_.identifier, {});
      if (!answer) return std::unexpected(std::move(answer.error()));
      return {};
    }
    std::uint64_t ordinal = 0;
    // The ordinal counts chunks claimed, not chunks kept. With chunks of 32, 70 digests make
    // chunks of 32, 32 and 6 under ordinals 0, 1 and 2; if the port holds all of chunk 1, kept_
    // has ordinals 0 and 2, and the batches are staged under those numbers.
    for (std::size_t start = 0; start < wanted.size(); start += kRebaseClaimChunk, ++ordinal) {
      const std::size_t end = std::min(wanted.size(), start + kRebaseClaimChunk);
      std::vector<Digest> chunk(wanted.begin() + static_cast<std::ptrdiff_t>(start),
                                wanted.begin() + static_cast<std::ptrdiff_t>(end));
      auto answer = port_.claim_rebase_piece_batch(state_.identifier, std::move(chunk));
      if (!answer) return std::unexpected(std::move(answer.error()));
      if (!answer->empty()) kept_.emplace_back(ordinal, std::move(*answer));
    }
    return {};
  }

  // Fetches the wanted digests of one chunk and stages them as one batch. Requests are built in
  // the order of the digests, and the fetched pages are matched to them by position.
  Result<void> stage(const PinnedRevisionRead& pinned, ImmutableReadService& service,
                     std::uint64_t ordinal, const std::vector<Digest>& digests) {
    std::vector<std::pair<std::uint64_t, Digest>> requests;
    requests.reserve(digests.size());
    for (const Digest& digest : digests) {
      const auto found = first_index_.find(digest);
      // The digests come from the port's answer, so one that was not in the claim has no page
      // index to read by and is refused.
      if (found == first_index_.end()) {
        return fail(ErrorKind::InternalFailure, "claimed rebase piece has no snapshot index");
      }
      requests.emplace_back(found->second, digest);
    }
    auto reads = reader_.prepare_piece_reads(pinned, requests);
    if (!reads) return std::unexpected(std::move(reads.error()));
    auto pages = reader_.fetch_prepared_pieces_with_service(*reads, service);
    if (!pages) return std::unexpected(std::move(pages.error()));
    RebasePieceBatch batch;
    for (std::size_t at = 0; at < digests.size(); ++at) {
      // Page number at belongs to digest number at; reordering either list would store a piece
      // under the wrong digest.
      batch.insert_or_assign(digests[at], std::move((*pages)[at]));
    }
    auto staged = port_.stage_rebase_piece_batch(state_.identifier, ordinal, std::move(batch));
    if (!staged) return std::unexpected(std::move(staged.error()));
    return {};
  }

  RebaseLocalPort& port_;
  RemoteReader& reader_;
  BucketStorage& bucket_;
  ImmutableReadServiceRunner& runner_;
  const RebaseState& state_;
  // Each distinct remote piece and the first page naming it, in digest
  // order (the order pieces are claimed in).
  std::map<Digest, std::uint64_t> first_index_;
  // The claim chunks that still need fetching: (chunk ordinal, digests).
  std::vector<std::pair<std::uint64_t, std::vector<Digest>>> kept_;
};

}  // namespace

// Draws 16 random bytes and writes them as 32 lowercase hexadecimal digits, the text
// TransactionId::parse is given.
Result<TransactionId> fresh_attempt_nonce() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes returns 1 on success. Without this test a failure could leave the zeroed buffer in
  // use, and attempts would share one nonce.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail(ErrorKind::InternalFailure, "random attempt nonce is unavailable");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (unsigned char byte : bytes) {
    // The high half goes first, so the byte 0x3f becomes "3f".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  auto parsed = TransactionId::parse(std::move(text));
  // The text was made here and not by a caller, so a parse failure is reported as an internal one
  // whatever its own kind.
  if (!parsed) return std::unexpected(parsed.error().into(ErrorKind::InternalFailure));
  return std::move(*parsed);
}

// The history cache holder is not among the parameters; it can be attached afterwards with
// with_history_cache_holder.
RebasePreparer::RebasePreparer(std::shared_ptr<BucketStorage> bucket,
                               std::shared_ptr<const ImmutableBatchReader> batch_reader,
                               std::shared_ptr<ImmutableReadServiceRunner> read_service_runner,
                               std::shared_ptr<RetainedHistoryCache> history_cache,
                               AttemptNonceSource nonce_source)
    : bucket_(std::move(bucket)),
      batch_reader_(std::move(batch_reader)),
      read_service_runner_(std::move(read_service_runner)),
      history_cache_(std::move(history_cache)),
      nonce_source_(std::move(nonce_source)) {}

// Gives the batch reader and the read service runner the same concurrency. Either creation can
// fail, and then no preparer is made. The cache and the nonce source keep their defaults.
Result<RebasePreparer> RebasePreparer::with_platform_transfers(
    std::shared_ptr<BucketStorage> bucket, std::uint64_t read_concurrency) {
  auto batch_reader = PlatformImmutableBatchReader::create(read_concurrency);
  if (!batch_reader) return std::unexpected(std::move(batch_reader.error()));
  auto runner = PlatformImmutableReadServiceRunner::create(read_concurrency);
  if (!runner) return std::unexpected(std::move(runner.error()));
  return RebasePreparer(std::move(bucket),
                        std::make_shared<PlatformImmutableBatchReader>(std::move(*batch_reader)),
                        std::make_shared<PlatformImmutableReadServiceRunner>(std::move(*runner)));
}

// Like the other with_ methods, this changes a copy and leaves the original as it was. The copy
// shares the bucket, batch reader and runner with it through shared pointers.
RebasePreparer RebasePreparer::with_retained_history_cache(
    std::shared_ptr<RetainedHistoryCache> cache) const {
  RebasePreparer copy = *this;
  copy.history_cache_ = std::move(cache);
  return copy;
}

// The holder has an effect only while no fixed cache is set, because reader() looks at the cache
// first.
RebasePreparer RebasePreparer::with_history_cache_holder(
    std::shared_ptr<RetainedHistoryCacheHolder> holder) const {
  RebasePreparer copy = *this;
  copy.history_holder_ = std::move(holder);
  return copy;
}

RebasePreparer RebasePreparer::with_batch_reader(
    std::shared_ptr<const ImmutableBatchReader> reader) const {
  RebasePreparer copy = *this;
  copy.batch_reader_ = std::move(reader);
  return copy;
}

// The source is called once for each new state, and a resumed state keeps the nonce it was made
// with.
RebasePreparer RebasePreparer::with_nonce_source(AttemptNonceSource source) const {
  RebasePreparer copy = *this;
  copy.nonce_source_ = std::move(source);
  return copy;
}

// Chooses the reader's history cache: a fixed cache wins, then one from the holder, and without
// either the reader is made with no cache passed in.
Result<RemoteReader> RebasePreparer::reader(
    SqliteEngineProfile engine_profile,
    const std::optional<wire::EncryptionKey>& encryption_key) const {
  if (history_cache_) {
    return RemoteReader::with_retained_history_cache(bucket_, engine_profile, encryption_key,
                                                     batch_reader_, history_cache_);
  }
  if (history_holder_) {
    // The holder is asked on each call, since the engine profile and key come from the job or the
    // branch and may differ between calls of one preparer.
    auto cache = history_holder_->for_identity(bucket_, engine_profile, encryption_key);
    if (!cache) return std::unexpected(std::move(cache.error()));
    return RemoteReader::with_retained_history_cache(bucket_, engine_profile, encryption_key,
                                                     batch_reader_, std::move(*cache));
  }
  return RemoteReader(bucket_, engine_profile, encryption_key, batch_reader_);
}

namespace {

// Makes the new state and stages it; from the first staging step on, a
// failure drops the partial inbox.
Result<PreparedRebase> stage_remote_state(RebaseLocalPort& port, RemoteReader reader,
                                          BucketStorage& bucket, ImmutableReadServiceRunner& runner,
                                          RebaseState state) {
  // Staging refers to the local state and reader, which is why both are moved into the result only
  // after the run.
  Staging staging(port, reader, bucket, runner, state);
  if (auto staged = staging.run(); !staged) {
    auto abandoned = port.abandon_rebase_stage(state.identifier);
    // This tests whether the call succeeded, not what it answered. False, meaning there was no
    // inbox, as when pinning fails before the first claim, still returns the staging error
    // unchanged.
    if (abandoned) return std::unexpected(std::move(staged.error()));
    // When cleanup fails too, the kind stays that of the staging error, so a caller that acts on
    // the kind sees the first cause, and the cleanup failure appears only in the text.
    return std::unexpected(TessoraDbRuntimeError(
        staged.error().kind(),
        format_message("{}; rebase-stage cleanup also failed: {}", staged.error().message(),
                       abandoned.error().message())));
  }
  return PreparedRebase(std::move(state), std::move(reader), false);
}

// Draws a fresh nonce and builds the state with it, turning wire errors into runtime errors.
// Nothing is sent to the port yet.
Result<RebaseState> new_state(const AttemptNonceSource& nonce_source, RebaseKind kind,
                              std::optional<Digest> sync_identifier,
                              std::optional<Digest> previous_base, Digest remote_revision,
                              std::uint64_t remote_epoch, std::vector<Digest> pieces,
                              std::vector<RemoteRecipeDigest> recipes) {
  auto nonce = nonce_source();
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  auto state = rebase::make_rebase_state(kind, std::move(sync_identifier), std::move(previous_base),
                                         std::move(remote_revision), remote_epoch,
                                         std::move(pieces), std::move(recipes), std::move(*nonce));
  if (!state) return std::unexpected(wire::to_runtime_error(state.error()));
  return std::move(*state);
}

}  // namespace

Result<PreparedRebase> RebasePreparer::prepare_rebase(RebaseLocalPort& port,
                                                      const PreparedSync& job,
                                                      const SyncConflict& conflict) {
  // Checked before the port or the bucket is used, so a conflict paired with the wrong job has no
  // effect.
  if (conflict.identifier != job.identifier() || conflict.base_revision != job.base_revision()) {
    return fail(ErrorKind::ContractViolation, "conflict is not for the prepared sync job");
  }
  auto staged = port.inspect_conflict(job.identifier(), job.base_revision());
  if (!staged) return std::unexpected(std::move(staged.error()));
  auto remote = reader(job.engine_profile(), job.encryption_key());
  if (!remote) return std::unexpected(std::move(remote.error()));

  // A kept state is taken up before the history is opened, so resuming does not depend on the
  // bucket's present head.
  if (*staged) {
    return resume_staged(std::move(**staged), std::move(*remote), RebaseKind::Conflict,
                         job.identifier(), job.base_revision());
  }

  auto history = open_history(*remote, ErrorKind::ContractViolation,
                              "conflict resolution requires a remote head", job.base_revision());
  if (!history) return std::unexpected(std::move(history.error()));
  // The head is a reference into the history, which therefore has to stay alive until the state is
  // made.
  const Head& head = (*history)->head();

  // Only the revisions on the path from the job's base to the head are digested for a conflict;
  // prepare_resync digests the whole retained history instead.
  auto path = (*history)->path(job.base_revision(), head.revision);
  if (!path) return std::unexpected(std::move(path.error()));
  auto snapshot = remote->resolve_revision(head.revision);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto recipes = rebase::remote_recipe_digests(*remote, *path);
  if (!recipes) return std::unexpected(std::move(recipes.error()));
  // Retiring deletes local records, so it waits until the history, snapshot and recipes have been
  // read; a failure in those reads leaves the tombstones in place.
  if (auto retired = port.retire_quarantine_tombstones(retained_digests(**history)); !retired) {
    return std::unexpected(std::move(retired.error()));
  }
  auto state = new_state(nonce_source_, RebaseKind::Conflict, job.identifier(), job.base_revision(),
                         (*snapshot)->revision->digest, head.epoch, *(*snapshot)->pieces,
                         std::move(*recipes));
  if (!state) return std::unexpected(std::move(state.error()));
  return stage_remote_state(port, std::move(*remote), *bucket_, *read_service_runner_,
                            std::move(*state));
}

// Differs from prepare_rebase in having no job: the base, profile and key come from the
// inspection, and a branch that already rests on the head gets a result without staging.
Result<PreparedRebase> RebasePreparer::prepare_resync(RebaseLocalPort& port) {
  auto inspection = port.inspect_resync();
  if (!inspection) return std::unexpected(std::move(inspection.error()));
  auto remote = reader(inspection->engine_profile, inspection->encryption_key);
  if (!remote) return std::unexpected(std::move(remote.error()));

  // Any rebase state the branch has ends the search here: it is either resumed or refused, and a
  // new one is never prepared beside it.
  if (inspection->rebase_state) {
    return resume_staged(std::move(*inspection->rebase_state), std::move(*remote),
                         RebaseKind::Resync, std::nullopt, inspection->base_revision);
  }

  auto history = open_history(*remote, ErrorKind::HistoryRetired,
                              "remote history has no retained head for resync",
                              inspection->base_revision);
  if (!history) return std::unexpected(std::move(history.error()));
  const Head& head = (*history)->head();

  // Nothing to follow; a frozen prefix still needs the rebase that answers
  // its job, so it stages normally.
  if (!inspection->has_frozen_prefix && inspection->base_revision &&
      *inspection->base_revision == head.revision) {
    // Previous base and remote revision are both the head, with no pieces and no recipes. The port
    // is not called again on this path, so no inbox is opened and no tombstones are retired.
    auto state = new_state(nonce_source_, RebaseKind::Resync, std::nullopt, head.revision,
                           head.revision, head.epoch, {}, {});
    if (!state) return std::unexpected(std::move(state.error()));
    return PreparedRebase(std::move(*state), std::move(*remote), true);
  }

  auto snapshot = remote->resolve_revision_lazily(head.revision);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // This is a copy, so that a retired publication can be added without touching the shared
  // history.
  std::vector<SharedRemoteRevision> holding = (*history)->revisions();
  // Copies are read only when they can matter: a frozen prefix exists and its publication may have
  // dropped out of the history. Without the added copy, the digests would not name the prefix's
  // transactions, although the publication had won.
  if (inspection->has_frozen_prefix && beyond_retention(**history, inspection->base_revision)) {
    auto published = retired_publication(*bucket_, *inspection);
    if (!published) return std::unexpected(std::move(published.error()));
    // The copy is older than the floor, so appending it keeps the oldest revision last.
    if (*published) holding.push_back(std::move(**published));
  }
  auto recipes = rebase::remote_recipe_digests(*remote, holding);
  if (!recipes) return std::unexpected(std::move(recipes.error()));
  // The set comes from the history and not from the extended list, so a retired copy does not
  // count as retained.
  if (auto retired = port.retire_quarantine_tombstones(retained_digests(**history)); !retired) {
    return std::unexpected(std::move(retired.error()));
  }
  // The previous base is the branch's own and may be empty, while the epoch and the remote
  // revision come from the head just read.
  auto state = new_state(nonce_source_, RebaseKind::Resync, std::nullopt, inspection->base_revision,
                         (*snapshot)->revision->digest, head.epoch, *(*snapshot)->pieces,
                         std::move(*recipes));
  if (!state) return std::unexpected(std::move(state.error()));
  return stage_remote_state(port, std::move(*remote), *bucket_, *read_service_runner_,
                            std::move(*state));
}

// Builds a preparer for this one call, with no history cache handed over from an earlier one. Code
// that prepares often can keep a RebasePreparer instead.
Result<PreparedRebase> prepare_rebase(RebaseLocalPort& port, const PreparedSync& job,
                                      const SyncConflict& conflict,
                                      std::shared_ptr<BucketStorage> bucket) {
  auto preparer =
      RebasePreparer::with_platform_transfers(std::move(bucket), kDefaultRebaseReadConcurrency);
  if (!preparer) return std::unexpected(std::move(preparer.error()));
  return preparer->prepare_rebase(port, job, conflict);
}

// As with prepare_rebase above, failing to set up the transfers returns before the port is
// inspected.
Result<PreparedRebase> prepare_resync(RebaseLocalPort& port,
                                      std::shared_ptr<BucketStorage> bucket) {
  auto preparer =
      RebasePreparer::with_platform_transfers(std::move(bucket), kDefaultRebaseReadConcurrency);
  if (!preparer) return std::unexpected(std::move(preparer.error()));
  return preparer->prepare_resync(port);
}

namespace rebase {

// Lists one entry for each recipe, following the order of the revisions and of the recipes within
// them. Duplicates are kept, and one unreadable recipe fails the whole list, so a caller never
// gets a partial one.
Result<std::vector<RemoteRecipeDigest>> remote_recipe_digests(
    RemoteReader& reader, std::span<const SharedRemoteRevision> revisions) {
  std::vector<RemoteRecipeDigest> digests;
  for (const SharedRemoteRevision& revision : revisions) {
    auto recipes = reader.revision_recipes(*revision);
    if (!recipes) return std::unexpected(std::move(recipes.error()));
    for (const Recipe& recipe : **recipes) {
      auto transaction = TransactionId::parse(recipe.transaction_id());
      // The id was read from the bucket, so a malformed one is reported as an integrity failure
      // and not as a caller's mistake.
      if (!transaction) {
        return fail(ErrorKind::Integrity, "remote recipe transaction ID is invalid: {}",
                    transaction.error().message());
      }
      auto digest = recipe_digest(recipe);
      if (!digest) return std::unexpected(wire::to_runtime_error(digest.error()));
      digests.push_back(RemoteRecipeDigest{std::move(*transaction), std::move(*digest)});
    }
  }
  return digests;
}

}  // namespace rebase
}  // namespace tessoradb::runtime
