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
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/storage/local_storage.hpp"

namespace tessoradb::runtime::local_branch {

class Outbox {
 public:
  // Sequences [first, end).
  using SequenceRange = std::pair<std::uint64_t, std::uint64_t>;

  // --- The commits, in sequence order

  std::size_t size() const noexcept { return commits_.size(); }
  bool empty() const noexcept { return commits_.empty(); }
  std::span<const LocalCommit> commits() const noexcept { return commits_; }
  const LocalCommit& operator[](std::size_t position) const noexcept { return commits_[position]; }
  // The commit of `transaction_id`, if any, found without a walk.
  const LocalCommit* find(const TransactionId& transaction_id) const noexcept;
  // Where a commit of this outbox stands in it.
  std::size_t position_of(const LocalCommit& commit) const noexcept {
    return static_cast<std::size_t>(&commit - commits_.data());
  }
  std::vector<TransactionId> transaction_ids() const;

  // --- What an applied group changed

  // A commit whose record the group wrote, at the clock's next sequence;
  // kept without its recipe.
  void append(const LocalCommit& commit);
  // The first `count` commits, published. Answers the index's array when
  // that was all of them, for the caller to free when that costs nobody a
  // wait.
  OutboxIndex::Storage remove_prefix(std::size_t count);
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
  // The operation that brings the stored checkpoint up to the outbox (its
  // removal once the outbox is empty), or none when it already is.
  std::optional<LocalOperation> checkpoint_operation(
      const std::optional<Digest>& base_revision) const;
  // The group of `checkpoint_operation` applied.
  void checkpoint_written() noexcept { checkpoint_covers_ = current_range(); }

  // --- The check of what the open trusted
  //
  // Reads, checks and lets go of up to `most` of the records the open took
  // from the checkpoint without reading them; true once none is left. A
  // damaged record fails nothing here: the first is kept for `damage`.
  // Other store failures are returned.
  Result<bool> check_records(LocalStorage& storage, std::size_t most);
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
  // False, changing nothing but `checkpoint_covers_`, when the checkpoint
  // cannot be believed.
  Result<bool> load_from_checkpoint(LocalStorage& storage,
                                    const std::optional<Digest>& base_revision,
                                    std::uint64_t next_commit);
  Result<void> load_from_records(LocalStorage& storage, std::uint64_t next_commit);
  std::optional<SequenceRange> current_range() const noexcept;

  // Sequences contiguous and ascending, the last one + 1 being the clock's
  // next commit; transaction identifiers unique; no recipe held.
  std::vector<LocalCommit> commits_;
  // Each commit's transaction identifier with its sequence. Holds exactly
  // the commits, and each key views the text of the commit it names: an
  // entry leaves the index no later than its commit leaves `commits_`.
  // Hashed: a search of a tree of thousands of pending commits misses the
  // cache at every level.
  OutboxIndex index_;
  // The sequences the stored checkpoint covers; none when there is none,
  // {0, 0} when the one there is not believed.
  std::optional<SequenceRange> checkpoint_covers_;
  // The commits the open took from the checkpoint whose records
  // `check_records` has not read yet.
  SequenceRange unchecked_{0, 0};
  std::optional<std::string> damage_;
};

}  // namespace tessoradb::runtime::local_branch
