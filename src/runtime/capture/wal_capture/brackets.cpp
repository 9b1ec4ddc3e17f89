// Brackets, their guards and undo record, and WAL mutation ownership.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "runtime/capture/capture_errors.hpp"
#include "runtime/capture/wal_capture/wal_capture.hpp"

namespace tessoradb::runtime {
namespace {

}  // namespace

Result<void> WalCapture::require_open() const {
  if (closed_) return fail(ErrorKind::StorageUnavailable, "WAL capture is closed");
  return {};
}

// The guards build on one another: open first, then an active bracket, then its kind. A closed
// capture therefore reports that it is closed even when no bracket is active.
Result<void> WalCapture::require_bracket() const {
  if (auto open = require_open(); !open) return open;
  if (!bracket_.active) {
    return std::unexpected(capture::traffic_outside_transaction());
  }
  return {};
}

Result<void> WalCapture::require_transaction() const {
  if (auto open = require_bracket(); !open) return open;
  return require_transaction_kind();
}

// Checks the kind alone. An idle capture also has the Transaction kind, since clearing a bracket
// resets it, so this does not prove that a bracket is open.
Result<void> WalCapture::require_transaction_kind() const {
  if (kind_ != WalBracketKind::Transaction) {
    return fail(ErrorKind::ContractViolation, "checkpoint bracket cannot append WAL frames");
  }
  return {};
}

Result<void> WalCapture::require_checkpoint() const {
  if (auto open = require_bracket(); !open) return open;
  if (kind_ != WalBracketKind::Checkpoint) {
    return fail(ErrorKind::ContractViolation,
                "main-file checkpoint traffic requires a checkpoint bracket");
  }
  return {};
}

Result<void> WalCapture::require_writable() const {
  if (exact_revision_) {
    return std::unexpected(capture::exact_revision_write());
  }
  return {};
}

// Every refusal comes before the first change, so a failed begin leaves the capture as it was.
Result<void> WalCapture::begin_kind(WalBracketKind kind) {
  if (auto open = require_open(); !open) return open;
  if (bracket_.active) {
    return std::unexpected(capture::bracket_already_active());
  }
  // Finishing a bracket clears it before releasing ownership. If that release failed, the capture
  // is idle but still marked as owner, and new brackets are refused here.
  if (mutation_owned_) {
    return fail(ErrorKind::InternalFailure, "idle WAL capture retained mutation ownership");
  }
  // Only transactions are refused on a diverged database; a checkpoint bracket may still begin.
  if (kind == WalBracketKind::Transaction) {
    auto lock = database_->read();
    if (database_->state().diverged) return std::unexpected(capture::durable_commit_unpublished());
  }
  // Clearing resets the kind to Transaction, so the requested kind must be set afterwards.
  clear_bracket();
  bracket_.active = true;
  kind_ = kind;
  return {};
}

Result<void> WalCapture::begin_checkpoint() {
  if (auto writable = require_writable(); !writable) return writable;
  return begin_kind(WalBracketKind::Checkpoint);
}

void WalCapture::clear_bracket() noexcept {
  bracket_.clear();
  kind_ = WalBracketKind::Transaction;
  undo_.reset();
  written_.clear();
  wal_written_ = false;
  transaction_log_bytes_ = 0;
}

Result<void> WalCapture::finish_bracket() {
  {
    // The log keeps its memory, bounded, when it empties: the next
    // generation writes into pages already mapped.
    auto lock = database_->write();
    // Must run before the bracket is cleared, which would discard the undo record and the buffer
    // in it. The block ends the write lock before mutation ownership is released.
    recycle_undo(database_->state());
    database_->state().bound_log_memory();
  }
  clear_bracket();
  bracket_.armed_transaction_id.reset();
  return release_mutation();
}

// Offers the buffer of the moved-out log for reuse. An empty log with less capacity takes it;
// otherwise it becomes the spare if it is larger than the present one, and failing that it is
// freed. After a restore there is no undo record left, so nothing happens.
void WalCapture::recycle_undo(WalDatabaseState& state) noexcept {
  if (!undo_ || !undo_->whole) return;
  platform::GrowableBuffer taken = std::move(*undo_->whole);
  undo_->whole.reset();
  taken.resize(0);
  if (state.wal.empty() && taken.capacity() > state.wal.capacity()) {
    state.wal = std::move(taken);
  } else if (taken.capacity() > state.spare_wal.capacity()) {
    state.spare_wal = std::move(taken);
  }
}

// The bracket is finished even when restoring fails, and the restore error takes precedence over
// one from finishing.
Result<void> WalCapture::undo_and_finish() {
  Result<void> restored = restore_undo();
  Result<void> finished = finish_bracket();
  if (!restored) return restored;
  return finished;
}

void WalCapture::mark_diverged() {
  auto lock = database_->write();
  database_->state().diverged = true;
}

// The first call in a bracket records the log's length and scan state, and later calls return that
// same record. It must therefore come before the bracket's first change to the log.
WalCapture::WalUndo& WalCapture::undo_for(const WalDatabaseState& state) {
  if (!undo_) {
    undo_.emplace(
        WalUndo{state.bookmark, state.last_padding, state.scanned_end, state.wal.size(), {}, {}});
  }
  return *undo_;
}

void WalCapture::move_original(WalDatabaseState& state) {
  WalUndo& undo = undo_for(state);
  // The log can be taken whole only while it is still the original: nothing saved as spans, and
  // its length unchanged since the undo record was made.
  if (undo.whole || !undo.spans.empty() || undo.wal_length != state.wal.size()) return;
  state.forget_committed_frames();
  undo.whole.emplace(std::move(state.wal));
  // Emptied when it was kept: it reads as a fresh buffer.
  state.wal = std::exchange(state.spare_wal, platform::GrowableBuffer());
}

// Saves the bytes of the range from `from` up to `to` that are not saved yet, and must run before
// they are overwritten. Bytes saved earlier are kept, since the log may hold newer ones by now.
// With 100 to 200 saved and a request for 50 to 250 in a 300-byte log, it adds 50 to 100, skips to
// 200, then adds 200 to 250.
void WalCapture::capture_original(const WalDatabaseState& state, std::uint64_t from,
                                  std::uint64_t to) {
  WalUndo& undo = undo_for(state);
  // The whole original log is held already.
  if (undo.whole) return;
  std::map<std::uint64_t, Bytes>& spans = undo.spans;
  const platform::GrowableBuffer& wal = state.wal;
  // Bytes past the log's length when the undo was taken need no saving:
  // restoring cuts them off.
  const std::uint64_t limit = std::min({std::uint64_t{wal.size()}, undo.wal_length, to});
  std::uint64_t at = from;
  while (at < limit) {
    auto next = spans.upper_bound(at);
    if (next != spans.begin()) {
      const auto& [start, bytes] = *std::prev(next);
      if (start + bytes.size() > at) {
        at = start + bytes.size();
        continue;
      }
    }
    const std::uint64_t gap_end = next == spans.end() ? limit : std::min(limit, next->first);
    spans.emplace(at, Bytes(wal.data() + at, wal.data() + gap_end));
    at = gap_end;
  }
}

Result<void> WalCapture::restore_undo() {
  if (!undo_) return {};
  // Taking the record out first means a second call finds none and succeeds without touching the
  // log.
  WalUndo undo = std::move(*undo_);
  undo_.reset();
  auto lock = database_->write();
  WalDatabaseState& state = database_->state();
  state.forget_committed_frames();
  if (undo.whole) state.wal = std::move(*undo.whole);
  // Cuts off what the bracket appended, or grows a shortened log back so that the saved spans fit.
  state.wal.resize(undo.wal_length);
  for (const auto& [offset, bytes] : undo.spans) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offset, bytes.size(), &end)) {
      return fail(ErrorKind::InternalFailure, "WAL undo span overflowed");
    }
    // Checked before the copy, which would otherwise write past the end of the resized log.
    if (end > undo.wal_length) {
      return fail(ErrorKind::InternalFailure, "WAL undo span exceeds the original file");
    }
    std::memcpy(state.wal.data() + offset, bytes.data(), bytes.size());
  }
  state.bookmark = std::move(undo.bookmark);
  state.last_padding = undo.last_padding;
  state.scanned_end = undo.scanned_end;
  return {};
}

// The flag makes repeated calls within a bracket harmless: the database is asked once, until the
// ownership is released.
void WalCapture::acquire_mutation() {
  if (mutation_owned_) return;
  database_->acquire_mutation(identity_);
  mutation_owned_ = true;
}

Result<void> WalCapture::release_mutation() {
  if (!mutation_owned_) return {};
  if (auto released = database_->release_mutation(identity_); !released) return released;
  mutation_owned_ = false;
  return {};
}

Result<void> WalCapture::allocate_transaction_id() {
  return bracket_.assign_identity(identifier_source_);
}

}  // namespace tessoradb::runtime
