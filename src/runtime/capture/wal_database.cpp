/*
 * Keeps the page-by-page picture of the main database file, the log's memory and its cache of
 * committed frames, and decides which connection may change the log. The first attach installs the
 * main file over a manifest; checkpointed pages and truncations then layer over that base, and
 * lookups resolve through the layers. The main-file and state methods and place_log take no lock,
 * so their caller holds the state lock, while attaching, rebasing and the mutation calls lock for
 * themselves.
 */
#include "runtime/capture/wal_database.hpp"

#include <algorithm>
#include <cstring>

#include "runtime/capture/capture_errors.hpp"

namespace tessoradb::runtime {

std::optional<Digest> WalMainFile::digest(std::uint64_t index) const {
  // Checked first because truncate leaves the base whole: cut to 3 pages, a base of 10 still has
  // an entry at index 5.
  if (index >= piece_count) return std::nullopt;
  if (auto it = overrides.find(index); it != overrides.end()) return it->second;
  if (base && index < base->size()) return (*base)[index];
  return std::nullopt;
}

WalView WalMainFile::view() const {
  WalView pages;
  pages.reserve(piece_count);
  // A page without a digest still gets its empty entry, so a position in the view is the page's
  // index.
  for (std::uint64_t index = 0; index < piece_count; ++index) pages.push_back(digest(index));
  return pages;
}

void WalMainFile::update(std::uint64_t index, const Digest& piece) {
  // Bytes from an earlier hold belong to the version being replaced.
  held.erase(index);
  if (base && index < base->size() && (*base)[index] == piece) {
    overrides.erase(index);
  } else {
    overrides.insert_or_assign(index, piece);
  }
  // Writing index 7 into a file of 5 pages makes it 8 pages long.
  piece_count = std::max(piece_count, index + 1);
}

void WalMainFile::hold(std::uint64_t index, const Digest& piece,
                       std::shared_ptr<const Bytes> bytes) {
  overrides.insert_or_assign(index, piece);
  held.insert_or_assign(index, std::move(bytes));
  piece_count = std::max(piece_count, index + 1);
}

std::shared_ptr<const Bytes> WalMainFile::held_page(std::uint64_t index) const {
  if (index >= piece_count) return nullptr;
  auto it = held.find(index);
  return it == held.end() ? nullptr : it->second;
}

void WalMainFile::truncate(std::uint64_t pages) {
  piece_count = pages;
  // Indexes start at zero, so cutting to 3 pages keeps 0 to 2 and erases from 3 on.
  overrides.erase(overrides.lower_bound(pages), overrides.end());
  held.erase(held.lower_bound(pages), held.end());
}

void WalDatabaseState::empty_log() noexcept {
  forget_committed_frames();
  wal.resize(0);
  bound_log_memory();
}

std::optional<Digest> WalDatabaseState::known_page_digest(
    std::uint64_t offset, std::uint64_t index, std::span<const std::uint8_t> bytes) const noexcept {
  const auto found = committed_frames.find(offset);
  if (found == committed_frames.end() || found->second.index != index) return std::nullopt;
  // The first test keeps the subtraction from wrapping; the second rejects a range running past
  // the log's end.
  if (offset > wal.size() || wal.size() - offset < bytes.size()) return std::nullopt;
  if (std::memcmp(wal.data() + offset, bytes.data(), bytes.size()) != 0) return std::nullopt;
  return found->second.digest;
}

void WalDatabaseState::bound_log_memory() noexcept {
  wal.shrink_capacity(kRetainedLogBytes);
  spare_wal.shrink_capacity(kRetainedLogBytes);
}

void WalDatabase::place_log(std::uint64_t transaction_bytes, std::uint64_t more) noexcept {
  if (!log_file_ || state_.wal.in_file()) return;
  // Tried once per transaction, where it crosses the bound.
  const std::uint64_t after = log_file_->after_bytes;
  // Passes only for the write that reaches the bound: with a bound of 32 MiB and 30 written, 1
  // more stays in memory and 2 more moves the log. Subtracting avoids overflowing a sum.
  if (transaction_bytes >= after || more < after - transaction_bytes) return;
  (void)state_.wal.move_to_file(log_file_->directory);
}

Result<std::uint64_t> WalDatabase::attach(FrozenManifest manifest) {
  auto lock = write();
  if (state_.connection_count == UINT64_MAX) {
    return fail(ErrorKind::InternalFailure, "WAL connection count overflowed");
  }
  if (state_.next_connection_identity == UINT64_MAX) {
    return fail(ErrorKind::InternalFailure, "WAL connection identity overflowed");
  }
  if (state_.connection_count > 0) {
    if (!state_.main_file) {
      return std::unexpected(capture::no_main_manifest());
    }
  } else {
    if (state_.main_file) {
      return fail(ErrorKind::InternalFailure, "detached WAL state retained a main manifest");
    }
    state_.main_file.emplace(std::move(manifest));
  }
  ++state_.connection_count;
  // Identities are not reused after a detach, and counting from 1 leaves 0 unissued.
  return state_.next_connection_identity++;
}

Result<std::optional<WalView>> WalDatabase::reset_after_database_rebase(FrozenManifest manifest) {
  // Held to the end, so no connection can gain mutation ownership halfway through the reset.
  std::lock_guard mutation(mutation_lock_);
  if (mutation_owner_) {
    return fail(ErrorKind::InternalFailure, "database rebase retained WAL mutation ownership");
  }
  auto lock = write();
  note_commit();
  // The memory stays for the log over the new image.
  state_.empty_log();
  // These three describe positions in the log just emptied, so they go with it.
  state_.bookmark.reset();
  state_.last_padding.reset();
  state_.scanned_end = 0;
  if (state_.connection_count > 0) {
    state_.main_file.emplace(std::move(manifest));
  } else {
    state_.main_file.reset();
  }
  state_.committed_pages.clear();
  state_.committed_page_counts.clear();
  if (!state_.main_file) return std::optional<WalView>();
  return std::optional<WalView>(state_.main_file->view());
}

void WalDatabase::acquire_mutation(std::uint64_t identity) {
  std::unique_lock lock(mutation_lock_);
  // The owner passes at once when it asks again; nothing is counted, so a single release ends its
  // ownership.
  mutation_released_.wait(lock, [&] { return !mutation_owner_ || *mutation_owner_ == identity; });
  mutation_owner_ = identity;
}

Result<void> WalDatabase::release_mutation(std::uint64_t identity) {
  {
    std::lock_guard lock(mutation_lock_);
    // Also true when nobody owns mutation, so a second release fails.
    if (mutation_owner_ != identity) {
      return fail(ErrorKind::InternalFailure, "WAL mutation ownership changed unexpectedly");
    }
    mutation_owner_.reset();
  }
  mutation_released_.notify_all();
  return {};
}

std::optional<std::uint64_t> WalDatabase::mutation_owner() const {
  std::lock_guard lock(mutation_lock_);
  return mutation_owner_;
}

}  // namespace tessoradb::runtime
