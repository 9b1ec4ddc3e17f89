// `WalDatabase`: what the connections of one WAL-profile session share. The
// write-ahead log's bytes, the position up to which its commits have been
// captured and the view of the main database file live in a
// `WalDatabaseState` behind a reader-writer lock; which connection may
// mutate the log lives behind a mutex with a condition variable. Where both
// are held the mutation mutex comes first. A third mutex orders the views
// the captures report to the branch (see `view_order`). The view's page
// cache has a leaf lock of its own.
//
// The locks are plain: an exception that escaped while one was held leaves
// it usable and the state as it stands.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "runtime/branch/local_branch/wal_view.hpp"
#include "runtime/branch/manifest.hpp"
#include "runtime/capture/view_page_cache.hpp"
#include "runtime/capture/wal_scan.hpp"
#include "runtime/domain/bytes.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/platform/growable_buffer.hpp"

namespace tessoradb::runtime {

// The main database file as SQLite sees it: the branch's image at the last
// view reset, with the pages checkpoints have copied in since.
struct WalMainFile {
  // 2^48 - 1 pages: sizes in bytes stay far from 64-bit overflow.
  static constexpr std::uint64_t kMaxPieceCount = (std::uint64_t{1} << 48) - 1;

  explicit WalMainFile(FrozenManifest manifest)
      : base(std::move(manifest)), piece_count(base ? base->size() : 0) {}

  // The piece the file holds at `index`: none past the end, else the
  // override, else the base's digest, else none (a page the file grew to
  // without a checkpoint write, which reads as zeros).
  std::optional<Digest> digest(std::uint64_t index) const;
  // One entry per page, as the branch keeps it.
  WalView view() const;
  // Records a checkpointed page; an override equal to the base is dropped.
  void update(std::uint64_t index, const Digest& piece);
  // Records a checkpointed page whose bytes the file keeps itself: the
  // branch was never told of it (see `WalDatabase::create_unpublished`).
  void hold(std::uint64_t index, const Digest& piece, std::shared_ptr<const Bytes> bytes);
  // The bytes `hold` keeps for `index`, if any.
  std::shared_ptr<const Bytes> held_page(std::uint64_t index) const;
  // Cuts the file to `pages`, dropping the overrides above it.
  void truncate(std::uint64_t pages);

  FrozenManifest base;
  std::map<std::uint64_t, Digest> overrides;
  // At most one page's bytes per index, each the version `digest` names.
  std::map<std::uint64_t, std::shared_ptr<const Bytes>> held;
  std::uint64_t piece_count = 0;
};

struct WalDatabaseState {
  // The most memory the log keeps mapped past its contents once a bracket
  // ends (and the spare likewise). The next generation of the log writes
  // into it without a page fault, where fresh memory has the kernel zero
  // each page at its first write; memory a large transaction grew the log
  // into goes back once its generation ends. The default forced checkpoint
  // threshold: a log under the default checkpoint limits stays below it, so
  // an ordinary generation's memory is all kept. public_call_cost_bench
  // BM_OneRowCommit chose it: its log generations end at 64 to 66 MiB, the
  // soft checkpoint running a little after the log passes its limit.
  static constexpr std::size_t kRetainedLogBytes = std::size_t{128} << 20;

  // Empties the log, keeping memory as `bound_log_memory` does.
  void empty_log() noexcept;
  // Gives back what the log and the spare map past the bound.
  void bound_log_memory() noexcept;

  std::optional<WalBookmark> bookmark;
  // Padding frames after the captured commit frame; none when zero or
  // invalidated.
  std::optional<std::uint64_t> last_padding;
  // The log's whole contents; its length is the log file's size.
  platform::GrowableBuffer wal;
  // Empty; the memory of an earlier generation of the log, which the next
  // generation is written into: memory fresh from the kernel would cost a
  // page fault at the first write of each page, every generation. Bounded
  // with the log's own.
  platform::GrowableBuffer spare_wal;
  // Up to where the last successful scan examined frames; 0 when
  // invalidated.
  std::uint64_t scanned_end = 0;
  // Present exactly while a capture is attached. Readers copy what they need
  // of it under the lock, so a checkpoint may change it in place.
  std::optional<WalMainFile> main_file;
  // A page version: its index and the digest of its bytes.
  struct PageVersionHash {
    std::size_t operator()(const std::pair<std::uint64_t, Digest>& version) const noexcept {
      // The digest's bytes are already uniform; the index tells apart the
      // same bytes at two pages.
      return std::hash<Digest>{}(version.second) ^ (version.first * 0x9e3779b97f4a7c15ULL);
    }
  };
  // Every page version the captured commits produced (what a checkpoint may
  // copy into the main file) and every size they reached (what it may
  // truncate it to). Hashed: every commit adds its pages, and a tree of a
  // whole log generation's versions cost a walk of cold nodes per page.
  std::unordered_set<std::pair<std::uint64_t, Digest>, PageVersionHash> committed_pages;
  // The committed page versions whose bytes still stand in the log, by the
  // offset of those bytes: a checkpoint copies each version out of the log
  // and back, and comparing the bytes with the log's costs a fraction of
  // hashing them again. Only a cache: forgotten whole whenever bytes below
  // `committed_frames_end` change.
  struct CommittedFrame {
    std::uint64_t index = 0;
    Digest digest;
  };
  std::unordered_map<std::uint64_t, CommittedFrame> committed_frames;
  std::uint64_t committed_frames_end = 0;
  // Before the log's bytes from `offset` on change.
  void note_log_change_from(std::uint64_t offset) noexcept {
    if (offset < committed_frames_end) forget_committed_frames();
  }
  void forget_committed_frames() noexcept {
    committed_frames.clear();
    committed_frames_end = 0;
  }
  // The digest of `bytes` as page `index`, known without hashing when they
  // equal the committed version standing at `offset`.
  std::optional<Digest> known_page_digest(std::uint64_t offset, std::uint64_t index,
                                          std::span<const std::uint8_t> bytes) const noexcept;
  std::set<std::uint64_t> committed_page_counts;
  std::uint64_t connection_count = 0;
  std::uint64_t next_connection_identity = 1;
  // A durable local commit may never have been published to SQLite's WAL
  // index: every connection may read stale pages. Transaction brackets are
  // refused until the last capture detaches; the next attach starts from
  // the branch, which holds the commit.
  bool diverged = false;
};

// Where a large transaction's log goes: an unnamed file of `directory` once
// one transaction has written `after_bytes` to it. In memory, the log of a
// value of hundreds of megabytes would stand beside the copies the host and
// SQLite hold of it while the statement runs; in the file the kernel holds
// it, and reads fault it in. The log is in memory again once it empties.
struct WalLogFile {
  // Past most transactions, so that their log stays in memory, written
  // without a system call; large_value_bench LargeValue/128 measures the
  // peak.
  static constexpr std::uint64_t kDefaultAfterBytes = std::uint64_t{32} << 20;

  platform::Path directory;
  std::uint64_t after_bytes = kDefaultAfterBytes;
};

class WalDatabase {
 public:
  // An empty database: no log, no view, identities from 1; its log stays in
  // memory unless `log_file` names where a large transaction's goes.
  static std::shared_ptr<WalDatabase> create(std::optional<WalLogFile> log_file = std::nullopt) {
    auto database = std::make_shared<WalDatabase>();
    database->log_file_ = std::move(log_file);
    return database;
  }
  // The same for connections that work beside the session's own over the
  // branch's current image (a replay run while the session's connections
  // still read the image before a rebase): its captures never report a
  // view to the branch, nor withdraw one, so the pieces the session's view
  // serves stay protected until the switch. A checkpoint keeps the pages it
  // moves into the main file in memory (`WalMainFile::hold`) instead of
  // asking the branch to keep them, so its log can restart and stay small
  // however many commits it takes.
  static std::shared_ptr<WalDatabase> create_unpublished() {
    auto database = std::make_shared<WalDatabase>();
    database->publishes_views_ = false;
    return database;
  }
  // Whether captures report this database's view to the branch.
  bool publishes_views() const noexcept { return publishes_views_; }

  // Under the write lock, before a transaction that has written
  // `transaction_bytes` to the log writes `more`: moves the log into its file
  // when this write crosses the bound. A file that cannot be made or take
  // the log leaves it in memory.
  void place_log(std::uint64_t transaction_bytes, std::uint64_t more) noexcept;

  // A capture attaches: the first one installs the main file over
  // `manifest`, later ones keep the existing view. Answers the capture's
  // connection identity. internal_failure when the connection count or
  // identity would overflow, and when the shared state contradicts the
  // attachment (`capture::no_main_manifest`, or a detached state that kept
  // its manifest).
  Result<std::uint64_t> attach(FrozenManifest manifest);

  // After a rebase replaced the branch's image: forgets the log and the
  // captured position and installs a view over `manifest` (none when no
  // capture is attached). Answers the view the caller must hand to the
  // branch. internal_failure while a connection owns mutation, changing
  // nothing.
  Result<std::optional<WalView>> reset_after_database_rebase(FrozenManifest manifest);

  std::shared_lock<std::shared_mutex> read() const { return std::shared_lock(state_lock_); }
  std::unique_lock<std::shared_mutex> write() { return std::unique_lock(state_lock_); }
  // Only under the lock `read` or `write` returned.
  WalDatabaseState& state() noexcept { return state_; }
  const WalDatabaseState& state() const noexcept { return state_; }

  // Mutation ownership: at most one connection changes the log at a time.
  // `acquire_mutation` waits, without limit, while another identity owns it.
  void acquire_mutation(std::uint64_t identity);
  // internal_failure when `identity` is not the owner.
  Result<void> release_mutation(std::uint64_t identity);
  std::optional<std::uint64_t> mutation_owner() const;

  // Held by whoever builds a view and hands it to the branch, from building
  // it to the branch's reply, so views reach the branch in the order they
  // were built: a stale view arriving last could unprotect a piece a
  // checkpointed page still needs. Taken before the state lock, never while
  // waiting for mutation ownership.
  std::unique_lock<std::mutex> view_order() { return std::unique_lock(view_lock_); }

  // Counts every captured commit and every rebase, so that a connection can
  // tell that someone else changed the database (see foreign_commits.hpp).
  // Bumped before SQLite publishes the commit to other connections.
  void note_commit() noexcept { commits_.fetch_add(1, std::memory_order_acq_rel); }
  std::uint64_t commits() const noexcept { return commits_.load(std::memory_order_acquire); }

  // Main-file pages recently read, for any thread (view_page_cache.hpp).
  ViewPageCache& view_pages() noexcept { return view_pages_; }

 private:
  mutable std::shared_mutex state_lock_;
  WalDatabaseState state_;

  mutable std::mutex mutation_lock_;
  std::condition_variable mutation_released_;
  std::optional<std::uint64_t> mutation_owner_;

  std::mutex view_lock_;
  std::atomic<std::uint64_t> commits_{0};
  ViewPageCache view_pages_;
  bool publishes_views_ = true;
  std::optional<WalLogFile> log_file_;
};

}  // namespace tessoradb::runtime
