// The rollback journal, kept in memory, and the commit signal its
// invalidation gives.
#include <algorithm>
#include <cstring>
#include <utility>

#include "runtime/capture/capture_errors.hpp"
#include "runtime/capture/rollback_capture/rollback_capture.hpp"

namespace tessoradb::runtime {
namespace {

// SQLite invalidates a journal by zeroing its header's first 28 bytes.
constexpr std::size_t kJournalHeaderBytes = 28;

}  // namespace

// Gives back exactly `length` bytes: what the journal holds is copied and the rest stays zero.
// With a 100-byte journal, a read of 20 bytes from offset 90 returns 10 stored bytes and 10 zeros.
Result<Bytes> RollbackCapture::journal_read(std::uint64_t offset, std::uint64_t length) const {
  if (auto open = require_bracket(); !open) return std::unexpected(std::move(open.error()));
  Bytes bytes(length, 0);
  if (offset < journal_.size()) {
    const std::uint64_t count = std::min<std::uint64_t>(length, journal_.size() - offset);
    std::memcpy(bytes.data(), journal_.data() + offset, count);
  }
  return bytes;
}

Result<void> RollbackCapture::journal_write(std::uint64_t offset,
                                            std::span<const std::uint8_t> bytes) {
  if (auto writable = require_writable(); !writable) return writable;
  if (auto open = require_bracket(); !open) return open;
  std::uint64_t end = 0;
  // A wrapped sum would look like a small end, skip the resize below and let the copy run outside
  // the buffer.
  if (__builtin_add_overflow(offset, bytes.size(), &end)) {
    return fail(ErrorKind::ContractViolation, "journal write is too large");
  }
  if (journal_.size() < end) journal_.resize(end, 0);
  if (!bytes.empty()) std::memcpy(journal_.data() + offset, bytes.data(), bytes.size());
  // Tests the journal as it stands after the write, not the bytes just written, so all 28 bytes
  // must now be zero. A write elsewhere in the journal is not taken as an invalidation.
  const bool header_zeroed = offset == 0 && journal_.size() >= kJournalHeaderBytes &&
                             std::all_of(journal_.begin(), journal_.begin() + kJournalHeaderBytes,
                                         [](std::uint8_t byte) { return byte == 0; });
  if (!header_zeroed) return {};
  // The commit is already promoted, so a repeated invalidation only empties the journal.
  if (bracket_.signalled) {
    journal_.clear();
    return {};
  }
  // When the conditions do not hold, for instance in a rollback, the zeroed header stays as
  // ordinary journal content and nothing is promoted.
  if (signal_conditions()) return commit_signal();
  return {};
}

Result<void> RollbackCapture::journal_truncate(std::uint64_t size) {
  if (auto writable = require_writable(); !writable) return writable;
  if (auto open = require_bracket(); !open) return open;
  // Truncating to zero invalidates the journal just as a zeroed header does. Other sizes keep the
  // leading bytes, and growth is filled with zeros.
  if (size == 0 && signal_conditions()) return commit_signal();
  journal_.resize(size, 0);
  return {};
}

Result<void> RollbackCapture::journal_sync() const {
  if (auto writable = require_writable(); !writable) return writable;
  return require_bracket();
}

Result<void> RollbackCapture::journal_delete() {
  if (auto writable = require_writable(); !writable) return writable;
  if (auto open = require_bracket(); !open) return open;
  // On success commit_signal() frees the journal itself; on failure the journal is kept and the
  // error returned.
  if (signal_conditions()) return commit_signal();
  Bytes().swap(journal_);
  return {};
}

Result<std::uint64_t> RollbackCapture::journal_file_size() const {
  if (auto open = require_bracket(); !open) return std::unexpected(std::move(open.error()));
  return journal_.size();
}

Result<void> RollbackCapture::commit_signal() {
  if (!approved()) {
    return fail(ErrorKind::ContractViolation, "rollback-only transaction cannot be promoted");
  }
  if (bracket_.signalled) return {};
  if (!bracket_.transaction_id) {
    return fail(ErrorKind::ContractViolation, "journal invalidation has no prepared write");
  }
  // The synced generation is empty until a sync records one, and empty compares unequal to any
  // number. If the last sync saw generation 2 and another page write made it 3, promotion is
  // refused.
  if (main_synced_generation_ != dirty_generation_) {
    return fail(ErrorKind::ContractViolation, "journal invalidation follows unsynchronized writes");
  }
  if (!prepared_) {
    return fail(ErrorKind::ContractViolation, "journal invalidation has no prepared write");
  }
  if (bracket_.replay_guard) {
    return std::unexpected(capture::replay_prefix_cannot_publish());
  }
  if (bracket_.outcomes.change_count() != revision_at_prepare_) {
    // A statement was taken back or its outcome changed since the commit
    // was prepared: prepare it again from the recipe as it is now.
    if (auto synced = main_sync(); !synced) return synced;
  }
  auto promoted = access_.call([id = *bracket_.transaction_id](LocalBranch& branch) {
    return branch.promote_prepared(id, {});
  });
  if (!promoted) return std::unexpected(std::move(promoted.error()));
  // Changed only after the promotion succeeded. After a failed one `prepared_` is still true and
  // `signalled` false, which is what makes end() or close() abort the prepared commit.
  prepared_ = false;
  bracket_.signalled = true;
  Bytes().swap(journal_);
  ++captured_commits_;
  return {};
}

}  // namespace tessoradb::runtime
