// Construction, closing, status and the bracket operations.
#include <utility>

#include "runtime/branch/branch_access_operations.hpp"
#include "runtime/capture/capture_errors.hpp"
#include "runtime/capture/rollback_capture/rollback_capture.hpp"

namespace tessoradb::runtime {

RollbackCapture::RollbackCapture(BranchAccess access, std::uint64_t page_count)
    : access_(std::move(access)), page_count_(page_count) {}

// A destructor cannot report the result, so a caller that needs to know of a failed abort or close
// calls close() first. The second call then returns at once.
RollbackCapture::~RollbackCapture() {
  (void)close();
}

Result<std::unique_ptr<RollbackCapture>> RollbackCapture::open(
    std::unique_ptr<LocalBranch> branch) {
  return attach(BranchAccess::owned(std::move(branch)));
}

Result<std::unique_ptr<RollbackCapture>> RollbackCapture::with_shared_branch(BranchAccess access) {
  return attach(std::move(access));
}

Result<std::unique_ptr<RollbackCapture>> RollbackCapture::attach(BranchAccess access) {
  // The capture starts with the branch's present page count. If this read or the discard below
  // fails, no capture is made.
  auto count = access.read([](const LocalBranch& branch) { return branch.current_piece_count(); });
  if (!count) return std::unexpected(std::move(count.error()));
  // An earlier design kept the journal in the branch; it means nothing now.
  auto dropped = access.call(
      [](LocalBranch& branch) { return branch_access::discard_rollback_journal(branch); });
  if (!dropped) return std::unexpected(std::move(dropped.error()));
  return std::unique_ptr<RollbackCapture>(new RollbackCapture(std::move(access), *count));
}

// The prepared commit is aborted first, because that needs both the transaction's identity, which
// clear_transaction() drops, and a branch that is still open. A signalled commit is already
// promoted and is left alone. `closed_` is set even when a step failed, so a later call reports
// success and retries nothing. An abort failure is reported ahead of a close failure.
Result<void> RollbackCapture::close() {
  if (closed_) return {};
  Result<void> aborted;
  if (bracket_.active && prepared_ && !bracket_.signalled) aborted = abort_prepared();
  clear_transaction();
  bracket_.armed_transaction_id.reset();
  Result<void> branch_closed = access_.close();
  closed_ = true;
  if (!aborted) return aborted;
  return branch_closed;
}

RollbackCaptureStatus RollbackCapture::status() const {
  RollbackCaptureStatus status;
  status.main_synced_generation = main_synced_generation_;
  if (bracket_.transaction_id) status.transaction_id = bracket_.transaction_id->str();
  status.recorded_statements = bracket_.places();
  status.main_file_pages = page_count_;
  status.dirty_generation = dirty_generation_;
  status.journal_length = journal_.size();
  status.active = bracket_.active;
  status.signalled = bracket_.signalled;
  status.rollback_only = bracket_.rollback_only;
  status.prepared = prepared_;
  status.captured_commits = captured_commits_;
  return status;
}

Result<std::vector<LocalCommit>> RollbackCapture::pending_commits() {
  return access_.read([](const LocalBranch& branch) { return branch.pending_commits(); });
}

Result<std::optional<LocalCommit>> RollbackCapture::prepared_commit() {
  return access_.read([](const LocalBranch& branch) { return branch.prepared_commit(); });
}

// Asks the branch directly, so the running transaction's changed pages do not show here; page() is
// the read that puts them first.
Result<Bytes> RollbackCapture::read_committed_piece(std::uint64_t index) {
  return access_.call([index](LocalBranch& branch) { return branch.read_piece(index); });
}

Result<void> RollbackCapture::require_open() const {
  if (closed_) return fail(ErrorKind::StorageUnavailable, "rollback capture is closed");
  return {};
}

Result<void> RollbackCapture::require_bracket() const {
  // Checked first, so a closed capture reports that it is closed and not that the traffic lies
  // outside a transaction.
  if (auto open = require_open(); !open) return open;
  if (!bracket_.active) {
    return std::unexpected(capture::traffic_outside_transaction());
  }
  return {};
}

// The writing methods ask this before require_bracket(), so a write to an exact revision gets its
// own error even when no bracket is active.
Result<void> RollbackCapture::require_writable() const {
  if (exact_revision_) {
    return std::unexpected(capture::exact_revision_write());
  }
  return {};
}

// A rollback, either marked here or observed, overrules the commit flag. Without a flag the
// transaction counts as approved; with one, the flag must be true at the moment of the call.
bool RollbackCapture::approved() const noexcept {
  if (bracket_.rollback_only || bracket_.rollback_observed()) return false;
  const auto& commit = bracket_.outcomes.commit_observer();
  return !commit || commit->load();
}

// The identity is assigned by the first main-file change, so invalidating the journal of a
// transaction that changed no page does not signal a commit.
bool RollbackCapture::signal_conditions() const noexcept {
  return !bracket_.signalled && bracket_.transaction_id.has_value() && approved();
}

void RollbackCapture::clear_transaction() noexcept {
  // An approved commit must not stay approved for the next transaction.
  if (const auto& commit = bracket_.outcomes.commit_observer()) (void)commit->exchange(false);
  bracket_.clear();
  changed_pages_.clear();
  Bytes().swap(journal_);
  dirty_generation_ = 0;
  // Empty and not 0: the dirty generation restarts at 0, and an equal value here would pass for a
  // completed sync.
  main_synced_generation_.reset();
  revision_at_prepare_ = 0;
  prepared_ = false;
}

Result<void> RollbackCapture::begin() {
  if (auto open = require_open(); !open) return open;
  if (bracket_.active) {
    return std::unexpected(capture::bracket_already_active());
  }
  // Read before anything is cleared, so a failure leaves the capture's state as it was and the
  // bracket inactive.
  auto count = branch_page_count();
  if (!count) return std::unexpected(std::move(count.error()));
  clear_transaction();
  page_count_ = *count;
  bracket_.active = true;
  return {};
}

Result<void> RollbackCapture::record(Statement statement) {
  if (auto open = require_bracket(); !open) return open;
  // The recorded statements are what main_sync() builds the commit's recipe from; a transaction
  // that changed pages but recorded none is refused there.
  bracket_.make_room_for_statement();
  bracket_.statements.push_back(std::move(statement));
  return {};
}

// The flag is shared with whoever sets it: approved() reads its current value, and
// clear_transaction() sets it back to false.
void RollbackCapture::set_commit_observer(const std::shared_ptr<std::atomic<bool>>& flag) {
  bracket_.outcomes.set_commit_observer(flag);
}

Result<void> RollbackCapture::unrecord_last(const Statement& statement) {
  if (auto open = require_bracket(); !open) return open;
  return bracket_.unrecord_last(statement);
}

Result<void> RollbackCapture::end(bool committed) {
  if (auto open = require_bracket(); !open) return open;
  // Both facts are copied now because clear_transaction() wipes them before the checks at the end.
  const bool signalled = bracket_.signalled;
  const bool changed = bracket_.transaction_id.has_value();
  Result<void> aborted;
  if (!signalled && prepared_) aborted = abort_prepared();
  bracket_.armed_transaction_id.reset();
  auto count = branch_page_count();
  // Returns before clear_transaction(), so the bracket is still active after this failure. An
  // earlier abort failure is the one reported.
  if (!count) {
    if (!aborted) return aborted;
    return std::unexpected(std::move(count.error()));
  }
  clear_transaction();
  page_count_ = *count;
  if (!aborted) return aborted;
  if (!committed && signalled) {
    // The local commit is durable; the branch keeps it.
    return fail(ErrorKind::ContractViolation,
                "engine reported rollback after durable commit signal");
  }
  // A commit without a signal is accepted when nothing changed, as after a read-only transaction.
  // Once pages have changed, it would mean that the engine believes in a commit the branch never
  // promoted.
  if (committed && changed && !signalled) {
    return fail(ErrorKind::ContractViolation,
                "engine reported commit without journal invalidation");
  }
  return {};
}

Result<void> RollbackCapture::abort_prepared() {
  if (!bracket_.transaction_id) {
    return fail(ErrorKind::InternalFailure, "prepared transaction has no identity");
  }
  auto aborted = access_.call([id = *bracket_.transaction_id](LocalBranch& branch) {
    return branch.abort_prepared(id, {});
  });
  if (!aborted) return std::unexpected(std::move(aborted.error()));
  // Cleared only after the branch has aborted, so after a failure in end() the flag still tells
  // close() to try again, unless the transaction has been cleared by then.
  prepared_ = false;
  return {};
}

}  // namespace tessoradb::runtime
