// `LocalBranch`: the durable local state of one database. Who the database is,
// which remote revision it stands on, which 65,536-byte pieces it holds, the
// local commits not yet published and the state of a publication, rebase or
// replay in progress all live as named records of one `LocalStorage`, which
// the branch owns; the branch keeps an in-memory copy of every record it
// needs, loaded once by `open`, but for the recipes of pending commits, read
// back from their outbox records when needed.
//
// Every change is exactly one group commit of the store under a group
// identifier derived from the change itself, so that a repeated change is
// recognised by the store's receipt. The memory copy changes only after the
// store reports the group applied. After a commit error the store may or may
// not hold the group: the branch then refuses every further write until it is
// closed and opened again, which reloads everything from the store.
//
// A branch has one user at a time (its session's database-owner thread, or a
// capture that owns it) and takes no lock. What it hands out is immutable or
// a copy: digests, frozen manifests and frozen prefixes are shared by
// reference counting.
//
// Life of a branch. Memory follows the store only after a group applied.
//
//   prepared slot  prepare_commit ──▶ [prepared] ──promote_prepared──▶ outbox
//                                                ──abort_prepared / next open──▶ gone
//   publication    freeze_prefix ──▶ [frozen] ──acknowledge_frozen_prefix──▶ base advanced
//                                             ──abandon_frozen_prefix──▶ outbox kept
//   rebase         claim/stage_rebase_piece_batch ──▶ [inbox, memory only]
//                  ──finish_rebase_stage──▶ [staged] ──begin_rebase──▶ [replaying]
//                    (or straight to no rebase when nothing is left to replay)
//                  ──complete_replay_commit / satisfy_replay_without_commit /
//                    quarantine_replay of the last item──▶ no rebase
//                  abandon_rebase_stage drops the memory inbox (and a claim or stage
//                    of another inbox replaces it), deleting the pieces only it read
//   any write      commit error ──▶ [poisoned]: every write refused until close and open
//   any            close ──▶ [closed]
//
// While a prepared commit waits, appends and freezing are refused; a rebase
// inbox blocks freezing, publication and its abandonment; a replaying
// rebase admits only the head of its queue as a local commit. What holds in
// every state is checked by `assert_invariants` in debug builds, at the end
// of `open` and of every public function that changes the branch.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/branch/branch_state.hpp"
#include "runtime/branch/commit/frozen_prefix.hpp"
#include "runtime/branch/local_branch/after_images.hpp"
#include "runtime/branch/local_branch/begun_rebase.hpp"
#include "runtime/branch/local_branch/branch_open_options.hpp"
#include "runtime/branch/local_branch/branch_status.hpp"
#include "runtime/branch/local_branch/digest_set.hpp"
#include "runtime/branch/local_branch/group_writer.hpp"
#include "runtime/branch/local_branch/outbox.hpp"
#include "runtime/branch/local_branch/piece_protection.hpp"
#include "runtime/branch/local_branch/quarantine_ledger.hpp"
#include "runtime/branch/local_branch/resident_pieces.hpp"
#include "runtime/branch/local_branch/spare_buffers.hpp"
#include "runtime/branch/local_branch/staged_inbox.hpp"
#include "runtime/branch/local_branch/wal_view.hpp"
#include "runtime/branch/manifest.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/prepared_piece_source.hpp"
#include "runtime/storage/local_storage.hpp"
#include "runtime/sync/prepared_sync.hpp"
#include "runtime/sync/rebase/piece_batch.hpp"
#include "runtime/sync/rebase/quarantine_record.hpp"
#include "runtime/sync/rebase/rebase_local_port.hpp"
#include "runtime/sync/rebase/rebase_state.hpp"
#include "runtime/sync/rebase/replay_item.hpp"

namespace tessoradb::runtime {

// The branch is also the local side of rebase preparation: it implements
// `RebaseLocalPort` directly (rebase_ports.cpp).
class LocalBranch final : public RebaseLocalPort {
 public:
  using EncryptionKey = std::array<std::uint8_t, 32>;

  // --- Coming into being and ending

  // The only way a branch comes into being: opens the branch kept in the
  // store, or creates it (one group, "branch-init-v1") in a store that holds
  // no branch record at all. Takes the store in every case; on failure the
  // store has been closed. Refused with budget_refused for a budget below
  // the minimum or one the unpublished pieces exceed, identity_refused when
  // the stored identity differs from the options, integrity_error for any
  // record that is damaged or disagrees with the others, and the store's own
  // failures. Every record is checked before anything is written, so a
  // refusal leaves the store as it was; only a store failure or a receipt
  // clash while writing what the open found due (the tombstone migration,
  // the trim, a prepared discard, evictions: each its own complete group)
  // can end an open that wrote.
  static Result<std::unique_ptr<LocalBranch>> open(std::unique_ptr<LocalStorage> storage,
                                                   BranchOpenOptions options);

  // Dropping a branch that was not closed closes its store, ignoring the result.
  ~LocalBranch() override;
  LocalBranch(const LocalBranch&) = delete;
  LocalBranch& operator=(const LocalBranch&) = delete;

  // The first call closes the store and returns its result; later calls
  // succeed without doing anything. Closing does not depend on `poisoned`.
  Result<void> close();

  // Every operation below but `set_wal_view` first refuses a closed branch
  // with storage_unavailable. Every write is refused with storage_unavailable
  // once a commit error poisoned the branch.

  // --- Reads of branch state (no store access)
  Result<std::string> client_id() const;
  Result<SqliteEngineProfile> engine_profile() const;
  Result<std::optional<EncryptionKey>> encryption_key() const;
  Result<std::optional<Digest>> base_revision() const;
  // The base's pieces, one per page, shared: made once per change of base,
  // so that readers of every missing page do not copy the whole base.
  Result<FrozenManifest> shared_base_piece_digests() const;
  // Pages of the current image.
  Result<std::uint64_t> current_piece_count() const;
  // The current image, one digest per page; later commits leave it as it is.
  Result<FrozenManifest> current_piece_digests();
  // The outbox, in sequence order, each commit with its recipe: the outbox
  // keeps no recipe in memory, so each is read from its record (see
  // `pending_with_recipe` for the refusals).
  Result<std::vector<LocalCommit>> pending_commits() const;
  // The outbox's transaction identifiers, in sequence order, read from
  // memory.
  Result<std::vector<TransactionId>> pending_transaction_ids() const;
  // The number of outbox commits, and whether one carries `transaction_id`:
  // the reads branch access makes around every statement, answered without
  // copying the outbox.
  Result<std::uint64_t> pending_commit_count() const;
  Result<bool> has_pending_transaction(const TransactionId& transaction_id) const;
  // The check of what the open took on trust, in two steps so that decoding
  // long records can leave the branch's thread: the next pending records
  // (or the next slice of a long one) read into `batch`
  // (Outbox::read_unchecked), then the batch handed back with what its
  // check found; true once none is left, the store's own trusted records
  // included (a share per call). A damaged record fails no call: the first
  // is named in `status().damaged_pending_record`, and every reader that
  // needs the record refuses it.
  Result<void> read_pending_records(local_branch::PendingRecordBatch& batch, std::size_t most,
                                    std::size_t most_bytes);
  bool pending_records_checked(const local_branch::PendingRecordBatch& batch,
                               std::optional<std::string> damage);
  Result<std::optional<LocalCommit>> prepared_commit() const;
  // No base (revision or pieces), outbox, prepared commit, frozen prefix,
  // rebase or replay queue. Quarantines and pieces do not count.
  Result<bool> pristine() const;
  Result<BranchStatus> status() const;

  // --- Pages and pieces
  // The page of the current image at `index`: missing at or beyond the
  // image's end, else as `read_manifest_piece` with the image's digest there.
  Result<Bytes> read_piece(std::uint64_t index);
  // The piece `digest` as page `index`. remote_read_required (with the
  // `RemoteRead` detail) when it must be fetched: a base page not held
  // locally, decided without touching the store, or any unprotected piece
  // the store turns out not to hold.
  Result<Bytes> read_manifest_piece(std::uint64_t index, const Digest& digest);
  // None when the piece is not resident, else as `read_immutable_digest`
  // reads it (pieces.cpp).
  Result<std::optional<Bytes>> read_resident_digest(const Digest& digest);
  // A copy of the resident pieces.
  Result<std::set<Digest>> resident_piece_digests() const;
  // The resident pieces among the base's, and a stamp that changes exactly
  // when they or the base do (unique in the process: equal stamps, equal
  // answers). Kept as pieces come and go, so neither grows with unpublished
  // commits; the first call after a base change walks the base once.
  Result<std::uint64_t> resident_base_stamp() const;
  Result<std::set<Digest>> resident_base_piece_digests() const;
  // Where the branch publishes `resident_base_stamp` for threads that do not
  // own it: after every change the stamp of the current residency once it
  // was asked for since the base last changed, else 0 (ask the branch). 0
  // once closed. The same cell for the branch's whole life.
  std::shared_ptr<const std::atomic<std::uint64_t>> published_resident_base_stamp() const noexcept;

  // Caches pieces fetched for pages of the base in one group and answers the
  // accepted page indexes, ascending. The whole batch is checked first: an
  // index outside the base is a contract_violation, a wrong size or digest
  // an integrity_error, and either refuses the batch. Pieces already held
  // are accepted as they are. With `evict`, a piece may displace the least
  // recently used unprotected pieces; without, it only fills free budget. A
  // piece that cannot fit is skipped, not refused.
  Result<std::vector<std::uint64_t>> cache_base_pieces(std::map<std::uint64_t, Bytes> pieces,
                                                       bool evict);
  // One demanded piece, evicting as needed: whether its index was accepted.
  Result<bool> cache_base_piece(std::uint64_t index, Bytes bytes);

  // --- Capture auxiliaries (names under "vfs/") and the WAL view
  //
  // Every auxiliary operation checks all its names first: a name outside
  // "vfs/" is a contract_violation.

  // Answered from memory.
  Result<bool> auxiliary_exists(const LocalName& name) const;
  // Deletes, in one group, those of the names that exist; false when none
  // does.
  Result<bool> delete_auxiliary(std::span<const LocalName> names);
  // Replaces the view (none clears it) and recomputes the protected pieces.
  // Works on a closed branch too.
  void set_wal_view(std::optional<WalView> view);
  // Holds a page version a checkpoint is about to write at page `index` of
  // the log's main file, which will serve it from then on: a version that
  // later commits superseded may have been released already, and is stored
  // again (in a maintenance group, evicting as a commit does). The view names
  // it at `index` from here on, so a commit that supersedes it before the
  // capture reports its next view keeps it too. False when it was resident.
  // contract_violation for bytes that are not one page;
  // write_capacity_exceeded when it cannot fit (the view is then unchanged).
  Result<bool> keep_checkpointed_piece(std::uint64_t index, const Digest& digest,
                                       std::span<const std::uint8_t> bytes);

  // --- The base

  // Makes a remote revision the base of a pristine branch; false when it is
  // already that base with these pieces. contract_violation unless the
  // branch is pristine; integrity_error when the pieces disagree with the
  // revision.
  Result<bool> install_base(const Digest& revision, std::vector<Digest> piece_digests);
  // Makes a retained revision the base of a branch without unpublished state
  // and deletes every capture auxiliary in the same group; false when it is
  // already that base with these pieces and the outbox is empty.
  // contract_violation while unpublished local state exists.
  Result<bool> select_read_only_base(const Digest& revision, std::vector<Digest> piece_digests);

  // --- Local commits
  //
  // A captured transaction enters the outbox in one group under "txn:" and
  // its identifier (a "replay-txn:" form while a rebase replays): evicted
  // pieces, new pieces in digest order, the outbox record and the clock.
  // Rollback captures commit in two phases instead: `prepare_commit` stores
  // the commit and its pieces in the single prepared slot (a maintenance
  // group), `promote_prepared` moves it to the outbox ("commit:" and the
  // identifier) and `abort_prepared` drops it. A prepared commit still held
  // at the next open is discarded: its transaction never committed.

  // Appends a captured transaction to the outbox in one group. False when
  // the outbox already holds it with the same intent (nothing is written).
  // Refused while a prepared commit waits, by the replay admission during a
  // rebase, with identity_collision for a tombstoned transaction or one in
  // the outbox with another intent, and with write_capacity_exceeded when
  // the unpublished pieces would exceed the budget. A commit that grows the
  // database across the lock page without an image of it gets the zero
  // image there.
  // With `GroupFlush::Deferred` it answers once the group is written: the
  // caller waits for `flush_ticket()` before it reports the commit, once it
  // has let go of what other callers need. Memory follows at once, as for a
  // flushed group; a failed flush poisons the store, so nothing after it is
  // written or published.
  enum class GroupFlush { Now, Deferred };
  Result<bool> append_commit(CommitRequest request, GroupFlush flush = GroupFlush::Now);
  // Every group written so far, durable once the ticket answers.
  FlushTicket flush_ticket() const;
  // Stores the commit in the prepared slot. False when this transaction is
  // already prepared with the same intent; a prepared commit of the same
  // transaction with another intent is replaced. Refused as append is (the
  // replay admission being that of a prefix of the queued recipe), with
  // identity_collision for any transaction already in the outbox and
  // contract_violation while another transaction is prepared. The request
  // is taken as it is: no lock page image is added.
  Result<bool> prepare_commit(CommitRequest request);
  // Moves the prepared commit into the outbox, deleting the given capture
  // auxiliaries in the same group, and answers it. contract_violation when
  // no prepared commit of this transaction exists, and the replay
  // admission's refusals.
  Result<LocalCommit> promote_prepared(const TransactionId& transaction_id,
                                       std::span<const LocalName> auxiliary_deletes);
  // Drops the prepared commit; false when nothing is prepared.
  // contract_violation when another transaction is prepared. The pieces stay
  // resident and become evictable.
  Result<bool> abort_prepared(const TransactionId& transaction_id,
                              std::span<const LocalName> auxiliary_deletes);

  // --- The sync prefix
  //
  // A publication works on a frozen prefix of the outbox, recorded at
  // "branch/sync/frozen.json" so that an interrupted publication finds the
  // same job after a restart. A null `SharedFrozenPrefix` means none.

  // The frozen prefix, freezing the first `count` commits (all when absent)
  // if none is frozen; null when there is nothing to freeze (nothing is
  // written). contract_violation while a replay, a rebase inbox or a
  // prepared commit is in progress, when another prefix is frozen, or for a
  // count beyond the outbox.
  Result<SharedFrozenPrefix> freeze_prefix(std::optional<std::uint64_t> count = std::nullopt);
  Result<SharedFrozenPrefix> frozen_prefix() const;
  // A sync ready for publication over the frozen prefix, reading its pieces
  // through `piece_source`; with a staged conflict rebase over the frozen
  // prefix it carries the rebase's remote revision and epoch as its staged
  // winner. None when there is nothing to publish, or when a staged resync
  // waits and nothing is frozen. Refusals of `freeze_prefix` and of
  // `publication::prepare_capability`.
  Result<std::optional<PreparedSync>> prepare_sync_with_piece_source(
      std::optional<std::uint64_t> count, std::shared_ptr<PreparedPieceSource> piece_source);
  // Makes `revision` the base in place of the published prefix, in one group
  // "publish-" and the revision; false when that acknowledgement has already
  // been applied. The live image never changes. contract_violation while a
  // rebase inbox exists, when nothing is frozen or `prefix` is not the
  // frozen one on the current base; integrity_error when the prefix's
  // manifest disagrees with its commits or would change the live bytes.
  Result<bool> acknowledge_frozen_prefix(const FrozenPrefix& prefix, const Digest& revision);
  // Frees what the last acknowledgement let go of: its group's operations,
  // the published commits' index entries and the protected set they had.
  // Thousands of blocks, so the database owner calls this once idle rather
  // than before its reply; otherwise the next acknowledgement or the
  // branch's end frees them.
  void drop_acknowledged() noexcept;
  // Drops the frozen prefix, keeping the outbox; false when nothing is
  // frozen. contract_violation while a rebase inbox exists or when
  // `identifier` is not the frozen job.
  Result<bool> abandon_frozen_prefix(const Digest& identifier);

  // --- The rebase inbox
  //
  // The remote pieces a rebase needs are claimed and staged under the
  // rebase's identifier while the inbox exists in memory only; they are
  // stored as ordinary pieces and protected while staged. Finishing writes
  // the rebase state, which protects them from then on. Every refusal
  // leaves the inbox, the protected pieces and the clock as they were.

  // The wanted pieces still to fetch (duplicates dropped, caller's order);
  // those held and verified join the inbox. Writes nothing.
  // contract_violation when another inbox is staged; write_capacity_exceeded
  // when the inbox cannot fit the budget.
  Result<std::vector<Digest>> claim_rebase_piece_batch(const Digest& identifier,
                                                       std::vector<Digest> wanted) override;
  // Stores the batch's pieces not yet held, with any evictions, in one group
  // "rebase-piece:" and a digest of the batch and the operation number;
  // false when nothing had to be written. When the store already holds that
  // name from an earlier stage of the same batch whose pieces have since
  // been evicted, a maintenance group advances the operation number first
  // and the stage is written under the new name. Refused as the claim is,
  // for pieces that disagree with their digests, and with
  // write_capacity_exceeded when the batch cannot fit the budget.
  Result<bool> stage_rebase_piece_batch(const Digest& identifier, std::uint64_t ordinal,
                                        RebasePieceBatch pieces) override;
  // Makes the staged inbox durable as `state`; false when that very state is
  // already durable. contract_violation for an invalid state, another
  // inbox, or one that does not answer the frozen job; integrity_error when
  // a staged piece is missing.
  Result<bool> finish_rebase_stage(RebaseState state) override;
  // Drops the in-memory inbox of this identifier (its pieces stay, now
  // evictable); false when there is none, or the inbox is durable.
  Result<bool> abandon_rebase_stage(const Digest& identifier) override;

  // --- Rebase begin and replay
  //
  // Beginning a durable staged rebase makes its remote revision the base and
  // consumes the outbox and the frozen job in one group; the local
  // transactions the remote history lacks wait in a durable replay queue
  // ("branch/rebase/queue/"), in sequence order, while the state's phase is
  // replaying. Only the head of the queue may then write a local commit;
  // each head leaves the queue by completion or quarantine. The state goes
  // with the last item.

  // What a rebase that began left to do.
  using BegunRebase = local_branch::BegunRebase;

  // Begins the durable staged rebase `state` in one group "rebase-begin:",
  // the identifier and the current operation number (the clock is not
  // advanced): the base record, deletes of every outbox record, of the
  // frozen marker and of every "vfs/" record, then either the queue records
  // and the state in phase replaying, or, when nothing is left to replay,
  // the state's delete. Every check and encoding precedes the group, so a
  // refusal changes nothing. contract_violation for an invalid state, while
  // a prepared commit waits, or when `state` is not exactly the durable
  // staged state with its frozen job; integrity_error for an invalid replay
  // transaction id.
  Result<BegunRebase> begin_rebase(const RebaseState& state);

  // The rebase in progress, if any.
  Result<std::optional<RebaseState>> rebase_state() const;
  // The transactions still to replay, in queue order.
  Result<std::vector<ReplayItem>> replay_queue() const;
  // The queue's head alone, none when it is empty: a replay asks once per
  // transaction, and a copy of the whole queue each time would make a long
  // replay quadratic.
  Result<std::optional<ReplayItem>> replay_head() const;

  // Removes the head of the replay queue once its replay produced its
  // commit (now in the outbox), in one group "replay-done:" + a digest of
  // the rebase, the head's sequence and its transaction; the last head takes
  // the rebase state with it. Answers the head's transaction.
  // contract_violation when no replay awaits completion, or when the outbox
  // does not hold exactly one commit of the head's transaction with its
  // recipe.
  // `GroupFlush::Deferred` leaves the group's flush to `flush_ticket()`: a
  // replay flushes once per run of completions, and the store keeps groups
  // in order, so a crash keeps a completion only with the commit before it.
  Result<TransactionId> complete_replay_commit(GroupFlush flush = GroupFlush::Now);
  // The same for a replay that needed no commit: contract_violation when the
  // outbox holds one of the head's transaction.
  Result<TransactionId> satisfy_replay_without_commit(GroupFlush flush = GroupFlush::Now);

  // The preparer's view of a lost publication: the staged rebase of this
  // very conflict to resume, or none. contract_violation unless the frozen
  // job is `sync_identifier` on `base` and no other rebase is staged.
  Result<std::optional<RebaseState>> inspect_conflict(const Digest& sync_identifier,
                                                      const std::optional<Digest>& base) override;
  // The preparer's view of a resync. contract_violation unless any rebase
  // state is a staged resync from the current base.
  Result<ResyncInspection> inspect_resync() override;

  // --- Quarantine and tombstones
  //
  // A replayed transaction that cannot succeed leaves the replay queue for
  // good: a record under "branch/quarantine/" keeps what was lost and why,
  // and a tombstone under "branch/quarantine-tombstone/" keeps its
  // transaction id reserved (see `QuarantineLedger`). Each change is one
  // group; memory follows only once the store applied it.

  // In sequence order.
  Result<std::vector<QuarantineRecord>> quarantines() const;
  // Sets the head of the replay queue aside and answers its new record, in
  // one group "replay-quarantine:" + SHA-256 hex of the rebase identifier,
  // NUL and the head's sequence: the record (unless the limit is 0), its
  // tombstone, the queue record's delete, the deletes of records beyond the
  // limit and, for the last queued item, of the rebase state.
  // contract_violation without a replaying rebase with a queued head;
  // identity_collision for a transaction that already has a tombstone.
  Result<QuarantineRecord> quarantine_replay(std::string error_name, std::string error_message,
                                             std::optional<std::int32_t> error_code);
  // Deletes every record (tombstones stay) and answers how many. Nothing is
  // written when there are none.
  Result<std::uint64_t> clear_quarantines();
  // Deletes the tombstones whose horizon revision is not among
  // `retained_revisions` (with an empty set, all of them) and answers how
  // many. Nothing is written when none qualifies.
  Result<std::uint64_t> retire_quarantine_tombstones(
      const std::set<Digest>& retained_revisions) override;

 private:
  // Tests read memory-only state and set up states no open would accept.
  friend struct LocalBranchTestPeer;

  // --- Reads and writes only the branch itself and tests (through the
  // peer) make; each refuses a closed branch as the public ones do.

  // Pieces, checked against their names (pieces.cpp).
  Result<Bytes> read_digest(const Digest& digest);
  Result<Bytes> read_immutable_digest(const Digest& digest);
  Result<TransactionId> complete_first_replay(bool committed, GroupFlush flush);
  Result<std::optional<std::vector<Digest>>> plan_evictions(
      const std::set<Digest>& incoming, const local_branch::DigestSet& protected_set,
      std::span<const Digest> leaving = {}) const;
  Result<local_branch::PagePlan> plan_pages(
      const std::map<Digest, std::span<const std::uint8_t>>& pieces,
      const local_branch::DigestSet& protected_after);

  // The first `count` outbox commits (all when absent) on the base, with
  // the image they produce; contract_violation for a count beyond the
  // outbox.
  Result<PrefixSnapshot> snapshot_prefix(std::optional<std::uint64_t> count);
  Result<void> check_resident_pieces(const std::map<Digest, std::span<const std::uint8_t>>& pieces);
  // Whether the given prefix has already been acknowledged as `revision`.
  bool already_acknowledged(const FrozenPrefix& prefix, const Digest& revision) const;
  Result<local_branch::DigestSet> inbox_protection(const std::set<Digest>& staged);
  Result<void> drop_inbox(const std::optional<Digest>& keep,
                          const local_branch::DigestSet& protected_after);
  Result<bool> commit_rebase_pieces(const Digest& identifier, std::uint64_t ordinal,
                                    std::span<const Digest> evictions,
                                    const std::map<Digest, Bytes>& puts);

  LocalBranch(std::unique_ptr<LocalStorage> storage, BranchIdentity identity,
              std::optional<EncryptionKey> encryption_key, std::uint64_t local_budget_bytes,
              std::uint64_t quarantine_diagnostic_limit);

  // storage_unavailable once closed.
  Result<void> require_open() const;

  // The invariants stated on the fields below, checked together (debug
  // builds only).
#ifdef NDEBUG
  void assert_invariants() const noexcept {}
#else
  void assert_invariants() const;
#endif
  // What every public function opens with, defined in
  // local_branch_internals.hpp: the residency stamp published and, in debug
  // builds, the invariants checked when it returns, whatever it returns.
  class PublishOnReturn;
  class InvariantCheck;

  // --- Writes, each one group through `writer_` (see `GroupWriter`); the
  // maintenance ones advance `clock_` once applied.
  Result<bool> commit_group(const GroupId& group, std::span<const LocalOperation> operations,
                            bool flushed = true);
  Result<bool> commit_group(std::string_view group_id, std::span<const LocalOperation> operations);
  Result<bool> commit_maintenance_group(std::vector<LocalOperation> before_clock,
                                        std::vector<LocalOperation> after_clock = {});

  // --- Pieces and protection (see `PieceProtection` for what is protected)

  // The branch's state that reads page versions, lent to `protection_`.
  local_branch::ProtectionSources protection_sources() const noexcept;
  // Recomputes the protected pieces; see `PieceProtection::refresh`.
  void refresh_protected(bool release = false);
  Result<Bytes> accept_stored_piece(const Digest& digest, Bytes bytes);
  void serve_checkpointed_piece(std::uint64_t index, const Digest& digest);
  void adopt_base(const Digest& revision, std::vector<Digest> piece_digests);

  // --- Open, step by step: every record read and checked, then what the
  // open found due written (open.hpp).
  class Opening;

  // Writes the checkpoint of the whole outbox (removes it once the outbox
  // is empty) in a group of its own, unless the stored one covers it.
  Result<void> write_outbox_checkpoint();
  Result<void> evict_in_group(std::span<const Digest> evictions);

  // --- Quarantine upkeep
  Result<std::uint64_t> discard_quarantine_diagnostics(std::vector<QuarantineRecord> records);
  Result<std::uint64_t> trim_quarantine_diagnostics();

  // --- Identity and settings
  BranchIdentity identity_;
  // Memory only; never written to the store.
  std::optional<EncryptionKey> encryption_key_;
  std::uint64_t local_budget_bytes_;

  // --- Store
  std::unique_ptr<LocalStorage> storage_;
  // Set by close (or the drop), never cleared.
  bool closed_ = false;
  // Set once `open` succeeded: a refused open's drop writes nothing.
  bool opened_ = false;
  // Writes to `storage_`; knows whether a failed commit poisoned the branch
  // and which names under "vfs/" the store holds.
  local_branch::GroupWriter writer_;

  // --- "branch/clock"
  BranchClock clock_;

  // --- "branch/base": no revision means no pieces.
  std::optional<Digest> base_revision_;
  // Never null; replaced whole, never changed in place, when the base changes.
  FrozenManifest base_piece_digests_ = std::make_shared<const std::vector<Digest>>();

  // --- The current image: the base with every outbox commit applied.
  ManifestState manifest_{std::vector<Digest>{}};

  // --- Unpublished local commits ("branch/outbox/", "branch/prepared/"):
  // the outbox's last sequence + 1 is `clock_.next_commit`.
  local_branch::Outbox outbox_;
  // Sequence `clock_.next_commit`, valid against the image.
  std::optional<LocalCommit> prepared_commit_;

  // --- Publication ("branch/sync/frozen.json"): its commits are the first of
  // the outbox and its base is the branch's base.
  SharedFrozenPrefix frozen_prefix_;
  // What the last acknowledgement let go of, until `drop_acknowledged`.
  struct Acknowledged {
    std::vector<LocalOperation> operations;
    local_branch::Outbox::Released outbox;
    local_branch::DigestSet protected_pieces;
  };
  std::optional<Acknowledged> acknowledged_;

  // --- Rebase ("branch/rebase/"): its remote pieces are protected.
  std::optional<RebaseState> rebase_state_;
  // Sequence order.
  std::vector<ReplayItem> replay_queue_;

  // --- Quarantine ("branch/quarantine/", "branch/quarantine-tombstone/").
  local_branch::QuarantineLedger quarantines_;

  // --- A rebase inbox being staged, memory only.
  local_branch::StagedInbox inbox_;

  // --- The WAL capture's latest view, memory only.
  std::optional<WalView> wal_view_;

  // --- Local pieces ("branch/pieces/" + digest): residence, eviction order
  // and verification; each open numbers afresh.
  local_branch::ResidentPieces pieces_;
  // See `published_resident_base_stamp`; written only by the branch's thread.
  std::shared_ptr<std::atomic<std::uint64_t>> published_base_stamp_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  void publish_resident_base_stamp() const noexcept;
  // Pieces unpublished state needs, all resident, and the live pieces.
  local_branch::PieceProtection protection_;

  // --- The record buffer of the last applied append.
  local_branch::SpareBuffers spare_;
};

}  // namespace tessoradb::runtime
