// `LocalBranch`: the durable local state of one database. Who the database is,
// which remote revision it stands on, which 65,536-byte pieces it holds, the
// local commits not yet published and the state of a publication, rebase or
// replay in progress all live as named records of one `LocalStorage`, which
// the branch owns; the branch keeps an in-memory copy of every record it
// needs, loaded once by `open`.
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
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/branch/branch_state.hpp"
#include "runtime/branch/commit/frozen_prefix.hpp"
#include "runtime/branch/local_branch/after_images.hpp"
#include "runtime/branch/local_branch/branch_open_options.hpp"
#include "runtime/branch/local_branch/branch_status.hpp"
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

  // The only way a branch comes into being. Opens the branch kept in the
  // store, or creates it (one group, "branch-init-v1") when the store holds
  // no branch record at all. Takes the store in every case; on failure the
  // store has been closed. Every record is checked before anything is
  // written: a refusal leaves the store as it was, and only a store failure
  // or a receipt found while writing what the open found due (the tombstone
  // migration, the trim, a prepared discard, evictions; each its own
  // complete group) can end an open that wrote.
  //
  // Refusals, first one wins: budget_refused "budget {} is below minimum {}";
  // identity_refused "durable identity mismatch for {}: expected {}, found
  // {}" (client_id, encryption_key_id, engine_profile; an absent key identity
  // reads "none"); integrity_error "branch state exists without durable
  // identity", "branch initialization receipt has no visible state", "branch
  // metadata is incomplete", "{record}: " and a record codec's text (every
  // loader below names the record that does not decode this way),
  // "branch/clock: {} is at its limit {}", "outbox record name disagrees
  // with its contents", "outbox repeats a transaction ID", "outbox commit
  // sequence contains a gap", "outbox sequence disagrees with the durable
  // clock", "local piece bytes disagree with name: {}", "unpublished commit
  // piece is missing: {}"; budget_refused "unpublished pieces require {}
  // bytes, above budget {}", "resident pieces cannot fit the local budget";
  // the store's own failures; those of the quarantine loaders below. The
  // frozen prefix's loader refuses with integrity_error "frozen prefix base
  // disagrees with the branch", "frozen prefix is longer than the pending
  // outbox"; the prepared commit's with "more than one prepared transaction
  // exists", "prepared record disagrees with branch state", the image's own
  // check, then "prepared recovery receipt has no visible state" when its
  // discard is found already applied. The rebase loader refuses with
  // integrity_error "replay queue exists without rebase state", the name
  // parsers' texts, "replay queue name disagrees with its recipe", "replay
  // queue repeats a transaction ID", "replay queue repeats a sequence",
  // "replay queue name is not canonical", "{record}: replay sequence {} is
  // not below branch/clock next_commit {}", "rebase inbox is missing a
  // remote piece", "active rebase disagrees with the installed base",
  // "staged rebase disagrees with the local branch", "{record}: outbox
  // commit of a queued transaction that is not the replay head", "{record}:
  // outbox commit differs from its queued recipe". A maintenance group whose
  // name the store holds with other changes is integrity_error
  // "branch/clock: next_operation {} is behind the store, which holds other
  // changes as {}", here as in every maintenance change.
  static Result<std::unique_ptr<LocalBranch>> open(std::unique_ptr<LocalStorage> storage,
                                                   BranchOpenOptions options);

  // Dropping a branch that was not closed closes its store and ignores the
  // result.
  ~LocalBranch() override;
  LocalBranch(const LocalBranch&) = delete;
  LocalBranch& operator=(const LocalBranch&) = delete;

  // The first call closes the store and returns its result; later calls
  // succeed without doing anything. Closing does not depend on `poisoned`.
  Result<void> close();

  // Every operation below but `set_wal_view`, `plan_evictions` and
  // `protected_with_staging` first refuses a closed branch with
  // storage_unavailable "local branch is closed".

  // --- Reads of branch state (no store access)

  Result<std::string> client_id() const;
  Result<SqliteEngineProfile> engine_profile() const;
  Result<std::optional<EncryptionKey>> encryption_key() const;
  Result<std::optional<Digest>> base_revision() const;
  Result<std::vector<Digest>> base_piece_digests() const;
  // Pages of the current image.
  Result<std::uint64_t> current_piece_count() const;
  // The current image, one digest per page; later commits leave it as it is.
  Result<FrozenManifest> current_piece_digests();
  Result<ManifestCounters> manifest_counters() const;
  // The outbox, in sequence order.
  Result<std::vector<LocalCommit>> pending_commits() const;
  Result<std::optional<LocalCommit>> prepared_commit() const;
  // No base (revision or pieces), outbox, prepared commit, frozen prefix,
  // rebase or replay queue. Quarantines and pieces do not count.
  Result<bool> pristine() const;
  // Also internal_failure "local piece bytes overflowed" when a piece count
  // has no byte figure.
  Result<BranchStatus> status() const;

  // --- Pages and pieces

  // The page of the current image at `index`: missing "piece index {}" at or
  // beyond the image's end, else as `read_manifest_piece` with the image's
  // digest there.
  Result<Bytes> read_piece(std::uint64_t index);
  // The piece `digest` as page `index`. A base page that is not held locally
  // is remote_read_required "remote piece required at index {}: {}" with the
  // `RemoteRead` detail, decided without touching the store; so is any other
  // piece the store turns out not to hold, unless it is protected.
  Result<Bytes> read_manifest_piece(std::uint64_t index, const Digest& digest);
  // A resident piece, checked against its name unless already checked since
  // open; makes it the most recently used piece. missing (the digest text)
  // when not resident; integrity_error "unpublished piece is missing: {}" for
  // a protected piece not held, "local piece bytes disagree with name: {}".
  // A record found gone is forgotten.
  Result<Bytes> read_digest(const Digest& digest);
  // None when the piece is not resident, else `read_immutable_digest`.
  Result<std::optional<Bytes>> read_resident_digest(const Digest& digest);
  // A piece that must be resident, checked as `read_digest` does, without
  // changing its place in the eviction order. integrity_error "immutable local
  // piece is missing: {}" when it is not held.
  Result<Bytes> read_immutable_digest(const Digest& digest);
  // A copy of the set of resident pieces.
  Result<std::set<Digest>> resident_piece_digests() const;
  // A copy of the pieces that may not be evicted.
  Result<std::set<Digest>> protected_piece_digests() const;

  // Caches pieces fetched for pages of the base in one group, answering the
  // accepted page indexes, ascending. Every entry is checked first (refusing
  // the whole batch): contract_violation "base piece index is outside the
  // pinned revision", integrity_error "faulted piece has the wrong size",
  // "faulted piece digest disagrees with the base manifest". Pieces already
  // held are accepted as they are. With `evict`, a piece may displace the
  // least recently used unprotected pieces; without, it only fills free
  // budget. A piece that cannot fit is skipped, not refused. Also
  // integrity_error "piece-cache receipt has no visible state".
  Result<std::vector<std::uint64_t>> cache_base_pieces(std::map<std::uint64_t, Bytes> pieces,
                                                       bool evict);
  // One demanded piece, evicting as needed: whether its index was accepted.
  Result<bool> cache_base_piece(std::uint64_t index, Bytes bytes);

  // The resident pieces to evict, oldest use first (then digest text), so
  // that the resident pieces and the incoming ones fit the budget; an empty
  // list when they fit already, none when the unprotected pieces do not
  // suffice. Incoming pieces already resident count once. internal_failure
  // "resident piece count overflowed", "local piece bytes overflowed".
  Result<std::optional<std::vector<Digest>>> plan_evictions(
      const std::set<Digest>& incoming, const std::set<Digest>& protected_set) const;
  // The protected pieces as they would be with `staging` as the staged
  // rebase pieces, leaving out the WAL view's share.
  std::set<Digest> protected_with_staging(const std::set<Digest>& staging) const;

  // --- Capture auxiliaries (names under "vfs/") and the WAL view

  // The stored value; the store's missing failure when there is none.
  Result<Bytes> read_auxiliary(const LocalName& name);
  // Answered from memory.
  Result<bool> auxiliary_exists(const LocalName& name) const;
  Result<bool> store_auxiliary(const LocalName& name, Bytes value);
  // Writes, in one group, the values that differ from the stored ones; false
  // when none does. contract_violation "auxiliary values must be non-empty";
  // integrity_error "auxiliary write receipt has no visible state".
  Result<bool> store_auxiliaries(std::map<LocalName, Bytes> values);
  // Deletes, in one group, those of the names that exist; false when none
  // does. integrity_error "auxiliary delete receipt has no visible state".
  Result<bool> delete_auxiliary(std::span<const LocalName> names);
  // contract_violation "auxiliary access is restricted to the vfs namespace"
  // for a name outside "vfs/"; every auxiliary operation checks all its
  // names before anything else.
  static Result<void> require_auxiliary_name(const LocalName& name);
  // Replaces the view (none clears it) and recomputes the protected pieces.
  // Works on a closed branch too.
  void set_wal_view(std::optional<WalView> view);

  // --- The base

  // Makes a remote revision the base of a pristine branch; false when it is
  // already that base with these pieces. contract_violation "remote base
  // installation requires a pristine branch"; integrity_error "installed
  // base manifest disagrees with revision", "base installation receipt has
  // no visible transition".
  Result<bool> install_base(const Digest& revision, std::vector<Digest> piece_digests);
  // Makes a retained revision the base of a branch without unpublished state
  // and deletes every capture auxiliary in the same group; false when it is
  // already that base with these pieces and the outbox is empty.
  // integrity_error "read-only base disagrees with local branch state";
  // contract_violation "read-only revision selection requires no unpublished
  // local state"; integrity_error "read-only base selection has no visible
  // transition".
  Result<bool> select_read_only_base(const Digest& revision, std::vector<Digest> piece_digests);

  // ===== Local commits, the prepared commit, the sync prefix and the rebase
  // ===== inbox (local_commits.cpp, prepared_commit.cpp, sync_prefix.cpp,
  // ===== rebase_inbox.cpp, load_frozen_and_prepared.cpp)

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

  // True when appended now; false when the outbox already holds this
  // transaction with the same intent (nothing is written). Refusals, first
  // one wins: storage_unavailable "ambiguous local commit requires close and
  // reopen"; contract_violation "a prepared transaction must be resolved
  // first"; those of `normalize_after_images`; the replay admission's;
  // identity_collision "identity collision: {}" (tombstoned, or already in
  // the outbox with another intent); the commit constructor's message as
  // contract_violation; the image's own check; those of `plan_pages`;
  // internal_failure "branch commit clock overflowed"; integrity_error
  // "transaction receipt has no visible outbox record". A commit that grows
  // the database across the lock page without an image of it gets the zero
  // image there.
  Result<bool> append_commit(CommitRequest request);
  // True when now prepared; false when this transaction is already prepared
  // with the same intent. A prepared commit of the same transaction with
  // another intent is replaced. Refusals as for append (the replay admission
  // being that of a prefix of the queued recipe), with "identity collision:
  // {}" for any transaction already in the outbox, contract_violation
  // "another transaction is already prepared", internal_failure "branch
  // operation clock overflowed" and integrity_error "prepare receipt has no
  // visible transaction". The request is taken as it is: no lock page image
  // is added.
  Result<bool> prepare_commit(CommitRequest request);
  // Moves the prepared commit into the outbox, deleting the given capture
  // auxiliaries in the same group, and answers it. contract_violation "no
  // matching prepared transaction exists", "auxiliary access is restricted to
  // the vfs namespace"; the replay admission's; internal_failure "branch
  // commit clock overflowed"; integrity_error "commit receipt has no visible
  // outbox record".
  Result<LocalCommit> promote_prepared(const TransactionId& transaction_id,
                                       std::span<const LocalName> auxiliary_deletes);
  // False when nothing is prepared. contract_violation "prepared
  // transaction identity disagrees", "auxiliary access is restricted to the
  // vfs namespace"; internal_failure "branch operation clock overflowed";
  // integrity_error "abort receipt has no visible prepared transition". The
  // pieces stay resident and become evictable.
  Result<bool> abort_prepared(const TransactionId& transaction_id,
                              std::span<const LocalName> auxiliary_deletes);

  // Where the pieces of a change go.
  struct PagePlan {
    // Pieces not yet resident, digest order.
    std::vector<Digest> store;
    // Unprotected resident pieces to delete in the same group, oldest first.
    std::vector<Digest> evict;
  };
  // Checks pieces already held against the new bytes (integrity_error
  // "content-addressed piece collision: {}", or the read's failure) and the
  // protected set the change leaves against the budget (write_capacity_
  // exceeded "unpublished pieces require {} bytes, above budget {}",
  // "unpublished commit cannot fit in local budget").
  Result<PagePlan> plan_pages(const std::map<Digest, Bytes>& pieces,
                              const std::set<Digest>& protected_after);

  // --- The sync prefix
  //
  // A publication works on a frozen prefix of the outbox, recorded at
  // "branch/sync/frozen.json" so that an interrupted publication finds the
  // same job after a restart. A null `SharedFrozenPrefix` means none.

  // The frozen prefix, freezing the first `count` commits (all when absent)
  // if none is frozen; null when there is nothing to freeze (nothing is
  // written). contract_violation "active replay blocks sync preparation", "a
  // rebase inbox blocks sync preparation", "a prepared transaction blocks
  // sync preparation", "another immutable sync prefix is already frozen",
  // "prefix count is outside the pending outbox"; internal_failure with a
  // codec's text, "branch operation clock overflowed"; integrity_error "sync
  // preparation receipt has no visible marker".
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
  // been applied. The live image never changes. contract_violation "a rebase
  // inbox blocks publication apply", "no immutable sync prefix is frozen",
  // "sync job identity disagrees with frozen prefix", "snapshot base no
  // longer matches the local branch", "snapshot is not the current pending
  // prefix"; integrity_error "snapshot manifest disagrees with its commits",
  // "prefix acknowledgement would change live database bytes", "publication
  // receipt has no visible base transition".
  Result<bool> acknowledge_frozen_prefix(const FrozenPrefix& prefix, const Digest& revision);
  // False when nothing is frozen; the outbox is kept. contract_violation "a
  // rebase inbox blocks sync abandonment", "sync job identity disagrees with
  // frozen prefix"; internal_failure "branch operation clock overflowed";
  // integrity_error "sync abandonment receipt left a frozen marker".
  Result<bool> abandon_frozen_prefix(const Digest& identifier);

  // --- The rebase inbox
  //
  // The remote pieces a rebase needs are claimed and staged under the
  // rebase's identifier while the inbox exists in memory only; they are
  // stored as ordinary pieces and protected while staged. Finishing writes
  // the rebase state, which protects them from then on. Every refusal
  // leaves the inbox, the protected pieces and the clock as they were.

  // The wanted pieces still to fetch (duplicates dropped, caller's order);
  // those held and verified join the inbox. contract_violation "another
  // rebase inbox is already staged"; internal_failure "local piece bytes
  // overflowed"; write_capacity_exceeded "rebase inbox requires {} bytes,
  // above budget {}". Writes nothing.
  Result<std::vector<Digest>> claim_rebase_piece_batch(const Digest& identifier,
                                                       std::vector<Digest> wanted) override;
  // Stores the batch's pieces not yet held, with any evictions, in one group
  // "rebase-piece:" and a digest of the batch and the operation number;
  // false when nothing had to be written. When the store already holds that
  // name from an earlier stage of the same batch whose pieces have since
  // been evicted, a maintenance group advances the operation number first
  // and the stage is written under the new name. Refusals of the claim and of
  // `rebase::verified_page_data`; write_capacity_exceeded "rebase inbox cannot fit in local
  // budget"; internal_failure "rebase attempt exceeds the signed 64-bit wire range";
  // contract_violation "rebase batch ordinal exceeds the signed 64-bit wire
  // range"; integrity_error "rebase piece receipt has no visible bytes".
  Result<bool> stage_rebase_piece_batch(const Digest& identifier, std::uint64_t ordinal,
                                        RebasePieceBatch pieces) override;
  // Makes the staged inbox durable as `state`; false when that very state is
  // already durable. contract_violation with the state's validation message,
  // "another rebase inbox is already staged", "rebase pieces belong to
  // another inbox", "rebase inbox disagrees with the frozen sync job";
  // integrity_error "rebase inbox staging is incomplete", "rebase stage
  // receipt has no visible marker"; internal_failure "branch operation clock
  // overflowed".
  Result<bool> finish_rebase_stage(RebaseState state) override;
  // Drops the in-memory inbox of this identifier (its pieces stay, now
  // evictable); false when there is none, or the inbox is durable.
  Result<bool> abandon_rebase_stage(const Digest& identifier) override;
  // A piece of the durable inbox, as page `index` of the rebase revision.
  // contract_violation "no durable rebase inbox is active", "piece request
  // is not for the rebase revision", "piece index is outside the rebase
  // snapshot", "piece digest disagrees with the rebase snapshot"; the
  // failures of `read_immutable_digest`.
  Result<Bytes> read_rebase_piece(const Digest& revision, std::uint64_t index,
                                  const Digest& digest);

  // ===== Rebase begin, replay completion and the preparer's inspections
  // ===== (rebase_begin.cpp, replay_completion.cpp, rebase_ports.cpp,
  // ===== load_rebase.cpp)
  //
  // Beginning a durable staged rebase makes its remote revision the base and
  // consumes the outbox and the frozen job in one group; the local
  // transactions the remote history lacks wait in a durable replay queue
  // ("branch/rebase/queue/"), in sequence order, while the state's phase is
  // replaying. Only the head of the queue may then write a local commit;
  // each head leaves the queue by completion (here) or quarantine. The
  // state goes with the last item.

  // What a rebase that began left to do.
  struct BegunRebase {
    // The replay queue's transactions, in queue order.
    std::vector<TransactionId> replay;
    // The outbox commits the remote history already holds with the same
    // recipe, in outbox order; they left the outbox without a replay.
    std::vector<TransactionId> already_published;

    bool operator==(const BegunRebase&) const = default;
  };

  // Begins the durable staged rebase `state` in one group "rebase-begin:",
  // the identifier and the current operation number (the clock is not
  // advanced): the base record, deletes of every outbox record, of the
  // frozen marker and of every "vfs/" record, then either the queue records
  // and the state in phase replaying, or, when nothing is left to replay,
  // the state's delete. Every check and encoding precedes the group, so a
  // refusal changes nothing. Refusals: contract_violation with the state's
  // validation message, "a prepared transaction blocks rebase", "rebase
  // transition requires its staged inbox" (no durable staged state equal to
  // `state` in every field), "rebase transition lost its frozen sync job";
  // those of `rebase::classify_replay_queue`; integrity_error "replay
  // transaction ID is invalid"; internal_failure with an encoder's text;
  // integrity_error "rebase transition receipt has no visible state".
  Result<BegunRebase> begin_rebase(const RebaseState& state);

  // The rebase in progress, if any.
  Result<std::optional<RebaseState>> rebase_state() const;
  // The transactions still to replay, in queue order.
  Result<std::vector<ReplayItem>> replay_queue() const;

  // Removes the head of the replay queue once its replay produced its
  // commit (now in the outbox), in one group "replay-done:" + a digest of
  // the rebase, the head's sequence and its transaction; the last head takes
  // the rebase state with it. Answers the head's transaction.
  // contract_violation "no replay transaction is awaiting completion";
  // integrity_error "replay transaction ID is invalid"; contract_violation
  // "replay did not produce its expected commit" (not exactly one outbox
  // commit of the head's transaction with its recipe); integrity_error
  // "replay completion receipt left the queue unchanged".
  Result<TransactionId> complete_replay_commit();
  // The same for a replay that needed no commit: contract_violation
  // "satisfied replay unexpectedly produced a commit" when the outbox holds
  // one of the head's transaction.
  Result<TransactionId> satisfy_replay_without_commit();
  // The step both share, `committed` choosing which; the session's replay
  // jobs call it directly.
  Result<TransactionId> complete_first_replay(bool committed);

  // The preparer's view of a lost publication: the staged rebase of this
  // very conflict to resume, or none. contract_violation "prepared sync job
  // is no longer frozen locally" unless the frozen job is `sync_identifier`
  // on `base`; "another remote winner is already staged" for any other
  // rebase state.
  Result<std::optional<RebaseState>> inspect_conflict(const Digest& sync_identifier,
                                                      const std::optional<Digest>& base) override;
  // The preparer's view of a resync. contract_violation "another remote
  // winner is already staged" unless any rebase state is a staged resync
  // from the current base.
  Result<ResyncInspection> inspect_resync() override;

 private:
  // The first `count` outbox commits (all when absent) on the base, with
  // the image they produce. contract_violation "prefix count is outside the
  // pending outbox"; the image's own failures.
  Result<PrefixSnapshot> snapshot_prefix(std::optional<std::uint64_t> count);
  // The two halves of `plan_pages`: the check of pieces already held, and
  // the budget and evictions.
  Result<void> check_resident_pieces(const std::map<Digest, Bytes>& pieces);
  Result<PagePlan> plan_new_pieces(const std::map<Digest, Bytes>& pieces,
                                   const std::set<Digest>& protected_after) const;
  // Whether the given prefix has already been acknowledged as `revision`.
  bool already_acknowledged(const FrozenPrefix& prefix, const Digest& revision) const;
  // Rolls back a two-phase commit an interrupted process left prepared: one
  // maintenance group deleting its record.
  Result<void> discard_prepared_at_open(const LocalCommit& prepared);
  // The protected pieces with `staged` as the inbox, WAL view included,
  // within the budget: internal_failure "local piece bytes overflowed",
  // write_capacity_exceeded "rebase inbox requires {} bytes, above budget
  // {}".
  Result<std::set<Digest>> inbox_protection(const std::set<Digest>& staged);
  // The staged pieces a claim or stage for `identifier` starts from.
  std::set<Digest> inbox_candidate(const Digest& identifier) const;
  // Takes a claim or stage into memory.
  void adopt_inbox(const Digest& identifier, std::set<Digest> staged,
                   std::set<Digest> protected_set);
  // Writes one stage group; see rebase_inbox.cpp for why it may take a
  // fresh attempt number.
  Result<bool> commit_rebase_pieces(const Digest& identifier, std::uint64_t ordinal,
                                    std::span<const Digest> evictions,
                                    const std::map<Digest, Bytes>& puts);

 private:
  LocalBranch(std::unique_ptr<LocalStorage> storage, BranchIdentity identity,
              std::optional<EncryptionKey> encryption_key, std::uint64_t local_budget_bytes,
              std::uint64_t quarantine_diagnostic_limit);

  // storage_unavailable "local branch is closed".
  Result<void> require_open() const;

  // --- Shared mutation

  // Writes one group. Refused after an earlier commit error; a commit error
  // poisons the branch. When applied, the "vfs/" names of the group update
  // `auxiliary_names_`; nothing else in memory changes here. Answers whether
  // the store applied the group now.
  Result<bool> commit_group(std::string_view group_id, std::vector<LocalOperation> operations);
  // A maintenance group: `before_clock`, a put of the advanced clock, then
  // `after_clock`, under "branch-op-" and the current operation number. Takes
  // the new clock into memory when applied.
  Result<bool> commit_maintenance_group(std::vector<LocalOperation> before_clock,
                                        std::vector<LocalOperation> after_clock = {});

  // --- Pieces and protection

  bool is_resident(const Digest& digest) const { return cache_order_.contains(digest); }
  // Makes a stored piece resident and verified, as the most recently used.
  void add_resident(const Digest& digest);
  // Forgets a piece whose record is gone (or is being deleted).
  void forget_resident(const Digest& digest);
  // Gives a resident piece the next order number.
  void touch(const Digest& digest);
  std::uint64_t take_cache_order() noexcept;
  // Accepts stored bytes of a resident piece: 65,536 long and verified or
  // hashing to its name. Rejected bytes unverify it.
  Result<Bytes> accept_stored_piece(const Digest& digest, Bytes bytes);
  void apply_evictions(std::span<const Digest> evicted);
  void refresh_protected();
  // Resident count plus the incoming pieces not resident, as bytes; the
  // planning overflow failures.
  Result<std::uint64_t> prospective_resident_bytes(const std::set<Digest>& incoming) const;
  // Adopts a base and its image after the group that wrote it applied.
  void adopt_base(const Digest& revision, std::vector<Digest> piece_digests);

  // --- Open, step by step
  //
  // Every step up to `plan_open_evictions` reads and checks, writing
  // nothing (but the creation of a branch in a store that holds none);
  // what the open found due is written only once every check has passed,
  // so that a refused open leaves the store as it was.

  // What an open writes after its checks, in this order, each in a
  // maintenance group of its own; the trim of the quarantine records to the
  // limit comes second and is decided from memory.
  struct OpenWrites {
    // The branch predates tombstones: put every tombstone and the marker.
    bool tombstone_migration = false;
    // A prepared commit an interrupted process left, to delete.
    std::optional<LocalCommit> prepared;
    // Resident pieces beyond the budget, to delete.
    std::vector<Digest> evictions;
  };

  Result<void> load_auxiliary_names();
  Result<void> check_or_create_identity();
  Result<void> create_identity();
  Result<void> load_base_and_clock();
  Result<void> load_outbox();
  Result<void> rebuild_manifest();
  Result<void> load_pieces();
  // Recomputes the protected pieces; each must be resident.
  Result<void> check_protected_pieces_resident();
  // Takes a prepared commit out of memory for its discard; the protected
  // pieces are recomputed without it.
  Result<void> set_aside_prepared(OpenWrites& writes);
  // The protected pieces must fit the budget.
  Result<void> check_protected_budget();
  // The resident pieces to evict so that they fit the budget: budget_refused
  // "resident pieces cannot fit the local budget" when no choice does.
  Result<void> plan_open_evictions(OpenWrites& writes);
  Result<void> write_open_changes(OpenWrites writes);
  Result<void> evict_at_open(std::span<const Digest> evictions);
  // The frozen prefix and the prepared commit, rebuilt from their records.
  Result<void> load_frozen();
  Result<void> load_prepared();
  // The rebase state and its replay queue, checked against each other and
  // against the base, clock, outbox, frozen prefix and resident pieces
  // loaded before (load_rebase.cpp).
  Result<void> load_rebase();
  // An outbox commit of a queued transaction must be the head's, with the
  // head's recipe: anything else could never complete.
  Result<void> check_queue_against_outbox(std::span<const ReplayItem> queue) const;

  // --- Identity and settings
  BranchIdentity identity_;
  // Memory only; never written to the store.
  std::optional<EncryptionKey> encryption_key_;
  std::uint64_t local_budget_bytes_;
  std::uint64_t quarantine_diagnostic_limit_;

  // --- Store
  std::unique_ptr<LocalStorage> storage_;
  // Set by close (or the drop), never cleared.
  bool closed_ = false;
  // Set when a group commit returned an error: the store may or may not hold
  // the group, so memory can no longer be trusted to match it.
  bool poisoned_ = false;

  // --- "branch/clock"
  BranchClock clock_;

  // --- "branch/base": no revision means no pieces.
  std::optional<Digest> base_revision_;
  std::vector<Digest> base_piece_digests_;

  // --- The current image: the base with every outbox commit applied.
  ManifestState manifest_{std::vector<Digest>{}};

  // --- Unpublished local commits ("branch/outbox/", "branch/prepared/").
  // Sequences contiguous and ascending, the last one + 1 being
  // `clock_.next_commit`; transaction identifiers unique.
  std::vector<LocalCommit> outbox_;
  // Sequence `clock_.next_commit`, valid against the image.
  std::optional<LocalCommit> prepared_commit_;

  // --- Publication ("branch/sync/frozen.json"): its commits are the first of
  // the outbox and its base is the branch's base.
  SharedFrozenPrefix frozen_prefix_;

  // --- Rebase ("branch/rebase/"): its remote pieces are protected.
  std::optional<RebaseState> rebase_state_;
  // Sequence order.
  std::vector<ReplayItem> replay_queue_;

  // --- Quarantine ("branch/quarantine/", "branch/quarantine-tombstone/").
  // Sequence order.
  std::vector<QuarantineRecord> quarantines_;
  // Keyed by transaction identifier text.
  std::map<std::string, QuarantineTombstone, std::less<>> quarantine_tombstones_;
  // Not stored: one more than the largest sequence in use, derived at open.
  std::uint64_t next_quarantine_sequence_ = 0;

  // --- A rebase inbox being staged, memory only.
  std::optional<Digest> staged_inbox_;
  std::set<Digest> staged_pieces_;

  // --- The WAL capture's latest view, memory only.
  std::optional<WalView> wal_view_;

  // --- Local pieces ("branch/pieces/" + digest).
  // A piece is resident exactly when it has an order number here: the value
  // of `next_cache_order_` when it was last stored or read through
  // `read_digest`. Numbers are not stored; each open numbers afresh.
  std::map<Digest, std::uint64_t> cache_order_;
  // The same pairs, in eviction order: oldest use first, then digest text.
  std::set<std::pair<std::uint64_t, Digest>> eviction_order_;
  // Resident pieces whose stored bytes matched their name since open.
  std::set<Digest> verified_piece_digests_;
  // Starts at 0 at each open; saturates at 2^64 - 1.
  std::uint64_t next_cache_order_ = 0;
  // Pieces unpublished state needs, all resident: outbox and prepared after
  // images, rebase and staged pieces, and the pages the WAL view serves that
  // the image no longer names.
  std::set<Digest> protected_piece_digests_;

  // --- Names under "vfs/" the store holds.
  std::set<LocalName> auxiliary_names_;

  // =========================================================================
  // Quarantine and tombstones
  //
  // A replayed transaction that cannot succeed leaves the replay queue for
  // good: a record under "branch/quarantine/" keeps what was lost and why (a
  // diagnostic the host lists and clears, at most
  // `quarantine_diagnostic_limit_` of them, oldest dropped first), and a
  // tombstone under "branch/quarantine-tombstone/" keeps its transaction id
  // reserved until the remote revision it was set aside against leaves the
  // retained history. Each change is one group; memory follows only once
  // the store applied it.
  // =========================================================================
 public:
  // In sequence order.
  Result<std::vector<QuarantineRecord>> quarantines() const;
  // Sets the head of the replay queue aside, returning its new record, in
  // one group "replay-quarantine:" + SHA-256 hex of the rebase identifier,
  // NUL and the head's sequence: the record (unless the limit is 0), its
  // tombstone, the queue record's delete, the deletes of records beyond the
  // limit and, for the last queued item, of the rebase state. Refusals:
  // contract_violation "no replay transaction can be quarantined" without a
  // replaying rebase or with an empty queue; integrity_error "replay
  // transaction ID is invalid"; identity_collision for a transaction that
  // already has a tombstone; contract_violation "quarantined replay already
  // produced a commit" when the outbox holds the head's transaction (its
  // replay is to be completed instead), or with the record codec's text;
  // internal_failure "quarantine sequence overflowed" (no sequence is
  // written at the wire limit); integrity_error "quarantine receipt left
  // replay queue unchanged".
  Result<QuarantineRecord> quarantine_replay(std::string error_name, std::string error_message,
                                             std::optional<std::int32_t> error_code);
  // Deletes every record (tombstones stay); how many. Nothing is written
  // when there are none. integrity_error "quarantine discard receipt has no
  // visible state".
  Result<std::uint64_t> clear_quarantines();
  // Deletes the tombstones whose horizon revision is not among
  // `retained_revisions` (with an empty set, all of them); how many.
  // Nothing is written when none qualifies. integrity_error "quarantine
  // retirement receipt has no visible state".
  Result<std::uint64_t> retire_quarantine_tombstones(
      const std::set<Digest>& retained_revisions) override;

  // Reads that run through branch access before and after every statement,
  // answered without copying the outbox.
  // The number of outbox commits.
  Result<std::uint64_t> pending_commit_count() const;
  // Whether an outbox commit carries `transaction_id`.
  Result<bool> has_pending_transaction(const TransactionId& transaction_id) const;

 private:
  // Tests read memory-only state and set up states no open would accept.
  friend struct LocalBranchTestPeer;

  // Deletes the given records in one maintenance group; how many were
  // given. Tombstones are not touched.
  Result<std::uint64_t> discard_quarantine_diagnostics(std::vector<QuarantineRecord> records);
  // Discards the oldest records beyond the limit; how many.
  Result<std::uint64_t> trim_quarantine_diagnostics();

  // Open: the records, then the tombstones (planning the migration of a
  // branch that predates them).
  Result<void> load_quarantine_state(OpenWrites& writes);
  // integrity_error with the name or record codec's text, "quarantine record
  // name disagrees with its contents", "quarantine repeats a sequence",
  // "{record}: sequence {} is at its limit".
  Result<void> load_quarantines();
  // integrity_error with the codec's text, "quarantine tombstone name
  // disagrees with its contents", "quarantine tombstone marker is invalid",
  // "quarantine history has no remote base", "quarantine transaction ID is
  // invalid", "{record}: sequence {} is at its limit".
  Result<void> load_quarantine_tombstones(OpenWrites& writes);
  // The one-time tombstone migration of a branch without the marker: adds
  // a tombstone against the base for every record that has none.
  Result<void> plan_tombstone_migration(
      std::map<std::string, QuarantineTombstone, std::less<>>& tombstones) const;
  // Writes every tombstone and the marker in one maintenance group;
  // integrity_error "quarantine tombstone migration has no visible state".
  Result<void> write_tombstone_migration();
};

}  // namespace tessoradb::runtime
