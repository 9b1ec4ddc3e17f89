// `RollbackCapture`: the transaction capture of the "rollback-v1" profile,
// one per SQLite connection, used only on that connection's owner thread.
// SQLite's traffic on the main database file and on its rollback journal
// reaches it through the rollback VFS. The journal lives only in memory; the
// main file is the branch's current image plus the pages the open
// transaction wrote. SQLite's journal commit maps onto the branch's two-phase
// commit:
//   main-file sync inside an approved commit  ->  `prepare_commit`
//   journal invalidated (deleted, truncated to 0 bytes, or its 28-byte
//   header zeroed at offset 0)                ->  `promote_prepared`: the
//                                                 commit is durable
//   any other end of the bracket              ->  `abort_prepared`
// "Approved": no rollback observed, not rollback-only, and the commit
// observer (when one is attached) set by the commit hook.
//
// Ending a bracket (`end`), first matching row wins; every row re-reads the
// main-file size from the branch and clears the bracket, and drops the armed
// identifier:
//   rolled back, signalled: contract_violation (the branch keeps the
//     commit).
//   rolled back: aborts a prepared commit; success.
//   committed, no identity or signalled: success.
//   committed otherwise: aborts a prepared commit; contract_violation (a
//     commit the journal never invalidated).
// A failing abort or re-read is returned instead (the earliest first); a
// failed re-read leaves the bracket open.
//
// Refusals of the file operations, in order, before any change: an
// exact-revision capture refuses main writes and truncations and every
// journal change with `capture::exact_revision_write`; a closed capture
// refuses everything with storage_unavailable (`main_read` and
// `main_file_size` refuse only that); without a bracket,
// `capture::traffic_outside_transaction`. Main-file writes are whole,
// aligned 65,536-byte pages only.
//
// Outside a bracket, and inside one until the transaction first changes the
// main file, sizes and unchanged pages come from the branch on every call
// (a database-owner round trip for a shared branch).
#pragma once

#include <atomic>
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
#include "runtime/domain/bytes.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/local_commit.hpp"

namespace tessoradb::runtime {

struct RollbackCaptureStatus {
  // The dirty generation at the last main-file sync of the transaction.
  std::optional<std::uint64_t> main_synced_generation;
  std::optional<std::string> transaction_id;
  std::uint64_t recorded_statements = 0;
  // The main file as this connection sees it, in pages.
  std::uint64_t main_file_pages = 0;
  std::uint64_t dirty_generation = 0;
  std::uint64_t journal_length = 0;
  bool active = false;
  bool signalled = false;
  bool rollback_only = false;
  bool prepared = false;
  // Monotonic over the capture's life: commits promoted into the outbox.
  std::uint64_t captured_commits = 0;

  bool operator==(const RollbackCaptureStatus&) const = default;
};

class RollbackCapture final : public BracketedCapture, public SparseHooks<RollbackCapture> {
 public:
  // --- Coming into being and ending

  // A capture owning `branch`; closing it closes the branch. Refuses a
  // closed branch (storage_unavailable). Drops a
  // leftover "vfs/rollback-journal" auxiliary. Any failure drops the branch.
  static Result<std::unique_ptr<RollbackCapture>> open(std::unique_ptr<LocalBranch> branch);
  // A capture over the branch `access` reaches (normally the session's
  // database owner). As above; a failure releases the access.
  static Result<std::unique_ptr<RollbackCapture>> with_shared_branch(BranchAccess access);

  // Closes, discarding the result.
  ~RollbackCapture() override;
  RollbackCapture(const RollbackCapture&) = delete;
  RollbackCapture& operator=(const RollbackCapture&) = delete;

  // Aborts a prepared commit that was not signalled, clears the bracket,
  // drops the armed identifier and closes an owned branch: the abort's
  // failure first, else the branch's. Later calls succeed at once.
  Result<void> close();

  // Never fails, also when closed.
  RollbackCaptureStatus status() const;
  // `status().captured_commits` alone, for the checks made around every
  // statement.
  std::uint64_t captured_commits() const noexcept { return captured_commits_; }
  // The branch's outbox, and its prepared commit.
  Result<std::vector<LocalCommit>> pending_commits();
  Result<std::optional<LocalCommit>> prepared_commit();
  // The page of the branch's current image.
  Result<Bytes> read_committed_piece(std::uint64_t index);
  // Set by the connection owner right after construction for a connection
  // of an exact-revision session: every write path refuses from then on.
  void set_exact_revision(bool exact_revision) noexcept { exact_revision_ = exact_revision; }
  bool exact_revision() const noexcept { return exact_revision_; }
  // Sparse reads and prefetch: see SparseHooks.

  // --- TransactionCapture

  // Also the branch's failure to report its page count (no bracket opens).
  Result<void> begin() override;
  Result<void> record(Statement statement) override;
  void set_commit_observer(const std::shared_ptr<std::atomic<bool>>& flag) override;
  Result<void> unrecord_last(const Statement& statement) override;
  Result<void> end(bool committed) override;

  // --- The main database file (offsets and sizes in bytes)

  // Exactly `length` bytes; bytes past the file's end read as zeros.
  // contract_violation when the size or the offset overflows
  // (`capture::main_size_overflowed`), `capture::main_write_not_one_page`
  // for a page source of the wrong length; the branch's read failures.
  Result<Bytes> main_read(std::uint64_t offset, std::uint64_t length);
  // One whole page at a page boundary (`capture::main_write_unaligned`,
  // `capture::main_write_not_one_page`), refused once the durable commit
  // signal was given (contract_violation) and when the dirty generation
  // would overflow (internal_failure). Writing past the end fills the gap
  // with zero pages.
  Result<void> main_write(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // To a page boundary (`capture::main_truncate_unaligned`); a change of
  // size after the durable commit signal is a contract_violation (an
  // unchanged size always succeeds). Shrinking syncs as `main_sync` does.
  Result<void> main_truncate(std::uint64_t size);
  // Prepares the local commit when the commit is approved. contract_violation
  // when the database header's size exceeds the written main file, and
  // `capture::no_recorded_statement`; the recipe's and the branch's
  // refusals.
  Result<void> main_sync();
  Result<std::uint64_t> main_file_size() const;

  // --- The rollback journal (memory only)

  Result<Bytes> journal_read(std::uint64_t offset, std::uint64_t length) const;
  // Also contract_violation for a write past the journal's largest size.
  // A zeroed 28-byte
  // header written at offset 0 is the commit signal: the promotion's
  // failures (the written bytes stay).
  Result<void> journal_write(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Truncating to 0 is the commit signal.
  Result<void> journal_truncate(std::uint64_t size);
  // Only the refusals: the journal is never stored.
  Result<void> journal_sync() const;
  // The commit signal; otherwise empties the journal.
  Result<void> journal_delete();
  Result<std::uint64_t> journal_file_size() const;
  // Never fails, also when closed.
  std::uint64_t journal_length() const noexcept { return journal_.size(); }

 private:
  friend class SparseHooks<RollbackCapture>;

  RollbackCapture(BranchAccess access, std::uint64_t page_count);
  static Result<std::unique_ptr<RollbackCapture>> attach(BranchAccess access);

  Result<void> require_open() const override;
  Result<void> require_bracket() const override;
  Result<void> require_writable() const;

  // The commit may go ahead: not rollback-only, no rollback observed, and the
  // commit observer absent or set.
  bool approved() const noexcept;
  // The journal event that would promote: not signalled, an identity, and
  // approved.
  bool signal_conditions() const noexcept;
  // The transaction's size while it has an identity, the branch's otherwise.
  Result<std::uint64_t> effective_page_count() const;
  Result<std::uint64_t> branch_page_count() const;
  // Page `index` of the main file as this connection sees it.
  Result<Bytes> page(std::uint64_t index);
  // The transaction's identity and starting size before its first change.
  Result<void> promote_write();
  Result<std::uint64_t> next_dirty_generation() const;
  // Promotes the prepared commit into the outbox.
  Result<void> commit_signal();
  Result<void> abort_prepared();
  // Drops the transaction: the bracket, changed pages, journal and
  // generations. The commit observer's flag is reset first.
  void clear_transaction() noexcept;

  BranchAccess access_;
  SqliteRandomTransactionIds identifier_source_;
  bool exact_revision_ = false;
  bool closed_ = false;

  // Invariant: every page is 65,536 bytes at an index below `page_count_`.
  std::map<std::uint64_t, Bytes> changed_pages_;
  std::uint64_t page_count_ = 0;
  std::uint64_t dirty_generation_ = 0;
  std::optional<std::uint64_t> main_synced_generation_;
  std::uint64_t revision_at_prepare_ = 0;
  // Invariant: prepared implies a transaction identity.
  bool prepared_ = false;
  Bytes journal_;

  std::uint64_t captured_commits_ = 0;
};

}  // namespace tessoradb::runtime
