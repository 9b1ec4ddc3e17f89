// The main database file: the branch's image plus the transaction's changed
// pages, and the main-file sync that prepares the local commit.
#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "runtime/branch/branch_catalogue.hpp"
#include "runtime/capture/capture_errors.hpp"
#include "runtime/capture/page_span.hpp"
#include "runtime/capture/rollback_capture/rollback_capture.hpp"
#include "runtime/domain/page_size.hpp"

namespace tessoradb::runtime {
namespace {

// The largest page count whose size in bytes is still meaningful.
constexpr std::uint64_t kMaxPageCount = (std::uint64_t{1} << 48) - 1;

std::unexpected<TessoraDbRuntimeError> size_overflowed() {
  return std::unexpected(capture::main_size_overflowed());
}

std::unexpected<TessoraDbRuntimeError> not_one_page() {
  return std::unexpected(capture::main_write_not_one_page());
}

// SQLite stores its header integers with the high byte first: bytes 0, 0, 1, 2 give 258. The
// caller makes sure that four bytes are there.
std::uint32_t big_endian_u32(const Bytes& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// The database size a valid SQLite header on page 0 states; none when the
// page carries no header or the size field is stale (its change counter
// differs from the version-valid-for number) or zero.
std::optional<std::uint64_t> header_page_count(const Bytes& page) {
  // Fifteen characters and the terminating NUL, which is part of SQLite's magic, so `sizeof`
  // compares all 16 bytes.
  static constexpr char kMagic[16] = "SQLite format 3";
  // 96 bytes reach just past the last field used here, the four bytes at 92.
  if (page.size() < 96 || std::memcmp(page.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  if (std::memcmp(page.data() + 24, page.data() + 92, 4) != 0) return std::nullopt;
  const std::uint32_t count = big_endian_u32(page, 28);
  if (count == 0) return std::nullopt;
  return count;
}

}  // namespace

Result<std::uint64_t> RollbackCapture::branch_page_count() const {
  return access_.read([](const LocalBranch& branch) { return branch.current_piece_count(); });
}

// `page_count_` follows the transaction's own writes and truncations once it has an identity.
// Before that the branch is asked, since the stored count may be older than the branch's image.
Result<std::uint64_t> RollbackCapture::effective_page_count() const {
  if (bracket_.transaction_id) return page_count_;
  return branch_page_count();
}

Result<Bytes> RollbackCapture::page(std::uint64_t index) {
  if (bracket_.active) {
    // A page this transaction wrote hides the branch's copy, so SQLite reads back its own
    // uncommitted changes.
    if (auto changed = changed_pages_.find(index); changed != changed_pages_.end()) {
      return changed->second;
    }
  }
  auto read = access_.call([index](LocalBranch& branch) { return branch.read_piece(index); });
  auto bytes = resolve_sparse_piece_access(access_, sparse_.get(), index, std::move(read));
  if (!bytes) return bytes;
  // read_page_span() copies from any position within 65,536 bytes, so a shorter page would be read
  // past its end.
  if (bytes->size() != kPageBytes) return not_one_page();
  return bytes;
}

// Needs an open capture but no active bracket. Once the transaction has an identity nothing is
// fetched ahead, and page() supplies each page, changed ones first.
Result<Bytes> RollbackCapture::main_read(std::uint64_t offset, std::uint64_t length) {
  if (auto open = require_open(); !open) return std::unexpected(std::move(open.error()));
  // Before the transaction's first change everything comes from the branch:
  // its size and the pages the read covers, asked in one job rather than
  // one for the size and one per page.
  std::uint64_t pages = page_count_;
  std::map<std::uint64_t, Result<Bytes>> fetched;
  if (!bracket_.transaction_id) {
    auto read = access_.call(
        [offset, length](LocalBranch& branch)
            -> Result<std::pair<std::uint64_t, std::map<std::uint64_t, Result<Bytes>>>> {
          auto count = branch.current_piece_count();
          if (!count) return std::unexpected(std::move(count.error()));
          std::map<std::uint64_t, Result<Bytes>> covered;
          // The count is bounded before it is multiplied: (2^48 - 1) * 65,536 still fits in 64
          // bits.
          if (*count <= kMaxPageCount && length > 0 && offset < *count * kPageBytes) {
            // `~offset` is the distance from `offset` to the largest 64-bit value, so the sum
            // cannot wrap. In a file of 3 pages, 1,000 bytes from offset 65,000 end at byte
            // 65,999, so pages 0 and 1 are fetched.
            const std::uint64_t last =
                std::min(*count * kPageBytes - 1, offset + std::min(length - 1, ~offset));
            for (std::uint64_t index = offset / kPageBytes; index <= last / kPageBytes; ++index) {
              covered.emplace(index, branch.read_piece(index));
            }
          }
          return std::pair(*count, std::move(covered));
        });
    if (!read) return std::unexpected(std::move(read.error()));
    pages = read->first;
    fetched = std::move(read->second);
  }
  // Covers both origins of the count, the branch's and the transaction's, before the
  // multiplication in the return below.
  if (pages > kMaxPageCount) return size_overflowed();
  const auto source = [&](std::uint64_t index) -> Result<Bytes> {
    auto found = fetched.find(index);
    if (found == fetched.end()) return page(index);
    // Done outside the branch job above, because the resolver is given `access_` itself. The
    // fetched result can be moved out, since read_page_span() asks for a page at most once per
    // read.
    auto bytes =
        resolve_sparse_piece_access(access_, sparse_.get(), index, std::move(found->second));
    if (bytes && bytes->size() != kPageBytes) return not_one_page();
    return bytes;
  };
  return read_page_span(offset, length, pages * kPageBytes, source);
}

Result<std::uint64_t> RollbackCapture::main_file_size() const {
  if (auto open = require_open(); !open) return std::unexpected(std::move(open.error()));
  auto pages = effective_page_count();
  if (!pages) return pages;
  if (*pages > kMaxPageCount) return size_overflowed();
  return *pages * kPageBytes;
}

// Runs before a change is applied. After the first one it returns at once, so a count already
// moved by writes or truncations is not replaced by the branch's.
Result<void> RollbackCapture::promote_write() {
  if (bracket_.transaction_id) return {};
  // The transaction starts from the branch's image as it is now.
  auto count = branch_page_count();
  if (!count) return std::unexpected(std::move(count.error()));
  page_count_ = *count;
  return bracket_.assign_identity(identifier_source_);
}

// Only computes the next value; callers store it once their change is in place. Wrapping is
// refused because a reused number could equal an old synced generation and make unsynced writes
// look synced.
Result<std::uint64_t> RollbackCapture::next_dirty_generation() const {
  if (dirty_generation_ == std::numeric_limits<std::uint64_t>::max()) {
    return fail(ErrorKind::InternalFailure, "main dirty generation overflowed");
  }
  return dirty_generation_ + 1;
}

Result<void> RollbackCapture::main_write(std::uint64_t offset,
                                         std::span<const std::uint8_t> bytes) {
  if (auto writable = require_writable(); !writable) return writable;
  if (auto open = require_bracket(); !open) return open;
  if (bracket_.signalled) {
    return fail(ErrorKind::ContractViolation, "main write follows the durable commit signal");
  }
  if (offset % kPageBytes != 0) {
    return std::unexpected(capture::main_write_unaligned());
  }
  if (bytes.size() != kPageBytes) return not_one_page();
  const std::uint64_t index = offset / kPageBytes;
  // Refusing the limit itself keeps `index + 1`, the new page count, within it.
  if (index >= kMaxPageCount) return size_overflowed();
  // Must come before the gap loop, which relies on the `page_count_` this refreshes.
  if (auto promoted = promote_write(); !promoted) return promoted;
  auto generation = next_dirty_generation();
  if (!generation) return std::unexpected(std::move(generation.error()));
  // SQLite never writes the lock page (and may skip others when it grows
  // the file); the commit must still carry every page up to the new end.
  for (std::uint64_t gap = page_count_; gap < index; ++gap) {
    // With 2 pages, a write to page 5 adds zero pages 2, 3 and 4, and the count becomes 6. A later
    // write to one of them replaces the zeros.
    changed_pages_.insert_or_assign(gap, Bytes(kPageBytes, 0));
  }
  changed_pages_.insert_or_assign(index, Bytes(bytes.begin(), bytes.end()));
  page_count_ = std::max(page_count_, index + 1);
  // From here the synced generation lags behind, so commit_signal() refuses until another
  // main_sync() has run.
  dirty_generation_ = *generation;
  return {};
}

Result<void> RollbackCapture::main_truncate(std::uint64_t size) {
  if (auto writable = require_writable(); !writable) return writable;
  if (auto open = require_bracket(); !open) return open;
  if (size % kPageBytes != 0) {
    return std::unexpected(capture::main_truncate_unaligned());
  }
  const std::uint64_t count = size / kPageBytes;
  auto current = effective_page_count();
  if (!current) return std::unexpected(std::move(current.error()));
  // Tested before the signal check, so a truncation to the size already in place is accepted even
  // after the commit was signalled.
  if (count == *current) return {};
  if (bracket_.signalled) {
    return fail(ErrorKind::ContractViolation, "main size change follows the durable commit signal");
  }
  if (count > kMaxPageCount) return size_overflowed();
  if (auto promoted = promote_write(); !promoted) return promoted;
  auto generation = next_dirty_generation();
  if (!generation) return std::unexpected(std::move(generation.error()));
  const std::uint64_t old_count = page_count_;
  page_count_ = count;
  // Shrinking from 10 pages to 7 drops any changed pages 7 to 9, which must not reach the commit.
  // Growing from 7 to 10 erases nothing, and the loop below adds pages 7 to 9 as zeros.
  changed_pages_.erase(changed_pages_.lower_bound(count), changed_pages_.end());
  for (std::uint64_t index = old_count; index < count; ++index) {
    changed_pages_.insert_or_assign(index, Bytes(kPageBytes, 0));
  }
  dirty_generation_ = *generation;
  // Shrinking raised the generation, and commit_signal() would refuse the commit without a sync
  // after it. If a commit was already prepared, this sync marks the transaction rollback-only.
  if (count < old_count) return main_sync();
  return {};
}

Result<void> RollbackCapture::main_sync() {
  if (auto open = require_bracket(); !open) return open;
  // When commit_signal() calls this to prepare again, the two generations are equal, so the
  // transaction stays approved and the prepared commit is renewed.
  if (prepared_ && main_synced_generation_ != dirty_generation_) {
    // The prepared commit no longer holds what SQLite is committing.
    bracket_.rollback_only = true;
  }
  // A sync outside an approved commit prepares nothing.
  if (!approved()) return {};
  // No page changed, so there is nothing to prepare; only the generation is noted as synced.
  if (!bracket_.transaction_id) {
    main_synced_generation_ = dirty_generation_;
    return {};
  }
  if (auto page_zero = changed_pages_.find(0); page_zero != changed_pages_.end()) {
    if (auto stated = header_page_count(page_zero->second)) {
      // With 12 pages written, a header stating 10 cuts the commit to 10 pages and drops changed
      // pages 10 and 11, while one stating 13 is refused because page 12 was never supplied.
      // Without a valid header in a changed page 0, the count stays as the writes left it.
      if (*stated > page_count_) {
        return fail(ErrorKind::ContractViolation,
                    "database header size exceeds the written main file");
      }
      page_count_ = *stated;
      changed_pages_.erase(changed_pages_.lower_bound(page_count_), changed_pages_.end());
    }
  }
  if (bracket_.statements.empty()) {
    return std::unexpected(capture::no_recorded_statement());
  }
  auto recipe = bracket_.recipe();
  if (!recipe) return std::unexpected(std::move(recipe.error()));
  // The changed pages are not moved out: page() goes on serving them until the transaction is
  // cleared, and a repeated preparation needs them again.
  CommitRequest request{*bracket_.transaction_id, CaptureProfile::Rollback, std::move(*recipe),
                        changed_pages_, page_count_};
  auto prepared = access_.call([request = std::move(request)](LocalBranch& branch) mutable {
    return branch.prepare_commit(std::move(request));
  });
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // These three are set only after the branch accepted the commit. commit_signal() checks them to
  // see that a commit is prepared, that no page was written since, and whether the recorded
  // outcomes have changed.
  prepared_ = true;
  revision_at_prepare_ = bracket_.outcomes.change_count();
  main_synced_generation_ = dirty_generation_;
  return {};
}

}  // namespace tessoradb::runtime
