// `WalCapture`: the transaction capture of the "wal-exclusive-v1" profile,
// one per SQLite connection, used only on that connection's owner thread.
// SQLite's traffic on the main database file and on its write-ahead log
// reaches it through the WAL VFS. The log lives in memory, in the
// `WalDatabase` the session's connections share (a large transaction's in
// an unnamed file there, see `WalLogFile`); the sync that ends a
// transaction with a commit frame turns that transaction into exactly one
// durable local commit of the branch before it succeeds; and the main file
// is a view of piece digests whose bytes the branch serves.
//
// Brackets. A transaction bracket (`begin`) may append log frames; a
// checkpoint bracket (`begin_checkpoint`) may write, truncate and sync the
// main file, with only page versions and sizes that captured commits
// produced. The first log mutation of a bracket takes the session's
// mutation ownership (waiting, without limit, while another connection's
// bracket holds it), the transaction's identity and an undo record of the
// log bytes and captured position it changes; finishing the bracket gives
// ownership up.
//
// Ending a transaction bracket (`end`), first matching row wins:
//   committed, rollback-only or a rollback observed:
//     not signalled: undo, finish; `capture::rollback_only_commit`.
//     signalled: finish, keeping the durable commit; the shared database is
//       marked diverged; `capture::durable_commit_unpublished`.
//   committed, log written but not signalled: undo, finish;
//     contract_violation (a commit without a valid WAL sync).
//   committed otherwise: finish.
//   rolled back, signalled: finish, mark diverged; contract_violation.
//   rolled back, not signalled: undo, finish.
// While the database is diverged every new transaction bracket on it is
// refused with that storage_unavailable error (checkpoint brackets still
// open, so connections can close) until the last capture detaches.
// Ending a checkpoint bracket: committed and not refused resets the view to
// the branch's image when the log is empty and reports the view to the
// branch, then finishes (a failure of either leaves the bracket open);
// committed but refused undoes, finishes and fails with contract_violation;
// rolled back undoes, finishes, then resets and reports the view. A failing cleanup step's error replaces
// the row's result, the earliest first.
//
// The bracket, log and main-file operations refuse a closed capture with
// storage_unavailable (`active`, `transaction_signaled`, `status`,
// `wal_exists` and the observer and guard setters still answer; the branch reads `pending_commits` and
// `read_committed_piece` answer as the branch does); write paths first refuse
// an exact-revision capture with `capture::exact_revision_write`. Guards:
// `capture::traffic_outside_transaction` without a bracket; contract_violation
// for log appends and statements in a checkpoint bracket, and for main-file
// changes in a transaction bracket.
//
// Locks: the mutation mutex before the state lock; no `WalDatabase` lock is
// held across a branch call except by the view reset at a checkpoint's end.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/branch/branch_access.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/capture/capture_bracket.hpp"
#include "runtime/capture/sparse_access.hpp"
#include "runtime/capture/sparse_remote_slot.hpp"
#include "runtime/capture/transaction_capture.hpp"
#include "runtime/capture/transaction_ids.hpp"
#include "runtime/capture/wal_database.hpp"
#include "runtime/capture/wal_format.hpp"
#include "runtime/capture/wal_scan.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/local_commit.hpp"

namespace tessoradb::runtime {

enum class WalBracketKind : std::uint8_t {
  // An ordinary SQL transaction.
  Transaction = 1,
  // A checkpoint copying committed pages into the main file.
  Checkpoint = 2,
};

struct WalCaptureStatus {
  // The captured position's frame count; none without one.
  std::optional<std::uint64_t> committed_frame_count;
  std::optional<std::string> transaction_id;
  std::uint64_t recorded_statements = 0;
  std::uint64_t wal_length = 0;
  std::uint64_t scanned_end = 0;
  std::uint64_t last_padding_frames = 0;
  // Bytes the undo record saved.
  std::uint64_t undo_bytes = 0;
  bool bracket_active = false;
  bool checkpoint_bracket = false;
  bool signalled = false;
  bool rollback_only = false;
  // Monotonic over the capture's life: checkpoint page writes that passed
  // the committed-page check, and commits captured.
  std::uint64_t verified_pages = 0;
  std::uint64_t captured_commits = 0;

  bool operator==(const WalCaptureStatus&) const = default;
};

class WalCapture final : public BracketedCapture, public SparseHooks<WalCapture> {
 public:
  // --- Coming into being and ending

  // A capture over a branch reached through `access` (normally the
  // session's database owner) and the session's shared `database`: checks
  // the branch's profile (contract_violation for another), drops the legacy "vfs/wal" and
  // "vfs/wal-cursor" records, attaches with the branch's image and reports
  // the view to the branch. The access's and the attach's failures.
  static Result<std::unique_ptr<WalCapture>> with_shared_branch(
      BranchAccess access, WalValidation validation, std::shared_ptr<WalDatabase> database);
  // A standalone capture that owns `branch` and a private database; closing
  // it closes the branch. As above, storage_unavailable for a closed
  // branch.
  static Result<std::unique_ptr<WalCapture>> open(std::unique_ptr<LocalBranch> branch,
                                                  WalValidation validation);

  // Closes, discarding the result.
  ~WalCapture() override;
  WalCapture(const WalCapture&) = delete;
  WalCapture& operator=(const WalCapture&) = delete;

  // Undoes an open bracket that is not signalled, gives up mutation
  // ownership and detaches; the last capture to detach empties the shared
  // state and clears the branch's view. A failure to clear it leaves the
  // capture open and attached (a later close tries again); otherwise closes
  // an owned branch and answers the first failure of the undo, the release
  // and the branch close. Later calls succeed at once.
  Result<void> close();

  // Never fails, also when closed.
  WalCaptureStatus status() const;
  // `status().captured_commits` alone, for the checks made around every
  // statement: no lock, and no walk of the open transaction's undo.
  std::uint64_t captured_commits() const noexcept { return captured_commits_; }
  // While on, a commit answers SQLite once its record is written, and its
  // flush is left to whoever takes `take_flush_ticket()`: the connection's
  // caller, once it let go of the owner, SQLite's write slot and its
  // admission. Off, a commit answers once durable. On the connection's
  // owner thread.
  void defer_flushes(bool on) noexcept { defer_flushes_ = on; }
  // The ticket of the newest commit made while flushes were deferred, left
  // durable-at-once (empty) here.
  FlushTicket take_flush_ticket() noexcept { return std::exchange(flush_ticket_, FlushTicket()); }
  // The commits of the shared database this capture did not make (see
  // foreign_commits.hpp); on the connection's owner thread.
  std::uint64_t foreign_commits() const noexcept {
    return database_->commits() - captured_commits_;
  }
  // `status().wal_length` alone, for the checkpoint checks around every
  // statement.
  std::uint64_t wal_length() const;
  // The branch's outbox.
  Result<std::vector<LocalCommit>> pending_commits();
  // Set by the connection owner right after construction for a connection
  // of an exact-revision session: every write path refuses from then on.
  void set_exact_revision(bool exact_revision) noexcept { exact_revision_ = exact_revision; }
  bool exact_revision() const noexcept { return exact_revision_; }
  std::uint64_t connection_identity() const noexcept { return identity_; }
  const std::shared_ptr<WalDatabase>& database() const noexcept { return database_; }

  // --- TransactionCapture

  // Also internal_failure when an idle capture still holds mutation
  // ownership; the diverged refusal.
  Result<void> begin() override { return begin_kind(WalBracketKind::Transaction); }
  Result<void> record(Statement statement) override;
  Result<void> unrecord_last(const Statement& statement) override;
  Result<void> end(bool committed) override;

  // --- Brackets

  // Opens a bracket of `kind`: the refusals of `begin`; a transaction
  // bracket also the diverged refusal.
  Result<void> begin_kind(WalBracketKind kind);
  // read_only_revision for an exact-revision capture, then `begin_kind`.
  Result<void> begin_checkpoint();

  // --- The write-ahead log (transaction brackets append; both kinds may
  // --- truncate and delete)

  // Writes at `offset`, growing the log with zeros as needed.
  // contract_violation when the end overflows; the captured position's
  // overflow refusal.
  Result<void> wal_write(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Exactly `length` bytes; those past the log's end read as zeros. Needs no
  // bracket.
  Result<Bytes> wal_read(std::uint64_t offset, std::uint64_t length);
  // Sets the log's length, growing with zeros.
  Result<void> wal_truncate(std::uint64_t size);
  // Empties the log.
  Result<void> wal_delete();
  // Whether the log is non-empty; never fails.
  bool wal_exists() const;
  Result<std::uint64_t> wal_file_size() const;
  // The commit point. Succeeds without capturing in a checkpoint bracket,
  // once signalled, and when the bracket has not touched the log. Otherwise
  // finds the one transaction the bracket committed (the scan's refusals)
  // and appends it to the branch as one durable local commit (the branch's
  // refusals, leaving everything unchanged) before succeeding; then the
  // bracket is signalled. `capture::rollback_only_commit` when the bracket
  // may not commit (rollback-only or a rollback observed) but wrote past the
  // header, so that SQLite abandons the commit before publishing it;
  // contract_violation for a mutation without a transaction identity,
  // `capture::no_recorded_statement`, frames past the header without a
  // qualifying commit (a header-only sync succeeds), and
  // `capture::replay_prefix_cannot_publish`; the recipe's refusals.
  Result<void> wal_sync();

  // --- The main database file

  // Exactly `length` bytes of the view: pages without a digest and bytes
  // past the file's end read as zeros. Needs no bracket. contract_violation
  // when the size or the offset overflows (`capture::main_size_overflowed`),
  // `capture::main_write_not_one_page` for a served piece of the wrong
  // length; `capture::no_main_manifest`; the
  // branch's read failures (remote_read_required for a piece held neither
  // locally nor through a sparse binding).
  Result<Bytes> main_read(std::uint64_t offset, std::uint64_t length);
  // A checkpoint's write of one whole page at a page boundary
  // (`capture::main_write_unaligned`, `capture::main_write_not_one_page`)
  // whose bytes are a committed WAL page version (contract_violation
  // otherwise). Moves the view, never the branch; a refusal changes nothing.
  Result<void> main_write(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // To a page boundary (`capture::main_truncate_unaligned`) and only to the
  // committed main-file size (contract_violation otherwise).
  Result<void> main_truncate(std::uint64_t size);
  // Only the guard: durability came with each captured commit.
  Result<void> main_sync();
  Result<std::uint64_t> main_file_size() const;
  // The page of the branch's current image.
  Result<Bytes> read_committed_piece(std::uint64_t index);
  // Sparse reads and prefetch: see SparseHooks.

 private:
  friend class SparseHooks<WalCapture>;

  // What a rollback of the bracket restores.
  struct WalUndo {
    std::optional<WalBookmark> bookmark;
    std::optional<std::uint64_t> last_padding;
    std::uint64_t scanned_end = 0;
    std::uint64_t wal_length = 0;
    // The bytes that stood at each offset before the bracket first changed
    // them; disjoint, within `wal_length`.
    std::map<std::uint64_t, Bytes> spans;
    // The whole log as it stood, when the bracket's first change cut it to
    // nothing (a checkpoint's truncation): moved here rather than copied,
    // and then no span is taken.
    std::optional<platform::GrowableBuffer> whole;
  };

  WalCapture(BranchAccess access, std::shared_ptr<WalDatabase> database, std::uint64_t identity,
             WalValidation validation);
  static Result<std::unique_ptr<WalCapture>> attach(BranchAccess access, WalValidation validation,
                                                    std::shared_ptr<WalDatabase> database);

  Result<void> require_open() const override;
  Result<void> require_bracket() const override;
  Result<void> require_transaction() const;
  // `require_transaction` past its bracket check.
  Result<void> require_transaction_kind() const;
  Result<void> record_in_bracket(Statement statement) override;
  Result<void> require_recordable() const override { return require_transaction_kind(); }
  Result<void> require_checkpoint() const;
  Result<void> require_writable() const;

  void clear_bracket() noexcept;
  // Clears the bracket, drops the armed identifier, keeps an emptied log's
  // memory for the next generation, gives back what the log maps past
  // `WalDatabaseState::kRetainedLogBytes` and gives up mutation ownership
  // (that release's result).
  Result<void> finish_bracket();
  // Restores the log and the captured position the undo saved; nothing
  // without undo. internal_failure when the undo's span overflows or runs
  // past the original file.
  Result<void> restore_undo();
  // `restore_undo` then `finish_bracket`: the first failure.
  Result<void> undo_and_finish();
  // Under the state's write lock: the undo record, taken on first use.
  WalUndo& undo_for(const WalDatabaseState& state);
  // Under the write lock, before [from, to) of the log changes: takes the
  // undo record if needed and saves the bytes there that it does not hold
  // yet, so each byte keeps its value from before the bracket.
  void capture_original(const WalDatabaseState& state, std::uint64_t from, std::uint64_t to);
  // Under the write lock, before the log is cut to nothing: when the bracket
  // has changed nothing yet, the undo record takes the log's buffer whole
  // and the log goes on in the memory the last such record gave back.
  void move_original(WalDatabaseState& state);
  // Once the bracket stands: a buffer the undo record took goes back to the
  // log, emptied, so the next generation writes into memory already mapped
  // instead of having the kernel zero fresh pages for it.
  void recycle_undo(WalDatabaseState& state) noexcept;
  void acquire_mutation();
  Result<void> release_mutation();
  // A transaction bracket's identity on its first log mutation.
  Result<void> allocate_transaction_id();
  // Under the write lock, before the log changes from byte `from` on (a
  // write there, or a truncation to it): a captured position inside the
  // changed bytes is dropped, padding frames after it are cut off.
  static Result<void> note_change_from(WalDatabaseState& state, std::uint64_t from);
  // Under the write lock, before the log shrinks to `size`.
  static Result<void> note_truncate_invalidation(WalDatabaseState& state, std::uint64_t size);
  // Shrinks or grows the log to `size` (truncate and delete).
  Result<void> resize_wal(std::uint64_t size);
  void mark_diverged();
  Result<void> end_checkpoint(bool committed);

  // Tells the branch which pieces the view serves.
  Result<void> push_wal_view();
  // Gives up the capture's place in the shared database.
  Result<void> detach();
  // The view's page `index` (holding `digest`, if any) from the branch.
  Result<Bytes> read_view_page(std::uint64_t index, const std::optional<Digest>& digest);
  Result<void> update_main_file(std::uint64_t index, const Digest& digest);
  // When the log is empty, the view becomes the branch's image and the
  // committed versions are forgotten; holds the write lock throughout.
  Result<void> reset_main_file_if_wal_empty();

  BranchAccess access_;
  std::shared_ptr<WalDatabase> database_;
  std::uint64_t identity_;
  SqliteRandomTransactionIds identifier_source_;
  bool strict_;
  bool exact_revision_ = false;
  bool attached_ = true;
  bool closed_ = false;
  bool mutation_owned_ = false;

  WalBracketKind kind_ = WalBracketKind::Transaction;
  // A log write, truncation or deletion happened in the bracket.
  bool wal_written_ = false;
  // Bytes the bracket wrote to the log, rewrites counted again.
  std::uint64_t transaction_log_bytes_ = 0;
  WalWrittenRanges written_;
  std::optional<WalUndo> undo_;


  // Where the last whole page read from the log stood: a checkpoint's
  // write of those bytes to the main file is checked against them.
  std::uint64_t last_page_read_ = 0;

  std::uint64_t verified_pages_ = 0;
  std::uint64_t captured_commits_ = 0;
  bool defer_flushes_ = false;
  FlushTicket flush_ticket_;
};

}  // namespace tessoradb::runtime
