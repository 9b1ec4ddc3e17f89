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
#include "runtime/branch/local_branch/branch_open_options.hpp"
#include "runtime/branch/local_branch/branch_status.hpp"
#include "runtime/branch/local_branch/wal_view.hpp"
#include "runtime/branch/manifest.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/storage/local_storage.hpp"
#include "runtime/sync/rebase/quarantine_record.hpp"
#include "runtime/sync/rebase/rebase_state.hpp"
#include "runtime/sync/rebase/replay_item.hpp"

namespace tessoradb::runtime {

class LocalBranch {
 public:
  using EncryptionKey = std::array<std::uint8_t, 32>;

  // --- Coming into being and ending

  // The only way a branch comes into being. Opens the branch kept in the
  // store, or creates it (one group, "branch-init-v1") when the store holds
  // no branch record at all. Takes the store in every case; on failure the
  // store has been closed.
  //
  // Refusals, first one wins: budget_refused "budget {} is below minimum {}";
  // identity_refused "durable identity mismatch for {}: expected {}, found
  // {}" (client_id, encryption_key_id, engine_profile; an absent key identity
  // reads "none"); integrity_error "branch state exists without durable
  // identity", "branch initialization receipt has no visible state", "branch
  // metadata is incomplete", the record codecs' texts, "outbox record name
  // disagrees with its contents", "outbox repeats a transaction ID", "outbox
  // commit sequence contains a gap", "outbox sequence disagrees with the
  // durable clock", "local piece bytes disagree with name: {}", "unpublished
  // commit piece is missing: {}"; budget_refused "unpublished pieces require
  // {} bytes, above budget {}", "resident pieces cannot fit the local
  // budget"; the store's own failures; those of the quarantine loaders
  // below. Records of publication, prepared commits or rebase, which this
  // build cannot load yet, refuse the open with storage_unsupported "branch
  // record is not supported by this build: {}" (the first such name).
  static Result<std::unique_ptr<LocalBranch>> open(std::unique_ptr<LocalStorage> storage,
                                                   BranchOpenOptions options);

  // Dropping a branch that was not closed closes its store and ignores the
  // result.
  ~LocalBranch();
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
  // Brings the resident pieces within the budget at open.
  Result<void> evict_open_overflow();
  // Resident count plus the incoming pieces not resident, as bytes; the
  // planning overflow failures.
  Result<std::uint64_t> prospective_resident_bytes(const std::set<Digest>& incoming) const;
  // Adopts a base and its image after the group that wrote it applied.
  void adopt_base(const Digest& revision, std::vector<Digest> piece_digests);

  // --- Open, step by step

  Result<void> load_auxiliary_names();
  Result<void> check_or_create_identity();
  Result<void> create_identity();
  Result<void> load_base_and_clock();
  Result<void> load_outbox();
  Result<void> rebuild_manifest();
  Result<void> load_pieces();
  // Recomputes the protected pieces; each must be resident.
  Result<void> check_protected_pieces_resident();
  // The protected pieces must fit the budget.
  Result<void> check_protected_budget();
  // Loaders of the publication, prepared-commit and rebase records. Until
  // those features are in this build they accept a store without such
  // records and refuse one that holds any, so that nothing they protect is
  // evicted or overwritten.
  Result<void> load_frozen();
  Result<void> load_prepared();
  Result<void> load_rebase();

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
  // already has a tombstone; contract_violation with the record codec's
  // text; internal_failure "quarantine sequence overflowed"; integrity_error
  // "quarantine receipt left replay queue unchanged".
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
  Result<std::uint64_t> retire_quarantine_tombstones(const std::set<Digest>& retained_revisions);

  // Reads that run through branch access before and after every statement,
  // answered without copying the outbox.
  // The number of outbox commits.
  Result<std::uint64_t> pending_commit_count() const;
  // Whether an outbox commit carries `transaction_id`.
  Result<bool> has_pending_transaction(const TransactionId& transaction_id) const;

 private:
  // Tests stand in for the rebase records a later open would load.
  friend struct LocalBranchTestPeer;

  // Deletes the given records in one maintenance group; how many were
  // given. Tombstones are not touched.
  Result<std::uint64_t> discard_quarantine_diagnostics(std::vector<QuarantineRecord> records);
  // Discards the oldest records beyond the limit; how many.
  Result<std::uint64_t> trim_quarantine_diagnostics();

  // Open: the records, then the tombstones (migrating a branch that
  // predates them, once), then the trim to the limit.
  Result<void> load_quarantine_state();
  // integrity_error with the name or record codec's text, "quarantine record
  // name disagrees with its contents", "quarantine repeats a sequence".
  Result<void> load_quarantines();
  // integrity_error with the codec's text, "quarantine tombstone name
  // disagrees with its contents", "quarantine tombstone marker is invalid",
  // "quarantine history has no remote base", "quarantine transaction ID is
  // invalid", "quarantine tombstone migration has no visible state",
  // "quarantine sequence overflowed".
  Result<void> load_quarantine_tombstones();
  // The one-time tombstone migration of a branch without the marker.
  Result<void> migrate_quarantine_tombstones(
      std::map<std::string, QuarantineTombstone, std::less<>>& tombstones);
};

}  // namespace tessoradb::runtime
