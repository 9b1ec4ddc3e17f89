// The main database file as a view of the branch's pieces, and the
// checkpoint traffic that moves committed pages into it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "runtime/branch/branch_catalogue.hpp"
#include "runtime/capture/capture_errors.hpp"
#include "runtime/capture/page_span.hpp"
#include "runtime/capture/wal_capture/wal_capture.hpp"

namespace tessoradb::runtime {
namespace {

Result<std::uint64_t> file_size(const WalMainFile& main_file) {
  if (main_file.piece_count > WalMainFile::kMaxPieceCount) {
    return std::unexpected(capture::main_size_overflowed());
  }
  return main_file.piece_count * kWalPageSize;
}

std::unexpected<TessoraDbRuntimeError> no_main_file() {
  return std::unexpected(capture::no_main_manifest());
}

}  // namespace

Result<Bytes> WalCapture::read_view_page(std::uint64_t index, const std::optional<Digest>& digest) {
  if (!digest) return Bytes(kWalPageSize, 0);
  // A page read before needs no owner job: readers stay off the thread a
  // committing connection appends on.
  if (auto kept = database_->view_pages().find(*digest)) return Bytes(*kept);
  auto read = access_.call(
      [index, digest](LocalBranch& branch) { return branch.read_manifest_piece(index, *digest); });
  // Only what the branch served from its own store, checked against the
  // name, is kept: a piece fetched for a sparse read is kept at a later
  // read, once the branch holds it.
  const bool from_branch = read.has_value();
  auto page = resolve_sparse_piece_access(access_, sparse_.get(), index, std::move(read));
  if (!page) return page;
  if (page->size() != kWalPageSize) {
    return std::unexpected(capture::main_write_not_one_page());
  }
  if (from_branch) database_->view_pages().keep(*digest, std::make_shared<const Bytes>(*page));
  return page;
}

Result<Bytes> WalCapture::main_read(std::uint64_t offset, std::uint64_t length) {
  if (auto open = require_open(); !open) return std::unexpected(std::move(open.error()));
  // The digests of the pages the read touches, copied under the lock: a
  // checkpoint changing the view meanwhile does not change this read.
  std::uint64_t size = 0;
  const std::uint64_t first_page = offset / kWalPageSize;
  std::vector<std::optional<Digest>> digests;
  std::vector<std::shared_ptr<const Bytes>> held;
  {
    auto lock = database_->read();
    const WalDatabaseState& state = database_->state();
    if (!state.main_file) return no_main_file();
    auto bytes = file_size(*state.main_file);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    size = *bytes;
    if (offset < size && length > 0) {
      const std::uint64_t last = offset + std::min(length, size - offset);
      for (std::uint64_t page = first_page; page * kWalPageSize < last; ++page) {
        digests.push_back(state.main_file->digest(page));
        held.push_back(state.main_file->held_page(page));
      }
    }
  }
  return read_page_span(offset, length, size, [&](std::uint64_t index) -> Result<Bytes> {
    if (const auto& kept = held[index - first_page]) return Bytes(*kept);
    std::optional<Digest> digest = digests[index - first_page];
    for (;;) {
      Result<Bytes> page = read_view_page(index, digest);
      if (page) return page;
      // A checkpoint may have moved another version in since the digest was
      // copied, and the branch let the copied one go: the version the view
      // names now is read instead. A failure to read the version the view
      // still names is the read's.
      std::optional<Digest> now;
      {
        auto lock = database_->read();
        const WalDatabaseState& state = database_->state();
        if (!state.main_file) return page;
        now = state.main_file->digest(index);
      }
      if (!now || now == digest) return page;
      digest = now;
    }
  });
}

Result<void> WalCapture::main_write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (auto writable = require_writable(); !writable) return writable;
  if (auto guard = require_checkpoint(); !guard) return guard;
  if (offset % kWalPageSize != 0) {
    return std::unexpected(capture::main_write_unaligned());
  }
  if (bytes.size() != kWalPageSize) {
    return std::unexpected(capture::main_write_not_one_page());
  }
  const std::uint64_t index = offset / kWalPageSize;
  std::optional<Digest> known;
  {
    auto lock = database_->read();
    known = database_->state().known_page_digest(last_page_read_, index, bytes);
  }
  // Hashed off the lock: the other connections read the log meanwhile.
  const Digest digest = known ? *known : Digest::of(bytes);
  {
    auto lock = database_->read();
    const WalDatabaseState& state = database_->state();
    if (!state.bookmark || state.scanned_end == 0) {
      return fail(ErrorKind::ContractViolation, "checkpoint main write has no committed WAL frame");
    }
    if (!state.committed_pages.contains({index, digest})) {
      return fail(ErrorKind::ContractViolation,
                  "checkpoint bytes are not a committed WAL page version");
    }
  }
  ++verified_pages_;
  if (!database_->publishes_views()) {
    // The branch may never be told of this page while the session's view
    // stands: the main file keeps its bytes itself.
    auto lock = database_->write();
    WalDatabaseState& state = database_->state();
    if (!state.main_file) return no_main_file();
    state.main_file->hold(index, digest,
                          std::make_shared<const Bytes>(bytes.begin(), bytes.end()));
    return {};
  }
  // The image's version too: the checkpoint may run beside another
  // connection's writer, whose next commit supersedes it while the main file
  // serves it. In the same call the branch learns that the view names it, so
  // no commit in between releases it; and no view another capture built
  // before the main file changed arrives after it.
  bool changed = false;
  {
    auto order = database_->view_order();
    auto kept =
        access_.call([index, &digest, bytes, &changed](LocalBranch& branch) -> Result<bool> {
          auto manifest = branch.current_piece_digests();
          if (!manifest) return std::unexpected(std::move(manifest.error()));
          changed = index >= (*manifest)->size() || (**manifest)[index] != digest;
          return branch.keep_checkpointed_piece(index, digest, bytes);
        });
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (auto updated = update_main_file(index, digest); !updated) return updated;
  }
  // The view now serves an older version than the branch's image: the
  // branch must keep that piece.
  if (changed) return push_wal_view();
  return {};
}

Result<void> WalCapture::update_main_file(std::uint64_t index, const Digest& digest) {
  auto lock = database_->write();
  WalDatabaseState& state = database_->state();
  if (!state.main_file) return no_main_file();
  state.main_file->update(index, digest);
  return {};
}

Result<void> WalCapture::main_truncate(std::uint64_t size) {
  if (auto writable = require_writable(); !writable) return writable;
  if (auto guard = require_checkpoint(); !guard) return guard;
  if (size % kWalPageSize != 0) {
    return std::unexpected(capture::main_truncate_unaligned());
  }
  const std::uint64_t pages = size / kWalPageSize;
  {
    auto lock = database_->read();
    if (!database_->state().committed_page_counts.contains(pages)) {
      return fail(ErrorKind::ContractViolation,
                  "checkpoint cannot change the committed main-file size");
    }
  }
  auto lock = database_->write();
  WalDatabaseState& state = database_->state();
  if (!state.main_file) return no_main_file();
  state.main_file->truncate(pages);
  return {};
}

Result<void> WalCapture::main_sync() {
  return require_checkpoint();
}

Result<std::uint64_t> WalCapture::main_file_size() const {
  if (auto open = require_open(); !open) return std::unexpected(std::move(open.error()));
  auto lock = database_->read();
  const WalDatabaseState& state = database_->state();
  if (!state.main_file) return no_main_file();
  return file_size(*state.main_file);
}

Result<void> WalCapture::reset_main_file_if_wal_empty() {
  // The branch is asked with no lock held: readers and commits go on while
  // the database owner answers. The image it gave still stands for the
  // view if, under the lock, the log is still empty and no commit was
  // counted since: a log once written is emptied again only by a checkpoint
  // (this one) or a rebase, which counts as a commit, and a commit's append
  // comes after its log write. Should the count move anyway, a last attempt
  // holds the lock across the reply.
  // A log kept apart from the branch's view holds its main file's pages
  // itself and never trades them for the branch's image: it asks the branch
  // nothing while it works.
  if (!database_->publishes_views()) return {};
  constexpr int kUnlockedAttempts = 3;
  for (int attempt = 0;; ++attempt) {
    const bool locked_across = attempt == kUnlockedAttempts;
    std::uint64_t commits = 0;
    std::unique_lock<std::shared_mutex> held;
    if (locked_across) {
      held = database_->write();
      if (!database_->state().wal.empty()) return {};
    } else {
      auto lock = database_->read();
      if (!database_->state().wal.empty()) return {};
      commits = database_->commits();
    }
    auto manifest =
        access_.call([](LocalBranch& branch) { return branch.current_piece_digests(); });
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    if (!locked_across) {
      held = database_->write();
      if (!database_->state().wal.empty()) return {};
      if (database_->commits() != commits) continue;
    }
    WalDatabaseState& state = database_->state();
    state.main_file.emplace(std::move(*manifest));
    state.committed_pages.clear();
    state.committed_page_counts.clear();
    return {};
  }
}

Result<Bytes> WalCapture::read_committed_piece(std::uint64_t index) {
  return resolve_sparse_piece_access(
      access_, sparse_.get(), index,
      access_.call([index](LocalBranch& branch) { return branch.read_piece(index); }));
}

}  // namespace tessoradb::runtime
