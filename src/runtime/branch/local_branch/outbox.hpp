// `Outbox`: the branch's local commits not yet published, in memory as the
// branch keeps them between its groups ("branch/outbox/" records, and the
// checkpoint of them at "branch/outbox-checkpoint").
//
// No commit holds its recipe: a database that never publishes would keep
// every recipe it recorded for its whole session. The outbox record is the
// recipe's durable copy, read back by the few that need it (publication,
// rebase, a repeated transaction, replay completion) through `with_recipe`,
// which refuses a record whose bytes no longer match by its name.
//
// A commit stays in memory as a `PendingEntries` entry of 32 bytes, and in
// the index as 10 to 12 more; its after image's digest too unless the
// checkpoint an open believed keeps it (`let_go_of_checkpointed_images`).
//
// The outbox never writes: the branch writes every group, and tells the
// outbox what its group applied (`append`, `remove_prefix`, `clear`,
// `checkpoint_written`). It reads the store for what it loads at open, the
// recipes and the check of the records the open did not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/branch/local_branch/outbox_index.hpp"
#include "runtime/branch/local_branch/pending_entries.hpp"
#include "runtime/branch/manifest.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/paced_walk.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/storage/local_storage.hpp"

namespace tessoradb::runtime::local_branch {

// Records the open trusted, read for the check but not yet decoded: the
// bytes and what each must hold apart from its recipe. It owns all it
// holds, so its check can run on any thread while the branch goes on.
struct PendingRecordBatch {
  struct Record {
    LocalName name;
    // None when the record is missing.
    std::optional<Bytes> bytes;
    LocalCommit expected;
    // False when memory had let go of the commit's after images: `expected`
    // then names their pages with zero digests, and only the pages count.
    bool digests_known = true;
  };
  std::vector<Record> records;
  // The sequence after the last record read.
  std::uint64_t end = 0;
  // The bytes of every record together.
  std::size_t byte_count = 0;
  // A record longer than a turn's share is read alone, a slice per turn:
  // then the length of the last record, of which `bytes` holds a prefix.
  std::optional<std::uint64_t> unfinished_length;

  // Every record read whole: ready for its check.
  bool complete() const noexcept { return !unfinished_length; }

  // The refusal a reader would give the first record that is missing, does
  // not decode or holds another commit; none when every one is intact.
  std::optional<std::string> first_damage() const;
};

class Outbox {
 public:
  // Sequences [first, end).
  using SequenceRange = std::pair<std::uint64_t, std::uint64_t>;

  // --- The commits, in sequence order, each read in place

  std::size_t size() const noexcept { return commits_.size(); }
  bool empty() const noexcept { return commits_.empty(); }
  PendingCommit operator[](std::size_t position) const noexcept { return commits_[position]; }
  // Where the commit of `transaction_id` stands, if any, found without a
  // walk.
  std::optional<std::size_t> find(const TransactionId& transaction_id) const noexcept;
  std::vector<TransactionId> transaction_ids() const;
  // Equal to the first commits, in order, recipes aside.
  bool starts_with(std::span<const LocalCommit> commits) const {
    return commits_.same_apart_from_recipes(commits);
  }
  // The image the commits from position `first` on make of `image`, or the
  // first apply failure. A commit whose after image memory let go of is
  // taken to write the version `live` holds at its page: the last commit to
  // write a page leaves `live`'s version there, so compared with `live` the
  // result checks every count and every page those commits leave alone.
  Result<FrozenManifest> image_over(std::vector<Digest> image, std::size_t first,
                                    std::span<const Digest> live) const;
  // Replays every commit on `manifest`, or the first apply failure; every
  // after image in memory (an open, before it lets go of any).
  Result<void> apply_to(ManifestState& manifest) const;

  // --- What an applied group changed

  // What a published prefix gave back, for the caller to free when that
  // costs nobody a wait.
  struct Released {
    PendingEntries::Released commits;
    OutboxIndex::Storage index;
  };
  // A commit whose record the group wrote, at the clock's next sequence;
  // kept without its recipe.
  void append(const LocalCommit& commit);
  // The first `count` commits, published.
  Released remove_prefix(std::size_t count);
  // Every commit, consumed by a rebase.
  void clear() noexcept;

  // --- Recipes, read back from the records
  //
  // The commit at `position` with its recipe, and the first `count` of
  // them. integrity_error naming the record when it is missing, does not
  // decode or holds another commit; the store's own failures.
  Result<LocalCommit> with_recipe(LocalStorage& storage, std::size_t position) const;
  Result<std::vector<LocalCommit>> with_recipes(LocalStorage& storage, std::size_t count) const;

  // --- Open (outbox_load.cpp)
  //
  // From the checkpoint when that still describes the records, else from
  // the records, each decoded and checked: integrity_error for a damaged
  // record, a name that disagrees with its record, a repeated transaction,
  // a gap, or an end other than `next_commit`. Writes nothing.
  Result<void> load(LocalStorage& storage, const std::optional<Digest>& base_revision,
                    std::uint64_t next_commit);

  // --- The checkpoint
  //
  // The operations that bring the stored checkpoint up to the outbox, in
  // one group, none when it already is: segments of the commits after what
  // it covers while those stay few beside it, so that a close costs what
  // its session appended; else the whole checkpoint anew, in pieces of
  // `checkpoint_piece_commits()` (the first under the checkpoint's name,
  // the others as segments); its removal once the outbox is empty.
  // Segments no longer believed go in the same group.
  std::vector<LocalOperation> checkpoint_operations(
      const std::optional<Digest>& base_revision) const;
  // The group of `checkpoint_operations` applied.
  void checkpoint_written(const std::optional<Digest>& base_revision);
  // Lets go of the after images the believed checkpoint and its segments
  // keep on disk, once the open built what it derives from them.
  void let_go_of_checkpointed_images() noexcept;
  // Reads back the after images memory let go of that `checkpoint_operations`
  // would write: from the stored checkpoint pieces that still describe them,
  // else from their records. Integrity errors as `with_recipe`'s; on failure
  // none is kept.
  Result<void> restore_images_for_checkpoint(LocalStorage& storage,
                                             const std::optional<Digest>& base_revision);

  // --- The check of what the open trusted
  //
  // Reads, checks and lets go of the records the open took from the
  // checkpoint without reading them, in two steps, for a caller that
  // decodes elsewhere. A damaged record fails nothing here: the first is
  // kept for `damage`. The next unchecked records read into `batch`, up to
  // `most` of them and `most_bytes` together; then, once checked, the batch handed back with
  // the damage its check found, true once none is left. A record longer
  // than `most_bytes` is read alone, a slice per call on the same unfinished
  // batch; should its commit be acknowledged or its record change between
  // slices, the batch is emptied (and then read again from that record).
  // Only one batch at a time: reading again before handing back reads the
  // same records. Commits acknowledged meanwhile are simply no longer the
  // check's.
  Result<void> read_unchecked(LocalStorage& storage, PendingRecordBatch& batch, std::size_t most,
                              std::size_t most_bytes) const;
  bool records_checked(const PendingRecordBatch& batch, std::optional<std::string> damage);
  // The next slice of an unfinished batch's last record.
  Result<void> read_on(LocalStorage& storage, PendingRecordBatch& batch,
                       std::size_t most_bytes) const;
  // The first `count` commits' records were just read whole and found
  // intact by another reader (a freeze reads every recipe it publishes):
  // the check need not read them again.
  void records_read_intact(std::size_t count) noexcept;
  // The first damaged record the check found, as its refusal says.
  const std::optional<std::string>& damage() const noexcept { return damage_; }

  // What holds between the fields below (debug builds only), the clock's
  // next commit being `next_commit`.
#ifdef NDEBUG
  void assert_invariants(std::uint64_t) const noexcept {}
#else
  void assert_invariants(std::uint64_t next_commit) const;
#endif

 private:
#ifndef NDEBUG
  // The walk of every commit in `assert_invariants`, paced.
  mutable PacedWalk invariant_walk_;
#endif
  // False, changing nothing but `checkpoint_covers_`, when the checkpoint
  // cannot be believed.
  Result<bool> load_from_checkpoint(LocalStorage& storage,
                                    const std::optional<Digest>& base_revision,
                                    std::uint64_t next_commit);
  Result<void> load_from_records(LocalStorage& storage, std::uint64_t next_commit);
  std::optional<SequenceRange> current_range() const noexcept;
  // The segments stored at open, the believed ones chained after the
  // checkpoint they extend, appended to `commits`; the sequence after the
  // last believed.
  Result<std::uint64_t> load_segments(LocalStorage& storage,
                                      const std::optional<Digest>& base_revision,
                                      std::uint64_t end, std::uint64_t next_commit,
                                      PendingEntries& commits);

  struct CheckpointPlan {
    enum class Kind { None, Remove, Whole, Segment } kind = Kind::None;
    // The sequences written: the segment's, or the whole outbox's.
    SequenceRange segment{0, 0};
  };
  CheckpointPlan checkpoint_plan(const std::optional<Digest>& base_revision) const noexcept;
  // `range` cut in pieces of `checkpoint_piece_commits()`, in order.
  static std::vector<SequenceRange> checkpoint_pieces(SequenceRange range);
  // The name of the piece whose first commit is `first`: the checkpoint's
  // for the outbox's first commit, else a segment's.
  LocalName checkpoint_piece_name(std::uint64_t first) const;
  // The position of the commit whose sequence ends in `low`.
  std::size_t position_of(std::uint32_t low) const noexcept {
    return static_cast<std::uint32_t>(low - static_cast<std::uint32_t>(commits_.first_sequence()));
  }
  // Whether the commit whose sequence ends in `low` is `id`'s.
  auto holds() const noexcept {
    return [this](std::uint32_t low, std::string_view id) {
      return commits_[position_of(low)].has_transaction_id(id);
    };
  }

  // Sequences contiguous and ascending, the last one + 1 being the clock's
  // next commit; transaction identifiers unique; no recipe held.
  PendingEntries commits_;
  // Each commit's transaction identifier with its sequence: exactly the
  // commits. Hashed: a search of a tree of thousands of pending commits
  // misses the cache at every level.
  OutboxIndex index_;
  // The sequences the stored checkpoint covers, its segments aside; none
  // when there is none, {0, 0} when the one there is not believed.
  std::optional<SequenceRange> checkpoint_covers_;
  // The base the checkpoint and its segments were written on.
  std::optional<Digest> checkpoint_base_;
  // The stored segments that extend it, in order, each starting where the
  // one before ended: the last one's end is where the next starts.
  std::vector<std::pair<LocalName, SequenceRange>> segments_;
  // Stored segments not believed, removed by the next checkpoint group.
  std::vector<LocalName> stale_segments_;
  // The commits the open took from the checkpoint whose records
  // `check_records` has not read yet.
  SequenceRange unchecked_{0, 0};
  std::optional<std::string> damage_;
};

}  // namespace tessoradb::runtime::local_branch
