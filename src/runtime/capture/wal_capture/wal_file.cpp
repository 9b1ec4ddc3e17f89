// The in-memory write-ahead log and the commit point.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "runtime/branch/local_branch/after_images.hpp"
#include "runtime/capture/capture_errors.hpp"
#include "runtime/capture/wal_capture/wal_capture.hpp"
#include "runtime/domain/wire/hashing.hpp"

namespace tessoradb::runtime {
namespace {

// `wire::sha256_each` over pages of a log kept in a file, sixteen at a time
// copied into one block first. Hashed in place, the lanes read a word of
// each of sixteen pages at every step, and in the file's mapping of small
// pages each of those reads could cost a walk of the page tables: hashing
// took several times as long as copying and hashing the copy.
void hash_through_staging(std::span<const std::span<const std::uint8_t>> pages,
                          std::span<wire::Sha256> digests) {
  constexpr std::size_t kBatch = 16;
  std::size_t longest = 0;
  for (const auto& page : pages) longest = std::max(longest, page.size());
  std::vector<std::uint8_t> staging(kBatch * longest);
  std::array<std::span<const std::uint8_t>, kBatch> batch;
  for (std::size_t from = 0; from < pages.size(); from += kBatch) {
    const std::size_t count = std::min(kBatch, pages.size() - from);
    for (std::size_t k = 0; k < count; ++k) {
      const std::span<const std::uint8_t> page = pages[from + k];
      std::uint8_t* copy = staging.data() + k * longest;
      std::memcpy(copy, page.data(), page.size());
      batch[k] = {copy, page.size()};
    }
    wire::sha256_each(std::span(batch).first(count), digests.subspan(from, count));
  }
}

}  // namespace

Result<void> WalCapture::wal_write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (auto writable = require_writable(); !writable) return writable;
  if (auto guard = require_transaction(); !guard) return guard;
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, bytes.size(), &end) || end > Bytes().max_size()) {
    return fail(ErrorKind::ContractViolation, "WAL write is too large");
  }
  if (bytes.empty()) return {};
  acquire_mutation();
  if (auto identified = allocate_transaction_id(); !identified) return identified;
  {
    auto lock = database_->write();
    WalDatabaseState& state = database_->state();
    capture_original(state, offset, end);
    if (auto noted = note_change_from(state, offset); !noted) return noted;
    state.note_log_change_from(offset);
    database_->place_log(transaction_log_bytes_, bytes.size());
    state.wal.write(offset, bytes);
  }
  transaction_log_bytes_ += bytes.size();
  written_.add(offset, end);
  wal_written_ = true;
  return {};
}

Result<Bytes> WalCapture::wal_read(std::uint64_t offset, std::uint64_t length) {
  if (auto open = require_open(); !open) return std::unexpected(std::move(open.error()));
  Bytes bytes(length);
  // A checkpoint reads each page version it copies just before writing it.
  if (length == kWalPageSize) last_page_read_ = offset;
  auto lock = database_->read();
  const platform::GrowableBuffer& wal = database_->state().wal;
  if (offset < wal.size()) {
    const std::uint64_t count = std::min<std::uint64_t>(wal.size() - offset, length);
    std::memcpy(bytes.data(), wal.data() + offset, count);
  }
  return bytes;
}

Result<void> WalCapture::wal_truncate(std::uint64_t size) {
  return resize_wal(size);
}

Result<void> WalCapture::wal_delete() {
  return resize_wal(0);
}

Result<void> WalCapture::resize_wal(std::uint64_t size) {
  if (auto writable = require_writable(); !writable) return writable;
  if (auto open = require_bracket(); !open) return open;
  if (size > Bytes().max_size()) {
    return fail(ErrorKind::ContractViolation, "WAL write is too large");
  }
  acquire_mutation();
  auto lock = database_->write();
  WalDatabaseState& state = database_->state();
  if (size == state.wal.size()) return {};
  if (kind_ == WalBracketKind::Transaction) {
    // Drawing an identifier may call into SQLite; not under the state lock.
    lock.unlock();
    if (auto identified = allocate_transaction_id(); !identified) return identified;
    lock.lock();
  }
  if (size == 0) move_original(state);
  capture_original(state, size, state.wal.size());
  if (auto noted = note_truncate_invalidation(state, size); !noted) return noted;
  state.note_log_change_from(size);
  state.wal.resize(size);
  lock.unlock();
  wal_written_ = true;
  return {};
}

Result<void> WalCapture::note_change_from(WalDatabaseState& state, std::uint64_t from) {
  if (!state.bookmark) return {};
  auto committed_end = wal_frame_offset(state.bookmark->frame_count);
  if (!committed_end) return std::unexpected(std::move(committed_end.error()));
  if (from < *committed_end) {
    // Into captured frames: the next scan starts over.
    state.bookmark.reset();
    state.scanned_end = 0;
    state.last_padding.reset();
  } else if (from < state.scanned_end) {
    // Into the padding after the captured commit.
    state.scanned_end = *committed_end;
    state.last_padding.reset();
  }
  return {};
}

Result<void> WalCapture::note_truncate_invalidation(WalDatabaseState& state, std::uint64_t size) {
  if (state.bookmark) return note_change_from(state, size);
  const std::uint64_t scanned = state.scanned_end;
  state.scanned_end = std::min(scanned, size);
  if (size <= scanned) state.last_padding.reset();
  return {};
}

bool WalCapture::wal_exists() const {
  auto lock = database_->read();
  return !database_->state().wal.empty();
}

Result<std::uint64_t> WalCapture::wal_file_size() const {
  if (auto open = require_open(); !open) return std::unexpected(std::move(open.error()));
  auto lock = database_->read();
  return database_->state().wal.size();
}

Result<void> WalCapture::wal_sync() {
  if (auto writable = require_writable(); !writable) return writable;
  if (auto open = require_bracket(); !open) return open;
  if (kind_ == WalBracketKind::Checkpoint || bracket_.signalled || !wal_written_) return {};
  if (bracket_.rollback_only || bracket_.rollback_observed()) {
    // Succeeding here would let SQLite publish a commit the branch never
    // got; failing makes it abandon the commit first.
    if (written_.any_end_after(kWalHeaderSize)) {
      return std::unexpected(capture::rollback_only_commit());
    }
    return {};
  }
  if (!bracket_.transaction_id) {
    return fail(ErrorKind::ContractViolation, "WAL mutation has no transaction identity");
  }
  if (bracket_.statements.empty()) {
    return std::unexpected(capture::no_recorded_statement());
  }

  Result<std::optional<WalScan>> scanned = std::nullopt;
  bool log_in_file = false;
  {
    auto lock = database_->read();
    const WalDatabaseState& state = database_->state();
    log_in_file = state.wal.in_file();
    scanned = scan_committed_transaction(state.wal.bytes(), state.bookmark, state.scanned_end,
                                         written_, strict_);
  }
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  if (!*scanned) {
    if (written_.any_end_after(kWalHeaderSize)) {
      return fail(ErrorKind::ContractViolation, "WAL sync has no newly committed transaction");
    }
    return {};
  }
  WalScan& scan = **scanned;
  if (bracket_.replay_guard) {
    return std::unexpected(capture::replay_prefix_cannot_publish());
  }
  // The statements go into the recipe rather than being copied: once the
  // commit is made the bracket only ends.
  auto recipe = bracket_.take_recipe();
  if (!recipe) return std::unexpected(std::move(recipe.error()));

  // Each page is hashed once, here: the digests go with the request, and
  // the branch names its pieces by them. All pages have one length, so a
  // commit of several hashes them side by side (see wire::sha256_each), at
  // a fraction of the time one after another takes on the commit path.
  std::vector<std::span<const std::uint8_t>> pages;
  pages.reserve(scan.pages.size());
  for (const auto& entry : scan.pages) pages.push_back(entry.second);
  std::vector<wire::Sha256> digests(pages.size());
  if (log_in_file) {
    hash_through_staging(pages, digests);
  } else {
    wire::sha256_each(pages, digests);
  }
  std::map<std::uint64_t, Digest> versions;
  auto page_digest = digests.begin();
  for (const auto& entry : scan.pages)
    versions.emplace_hint(versions.end(), entry.first, Digest::from_bytes(*page_digest++));
  // The pages are lent, not copied: they view the log outside its lock.
  // This connection holds SQLite's write lock until its commit ends, so no
  // connection writes, truncates or restarts the log before the append
  // returns, and the bytes stay where and as they are.
  CommitRequest request{*bracket_.transaction_id, CaptureProfile::Wal,
                        std::move(*recipe),       {},
                        scan.page_count,          versions};
  request.lent_after_images = std::move(scan.pages);
  // Appended on this thread while the database owner is idle, as it is
  // between commits: handing the append over would cost two thread wake-ups,
  // as much as the append itself.
  // Deferred, the flush waits until the caller has let go of what other
  // connections need: they may read the commit before it is durable, but
  // nothing reports it to a host, or publishes it, before its flush.
  auto appended =
      access_.call_here_when_idle([request = std::move(request), defer = defer_flushes_,
                                   &ticket = flush_ticket_](LocalBranch& branch) mutable {
        auto done =
            branch.append_commit(std::move(request), defer ? LocalBranch::GroupFlush::Deferred
                                                           : LocalBranch::GroupFlush::Now);
        if (done && defer) ticket = branch.flush_ticket();
        return done;
      });
  if (!appended) {
    bracket_.give_back();
    return std::unexpected(std::move(appended.error()));
  }

  {
    auto lock = database_->write();
    WalDatabaseState& state = database_->state();
    if (!state.bookmark || state.bookmark->header != scan.header) {
      // A new log generation: the versions of the old one can no longer be
      // checkpointed.
      state.committed_pages.clear();
      state.committed_page_counts.clear();
      state.forget_committed_frames();
    }
    // Both in page order, one entry per page.
    auto digest = versions.begin();
    for (const auto& [index, offset] : scan.page_offsets) {
      state.committed_frames.insert_or_assign(
          offset, WalDatabaseState::CommittedFrame{index, (digest++)->second});
      state.committed_frames_end = std::max(state.committed_frames_end, offset + kWalPageSize);
    }
    for (auto& version : versions) state.committed_pages.insert(std::move(version));
    state.committed_page_counts.insert(scan.page_count);
    state.bookmark = WalBookmark{scan.header, scan.frame_count, scan.checksum};
    state.scanned_end = scan.scanned_end;
    state.last_padding =
        scan.padding_frames > 0 ? std::optional(scan.padding_frames) : std::nullopt;
  }
  bracket_.signalled = true;
  ++captured_commits_;
  database_->note_commit();
  return {};
}

}  // namespace tessoradb::runtime
