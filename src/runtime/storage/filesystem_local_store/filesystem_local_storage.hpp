// The local store of a session: one append-only container file in the local
// root directory, holding one checksummed record per applied group (or, after
// a compaction, one snapshot record for everything before). Names live in
// memory with the file ranges of their values; values are read from the file
// on demand.
//
// Durability: a commit answers true only after its record (or the compacted
// container that holds it) is flushed to disk; `commit_unflushed` answers
// once it is written, and writers waiting for their tickets share a flush
// (see flush_tickets.hpp). After any input/output failure
// the store is poisoned, because memory and file may then disagree: reads,
// lists and commits fail with storage_unavailable until the directory is
// opened again, whose recovery settles whether the
// interrupted group survived.
//
// Growth: while open, the container may run on past its last record into
// zeros written ahead in chunks, so that a small append overwrites in place
// and its flush commits no size change; a large append is written once,
// extending the file by itself. Closing cuts the zeros; after a crash they
// are what a torn append leaves, and recovery cuts them.
//
// Exclusivity: an open-file-description lock on the lock file keeps a second
// store, in this or another process, from opening the same directory.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/domain/paced_walk.hpp"
#include "runtime/platform/file_system.hpp"
#include "runtime/storage/filesystem_local_store/compaction_copy.hpp"
#include "runtime/storage/filesystem_local_store/compaction_steps.hpp"
#include "runtime/storage/filesystem_local_store/compaction_thread.hpp"
#include "runtime/storage/filesystem_local_store/container_scan.hpp"
#include "runtime/storage/filesystem_local_store/group_projection.hpp"
#include "runtime/storage/filesystem_local_store/receipt_hasher.hpp"
#include "runtime/storage/filesystem_local_store/saved_index.hpp"
#include "runtime/storage/local_storage.hpp"

namespace tessoradb::runtime {

class FilesystemLocalStorage final : public LocalStorage {
 public:
  // The compaction threshold sessions use unless the host sets another.
  static constexpr std::uint64_t kDefaultCompactionThreshold = std::uint64_t{256} << 20;
  // A compaction's snapshot keeps the receipts of the newest this many
  // groups, and those of older ones only while all of them number at most
  // twice this and fewer than this many groups are known to follow them;
  // the rest are forgotten, so that a store's receipts, and what its open
  // reads, do not grow with its history. A caller repeats a commit whose
  // outcome it does not know right after it opens the store again, long
  // before its receipt can go. A receipt is forgotten only where a
  // snapshot leaves it out, so every reader of a container, whatever
  // build wrote it, answers a repeated group the same way.
  static constexpr std::size_t kRecentReceipts = 4096;
  // How far past its last record a container held in memory is kept
  // reserved, by the flushes (half of it at least). Not chosen by a
  // benchmark: a few one-row commits' worth, so that a reservation, which
  // holds the file's lock while the kernel finds its pages, keeps an append
  // of the next writer waiting for tens of microseconds at most.
  static constexpr std::uint64_t kReservedAhead = std::uint64_t{512} << 10;

  // Opens (creating when missing) the store in `root`, recovering the
  // container. A container of at least `threshold` bytes is compacted once a
  // commit leaves it at least twice the size of its live state; so is one of
  // any size whose dead bytes exceed both its live state and 64 MiB. That
  // commit starts the copy on a thread of the store's own and answers; the
  // copy follows the appends since, and the first commit after it caught up
  // installs it; one that would take the container past what the
  // compaction allows waits for the copy (see compaction.cpp).
  static Result<std::unique_ptr<FilesystemLocalStorage>> open_with_threshold(
      const platform::Path& root, std::uint64_t threshold);
  // The same over another file system (tests inject failures through it).
  static Result<std::unique_ptr<FilesystemLocalStorage>> open_with_threshold(
      std::shared_ptr<platform::FileSystem> file_system, const platform::Path& root,
      std::uint64_t threshold);

  ~FilesystemLocalStorage() override;
  FilesystemLocalStorage(const FilesystemLocalStorage&) = delete;
  FilesystemLocalStorage& operator=(const FilesystemLocalStorage&) = delete;

  Result<Bytes> read(const LocalName& name) override;
  Result<ValueSlice> read_slice(const LocalName& name, std::uint64_t offset,
                                std::size_t most) override;
  Result<std::vector<LocalName>> list(const LocalPrefix& prefix) override;
  Result<bool> commit(const GroupId& group, std::span<const LocalOperation> operations) override;
  Result<bool> commit_unflushed(const GroupId& group,
                                std::span<const LocalOperation> operations) override;
  FlushTicket flush_ticket() override { return flusher_->latest(flusher_); }
  // Always succeeds: closes the container and releases the owner lock.
  Result<void> close() override;
  // Waits for a compaction in flight and installs it: true when one was
  // installed, false when none was in flight. A copy that failed or could not
  // be installed is dropped, leaving the store as it was, and reported;
  // a failure after the new container took the old one's place poisons.
  Result<bool> finish_compaction();
  std::optional<OpenedValueDigest> opened_digest(const LocalName& name) const override;
  LocalCounterSnapshot counters() const override;
  // The records the open took from the saved index are checked against
  // their checksums here, `most` bytes per call (see saved_index.hpp).
  Result<bool> check_stored_records(std::uint64_t most) override;
  std::optional<std::string> stored_damage() const override { return damage_; }

  const platform::Path& root() const noexcept { return root_; }
  // How far the container's records reach: its size once closed. While
  // open the file may be longer by the zeros written ahead.
  std::uint64_t container_end() const noexcept { return end_; }
  // What the container would hold once compacted now: the live values,
  // their names and the receipts a snapshot keeps, with its framing.
  std::uint64_t compacted_size() const noexcept {
    return snapshot_size_ + local_codec::kSnapshotContainerOverhead;
  }
  // How far the open took the container from its saved index (0: it
  // scanned it all).
  std::uint64_t trusted_at_open() const noexcept { return trusted_end_; }
  // Whether a compaction has started and is not yet installed or dropped:
  // the next commit may wait for its copy or copy a step into it.
  bool compaction_in_flight() const noexcept { return compaction_.active() || finished_copy_; }
  // Whether the copy of the compaction in flight has caught up with the
  // appends and waits for a commit to install it.
  bool compaction_caught_up() const noexcept { return compaction_.parked(); }
  // The compaction steps the last commit ran, and how long each took.
  const local_store::CompactionStepTimes& last_compaction_steps() const noexcept {
    return compaction_steps_;
  }

 private:
  FilesystemLocalStorage(std::shared_ptr<platform::FileSystem> file_system, platform::Path root,
                         std::unique_ptr<platform::FileLock> owner_lock,
                         std::unique_ptr<platform::File> container, std::uint64_t threshold);

  // Rebuilds the index and receipts from the container, cutting a torn tail.
  Result<void> recover();
  // Takes the state a saved index holds for the records before its end.
  void adopt_saved_index(local_store::LoadedIndex loaded);
  // Writes the saved index of the container as it is, once every record is
  // durable; a failure only leaves the last one (or none) in place.
  platform::IoResult<void> save_index();
  // At close: saves the index when the open would otherwise scan much.
  void save_index_at_close() noexcept;
  // The container was replaced: no saved index describes it, and where its
  // last record starts is not known until the next append.
  // The records the open trusted were all checked before the copy began.
  void forget_saved_index() noexcept {
    saved_index_end_ = 0;
    last_record_offset_ = 0;
    trusted_end_ = 0;
    checked_end_ = 0;
  }
  // Checks what is left of the records the open trusted, at once; false
  // when any is damaged (a compaction must then not copy them).
  bool complete_stored_check() noexcept;
  // Whether any byte of `value` lies in a record the check found damaged.
  bool in_damaged_record(const local_index::IndexedValue& value) const noexcept;
  // Keeps the digests recovery took of values in records before `valid_end`.
  void keep_opened_digests(std::vector<local_store::ValueDigest> digests, std::uint64_t valid_end);
  // Closed, then poisoned.
  Result<void> refuse_unusable() const;
  // Takes a freshly recovered or replaced container, holding no zeros ahead.
  void adopt_container_end(std::uint64_t end) noexcept;
  // Cuts the zeros written ahead and flushes the cut; a failure leaves them
  // for the next open to cut.
  void cut_zeros_ahead() noexcept;
  // The invariants of the index, the receipts and the snapshot size, checked
  // together after recovery and after every applied group (debug builds
  // only).
#ifdef NDEBUG
  void assert_invariants() const noexcept {}
#else
  void assert_invariants() const;
  // The full check after every group, paced.
  mutable PacedWalk invariant_walk_;
#endif
  // The group written and indexed, its flush left to whoever waits for
  // `flush_ticket()`.
  Result<bool> apply_group(const GroupId& group, std::span<const LocalOperation> operations);
  // Appends the group as one GRP1 record and indexes it; `projection` is the
  // group's outcome over the index as it is, `located` its touched entries.
  Result<void> append_group(std::span<const LocalOperation> operations,
                            const local_index::Projection& projection,
                            const local_index::Located& located, const GroupId& group,
                            const local_codec::GroupPayload& payload, std::uint64_t offset,
                            std::uint64_t zeros_limit);
  // Writes a record (`header`, then `payload`) at `offset` in one gathered
  // write, with zeros ahead of the appends when it is small and the file
  // ends at it (`allocated` then grows past `record_end`).
  platform::IoResult<void> write_record(
      const std::array<std::uint8_t, local_codec::kRecordHeaderSize>& header,
      const local_codec::GroupPayload& payload, std::uint64_t offset, std::uint64_t record_end,
      std::uint64_t zeros_limit, std::uint64_t& allocated);
  // Writes a record whose payload has base64 parts, a slice of text at a
  // time.
  platform::IoResult<void> write_encoded_record(
      const std::array<std::uint8_t, local_codec::kRecordHeaderSize>& header,
      const local_codec::GroupPayload& payload, std::uint64_t offset);
  // The snapshot size once `operations` apply as `group`; as it is when
  // they cannot be projected (the commit then refuses them).
  std::uint64_t snapshot_size_after(const GroupId& group,
                                    std::span<const LocalOperation> operations) const;
  // How far zeros written ahead may take the file, for a live state whose
  // snapshot takes `snapshot_size`.
  std::uint64_t zeros_limit(std::uint64_t snapshot_size) const noexcept;
  // Whether the container holds exactly `payload` at `extent`.
  platform::IoResult<bool> stored_payload_equals(const local_index::Extent& extent,
                                                 const local_codec::GroupPayload& payload);
  // Freezes the state as it is for a compaction copy and starts it, unless
  // one is in flight, a finished one waits to be installed, or a failed one
  // deferred the next.
  void start_compaction() noexcept;
  // Moves a compaction whose copy has parked on. Inside a commit, installs
  // it only when it holds every record, flushed, so that the install only
  // renames; leaves a few records since its last round for its thread to
  // take after the commit's append (`follow_compaction`), and sends it on
  // to follow more. With `with_tail`, installs it whatever is left, copying
  // and flushing that. A copy whose appends since the freeze outgrew the
  // frozen state is dropped and the state frozen again, keeping the
  // fingerprints it took.
  platform::IoResult<void> advance_compaction(bool with_tail);
  // After a commit's append, for a parked copy or one a commit past the
  // bound leaves to its thread: the thread is to copy and flush every
  // record up to the commit's own before it parks, sent on if parked, while
  // the commit waits for its own flush; nothing is copied on the commit's
  // path.
  void follow_compaction() noexcept;
  // Whether a parked copy has stalled so far behind the appends that a
  // fresh freeze leaves a smaller container than installing it.
  bool copy_outgrown(const local_store::CompactedSnapshot& parked) const noexcept;
  // How much may be appended past the freeze of a copy whose compacted
  // state takes `compacted` before the copy counts as stalled.
  std::uint64_t stalled_carry(std::uint64_t compacted) const noexcept;
  // How far the container of a compaction in flight may reach, for a live
  // state whose snapshot takes `snapshot_size`: past where it first froze
  // the state by its compacted size, or to twice that size plus the
  // threshold where that is more; never past three times it plus the
  // threshold, or plus the floor where the threshold is smaller.
  std::uint64_t container_bound(std::uint64_t snapshot_size) const noexcept;
  // The most that bound may ever be: three times the compacted size plus
  // the threshold, or the floor past it where the threshold is smaller.
  std::uint64_t container_cap(std::uint64_t snapshot_size) const noexcept;
  // For a commit whose record would take the container past its bound:
  // whether it still fits under the cap, and either no commit left this
  // copy to its thread before or the copy is still further behind than an
  // install copies, so that the commit appends it, lending the copy a
  // bounded hand, and has the copy's thread catch up with it
  // (`follow_compaction`) instead of installing with the tail copied and
  // flushed first.
  bool install_waits_past_bound(std::uint64_t record, std::uint64_t snapshot_size) const noexcept;
  // Whether appending a record of `record` bytes would take the container
  // past that bound.
  bool past_container_bound(std::uint64_t record, std::uint64_t snapshot_size) const noexcept;
  // Before a record of `record` bytes is appended beside a running copy:
  // once the container is past half of what the bound lets it grow by, and
  // the copy has more left than the room before the bound, gives it a short
  // while to gain.
  void pace_compaction(std::uint64_t record, std::uint64_t snapshot_size) noexcept;
  // Does a bounded share of the running copy's work on the committing
  // thread, waiting a few milliseconds at most for the copy's thread to
  // let go of it. A commit about to append a record of `record` bytes past
  // the bound copies that much more, so that a copy whose thread gets no
  // core still gains on the appends.
  void lend_to_compaction(std::uint64_t record) noexcept;
  // Brings the compaction in flight to its install within this call: waits
  // for the copy to catch up, however long it has left, and installs it
  // with the few records appended since its last round. Nothing is copied
  // again.
  platform::IoResult<void> complete_compaction();
  // The state as it is, for a copy; throws when short of memory.
  local_store::CompactionSource frozen_source();
  // Counts a group recorded after the snapshot the store opened with.
  void note_recent_group(const GroupId& group);
  // Keeps the fingerprints of a finished copy and removes it.
  void drop_copy_keeping_receipts(local_store::CompactedSnapshot& copy) noexcept;
  // Keeps the fingerprints of a dropped copy and freezes the state again.
  void refreeze_compaction(local_store::CompactedSnapshot& copy) noexcept;
  // Closes and removes a finished copy not installed.
  void drop_finished_copy() noexcept;
  // No copy starts before the container has grown a while.
  void defer_compaction() noexcept;
  // Installs the finished copy, with the records appended since its last
  // round. A failure before the new container took the old one's place
  // drops the copy and leaves the store usable; one after poisons. With
  // `flush_directory_beside`, the rename is made durable by a directory
  // flush the copy's thread begins at once and the next flush of the
  // container waits for (a commit's, whose record follows); else here.
  platform::IoResult<void> install_compaction(bool flush_directory_beside);
  // That the copy's index is the live one moved into the new file (debug
  // builds only).
#ifdef NDEBUG
  void assert_installed_index(const local_store::CompactedSnapshot&, std::uint64_t) const noexcept {
  }
#else
  void assert_installed_index(const local_store::CompactedSnapshot& copy,
                              std::uint64_t frozen) const;
#endif

  std::shared_ptr<platform::FileSystem> file_system_;
  platform::Path root_;
  platform::Path container_path_;
  platform::Path compaction_path_;
  // Both present exactly while the store is open.
  std::unique_ptr<platform::FileLock> owner_lock_;
  std::unique_ptr<platform::File> container_;

  local_index::Index index_;
  local_index::Receipts receipts_;
  // The groups recovered from the log after its snapshot or appended since
  // open, each with the container range of its payload. Hashing every group
  // as it is written or recovered would cost the committing caller a second
  // pass over its bytes; a fingerprint is needed only when a compaction
  // writes it, and a repeated commit is judged by comparing its payload with
  // the stored one. Disjoint from `receipts_`.
  std::map<GroupId, local_index::Extent> unhashed_receipts_;
  // The groups whose order the store knows (those after the snapshot it
  // opened with, then every one applied since, across compactions): how
  // many, and the newest `kRecentReceipts` of them, oldest first. They
  // choose only which receipts the next snapshot keeps; what a commit
  // answers depends on the receipts alone, which always match the
  // container's.
  std::deque<GroupId> recent_groups_;
  std::uint64_t ordered_groups_ = 0;
  // Fingerprints appended groups off the caller's thread; stopped by close.
  local_store::ReceiptHasher receipt_hasher_;
  // Fingerprints of unhashed groups that commits took themselves, handed to
  // the next copy with the hasher's.
  std::vector<std::pair<GroupId, wire::Sha256>> owner_fingerprints_;
  // The compaction copy in flight, if any, of the container up to
  // `compaction_frozen_end_`; cancelled by close. While it runs, `receipts_`
  // stays as it is: the copy reads it.
  local_store::CompactionCopy compaction_;
  std::uint64_t compaction_frozen_end_ = 0;
  // Where the compaction first froze the state: the container's bound is
  // measured from there, so that freezing it again does not move the bound.
  std::uint64_t compaction_bound_base_ = 0;
  // A copy taken from `compaction_` while it is installed.
  std::optional<local_store::CompactedSnapshot> finished_copy_;
  // How often this compaction froze the state again.
  int compaction_refreezes_ = 0;
  // Whether a commit past the bound caught this compaction's copy up and
  // left its install to the next commit, which installs it whatever it
  // finds.
  bool caught_up_past_bound_ = false;
  // No copy starts while the container ends before this.
  std::uint64_t next_compaction_end_ = 0;
  // The digests recovery took of the values it read, ascending by offset;
  // emptied by the first commit, whose compaction could move values.
  std::vector<local_store::ValueDigest> opened_digests_;
  // Where the last record starts (0 while not known, after a compaction
  // until the next append); the covered end of the saved index that
  // describes this container (0 for none).
  std::uint64_t last_record_offset_ = 0;
  std::uint64_t saved_index_end_ = 0;
  // The records before `trusted_end_` were taken from the saved index
  // without their checksums; those before `checked_end_` have been checked
  // since. `checking_` is the record being checked, `damage_` what the check
  // found first and `damaged_` the ranges of the records found damaged,
  // whose values are refused.
  struct RecordCheck {
    std::uint64_t payload_offset = 0;
    std::uint64_t payload_length = 0;
    std::uint32_t expected_crc = 0;
    std::uint64_t done = 0;
    local_codec::Crc32 crc;
  };
  std::uint64_t trusted_end_ = 0;
  std::uint64_t checked_end_ = 0;
  std::optional<RecordCheck> checking_;
  std::optional<std::string> damage_;
  std::vector<local_index::Extent> damaged_;
  // The last payload's buffer, for the next group: a fresh one of a large
  // group costs a page fault per page. At most 4 MiB is kept.
  Bytes spare_payload_;
  LocalCounterSnapshot counters_;
  // The size an SNP1 payload of the index and receipts would have; kept equal
  // to that after every applied group.
  std::uint64_t snapshot_size_ = local_codec::kSnapshotFixedBytes;
  std::uint64_t threshold_;
  // Where the next record goes, and the file's size: past `end_` lie only
  // zeros written ahead.
  std::uint64_t end_ = 0;
  std::uint64_t allocated_ = 0;
  // `end_` once its records are written, for the compaction copy to follow.
  std::atomic<std::uint64_t> appended_end_{0};
  // Flushes the container for the tickets of appended groups, on whichever
  // thread waits first. A failed flush poisons the store.
  std::shared_ptr<GroupFlusher> flusher_;
  // Off where the file lives in memory: there writing zeros ahead only adds
  // a copy to every append.
  bool grows_ahead_ = true;
  bool poisoned_ = false;
  local_store::CompactionStepTimes compaction_steps_;
};

}  // namespace tessoradb::runtime
