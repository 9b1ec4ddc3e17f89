// Construction, attachment, closing, status and the view reported to the
// branch.
#include <utility>

#include "runtime/branch/branch_access_operations.hpp"
#include "runtime/capture/wal_capture/wal_capture.hpp"

namespace tessoradb::runtime {

// Builds a capture over a branch, joins it to the log database its session shares, and takes both
// apart again. Both factories go through attach, which checks the profile, drops old records,
// joins the database with the branch's piece digests and reports the view. Closing undoes an open
// bracket before it detaches and closes the branch. Shared state is used under the database's
// lock, while the view order is held from building a view until the branch has it.
WalCapture::WalCapture(BranchAccess access, std::shared_ptr<WalDatabase> database,
                       std::uint64_t identity, WalValidation validation)
    : access_(std::move(access)),
      database_(std::move(database)),
      identity_(identity),
      strict_(validation == WalValidation::Strict) {}

// Close returns at once when already closed, so a caller that needs its failures calls it first;
// from here they have nowhere to go.
WalCapture::~WalCapture() {
  (void)close();
}

Result<std::unique_ptr<WalCapture>> WalCapture::with_shared_branch(
    BranchAccess access, WalValidation validation, std::shared_ptr<WalDatabase> database) {
  return attach(std::move(access), validation, std::move(database));
}

Result<std::unique_ptr<WalCapture>> WalCapture::open(std::unique_ptr<LocalBranch> branch,
                                                     WalValidation validation) {
  return attach(BranchAccess::owned(std::move(branch)), validation, WalDatabase::create());
}

Result<std::unique_ptr<WalCapture>> WalCapture::attach(BranchAccess access,
                                                       WalValidation validation,
                                                       std::shared_ptr<WalDatabase> database) {
  // The profile is checked before anything changes: a refused branch keeps its records, and the
  // shared database is not joined.
  auto profile = access.read([](const LocalBranch& branch) { return branch.engine_profile(); });
  if (!profile) return std::unexpected(std::move(profile.error()));
  if (*profile != SqliteEngineProfile::WalExclusiveV1) {
    return fail(ErrorKind::ContractViolation,
                "WAL capture requires the wal-exclusive-v1 engine profile");
  }
  // An earlier design kept the log in the branch; its records mean nothing now.
  auto dropped =
      access.call([](LocalBranch& branch) { return branch_access::reset_wal_auxiliaries(branch); });
  if (!dropped) return std::unexpected(std::move(dropped.error()));
  auto manifest = access.call([](LocalBranch& branch) { return branch.current_piece_digests(); });
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto identity = database->attach(std::move(*manifest));
  if (!identity) return std::unexpected(std::move(identity.error()));

  std::unique_ptr<WalCapture> capture(
      new WalCapture(std::move(access), std::move(database), *identity, validation));
  // Dropping the capture on failure detaches it again.
  if (auto pushed = capture->push_wal_view(); !pushed) {
    return std::unexpected(std::move(pushed.error()));
  }
  return capture;
}

Result<void> WalCapture::close() {
  if (closed_) return {};
  Result<void> restored;
  // Undone while this capture still owns the mutation and the bracket still stands; a signalled
  // commit is already durable in the branch, so it is not undone. The result is kept rather than
  // returned, so that a failed undo does not stop ownership and the attachment from being given
  // up.
  if (bracket_.active && !bracket_.signalled) restored = restore_undo();
  Result<void> released = release_mutation();
  clear_bracket();
  bracket_.armed_transaction_id.reset();
  if (attached_) {
    if (auto detached = detach(); !detached) return detached;
  }
  Result<void> branch_closed = access_.close();
  // Set even when the branch close failed: that failure is reported once, and a later call
  // succeeds.
  closed_ = true;
  if (!restored) return restored;
  if (!released) return released;
  return branch_closed;
}

Result<void> WalCapture::detach() {
  // Taken before the state lock, as in push_wal_view, and held until the branch call below
  // returns, so no view from another capture's push reaches the branch between the emptying and
  // the clearing.
  auto order = database_->view_order();
  bool last = false;
  {
    auto lock = database_->write();
    WalDatabaseState& state = database_->state();
    const std::uint64_t attached = state.connection_count;
    // Stops at zero for a retry after a failed clear: the first try takes 1 to 0, the second finds
    // 0, keeps it and still counts as last.
    state.connection_count = attached > 0 ? attached - 1 : 0;
    last = attached <= 1;
    if (last) {
      // The log's memory stays, bounded, for the connections a rebase
      // reopens; it goes with the database.
      state.empty_log();
      // These positions point into the log just emptied and must go with it.
      state.bookmark.reset();
      state.last_padding.reset();
      state.scanned_end = 0;
      state.main_file.reset();
      state.committed_pages.clear();
      state.committed_page_counts.clear();
      // The next attach starts from the branch, which holds every commit.
      state.diverged = false;
    }
  }
  if (last && database_->publishes_views()) {
    auto cleared = access_.call([](LocalBranch& branch) -> Result<void> {
      branch.set_wal_view(std::nullopt);
      return {};
    });
    if (!cleared) return cleared;
  }
  attached_ = false;
  return {};
}

Result<void> WalCapture::push_wal_view() {
  if (!database_->publishes_views()) return {};
  auto order = database_->view_order();
  // Filled under the read lock and sent after its release, so no log write waits on the branch.
  // Without a main file it stays empty, which clears the branch's view.
  std::optional<WalView> view;
  {
    auto lock = database_->read();
    const WalDatabaseState& state = database_->state();
    if (state.main_file) view = state.main_file->view();
  }
  return access_.call([view = std::move(view)](LocalBranch& branch) mutable -> Result<void> {
    branch.set_wal_view(std::move(view));
    return {};
  });
}

WalCaptureStatus WalCapture::status() const {
  WalCaptureStatus status;
  {
    auto lock = database_->read();
    const WalDatabaseState& state = database_->state();
    if (state.bookmark) status.committed_frame_count = state.bookmark->frame_count;
    status.wal_length = state.wal.size();
    status.scanned_end = state.scanned_end;
    status.last_padding_frames = state.last_padding.value_or(0);
  }
  if (bracket_.transaction_id) status.transaction_id = bracket_.transaction_id->str();
  status.recorded_statements = bracket_.recorded();
  if (undo_) {
    // Spans of 100 and 50 bytes add up to 150; a log taken whole is counted by its length.
    for (const auto& [offset, bytes] : undo_->spans) status.undo_bytes += bytes.size();
    if (undo_->whole) status.undo_bytes += undo_->whole->size();
  }
  status.bracket_active = bracket_.active;
  status.checkpoint_bracket = bracket_.active && kind_ == WalBracketKind::Checkpoint;
  status.signalled = bracket_.signalled;
  status.rollback_only = bracket_.rollback_only;
  status.verified_pages = verified_pages_;
  status.captured_commits = captured_commits_;
  return status;
}

std::uint64_t WalCapture::wal_length() const {
  auto lock = database_->read();
  return database_->state().wal.size();
}

Result<std::vector<LocalCommit>> WalCapture::pending_commits() {
  return access_.read([](const LocalBranch& branch) { return branch.pending_commits(); });
}

}  // namespace tessoradb::runtime
