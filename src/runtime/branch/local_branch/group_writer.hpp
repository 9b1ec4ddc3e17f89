// `GroupWriter`: the one way the branch writes, a group commit of its store.
// It keeps what only the writes themselves can tell: whether a commit failed
// without the store saying if the group applied (the branch is then
// poisoned: memory can no longer be trusted to match the store, so every
// further write is refused until close and open reload it), and which
// capture auxiliaries ("vfs/" names) the store holds, as the applied groups
// left them.
#pragma once

#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/branch/branch_state.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/storage/local_storage.hpp"

namespace tessoradb::runtime::local_branch {

class GroupWriter {
 public:
  // Writes to `storage`, which must outlive the writer.
  explicit GroupWriter(LocalStorage* storage) noexcept : storage_(storage) {}

  // Set by a commit that returned an error, never cleared.
  bool poisoned() const noexcept { return poisoned_; }
  // The "vfs/" names the store holds: those the open listed, then as every
  // applied group put or deleted them.
  const std::set<LocalName>& auxiliary_names() const noexcept { return auxiliary_names_; }
  void adopt_auxiliary_names(std::set<LocalName> names) { auxiliary_names_ = std::move(names); }

  // Writes one group. Refused after an earlier commit error; a commit error
  // poisons the branch. Answers whether the store applied the group now
  // (false: its receipt shows it applied before). The operations stay with
  // the caller, whose buffers it may reuse once they are applied.
  // `flushed` false leaves the flush to `flush_ticket()`.
  Result<bool> commit(const GroupId& group, std::span<const LocalOperation> operations,
                      bool flushed = true);
  // As above, for a group named by text made by the branch: a text that is
  // not a portable token is our own fault (internal_failure), refused before
  // the store is asked.
  Result<bool> commit(std::string_view group_id, std::span<const LocalOperation> operations);
  // A maintenance group: `before_clock`, a put of the advanced clock, then
  // `after_clock`, under "branch-op-" and the current operation number.
  // `clock` takes the advanced value once the group applied. `flushed`
  // false leaves its flush to `flush_ticket()`, as for `commit`.
  Result<bool> commit_maintenance(BranchClock& clock, std::vector<LocalOperation> before_clock,
                                  std::vector<LocalOperation> after_clock = {},
                                  bool flushed = true);

  // Every group written so far, durable once the ticket answers.
  FlushTicket flush_ticket() const {
    return storage_ != nullptr ? storage_->flush_ticket() : FlushTicket();
  }

#ifndef NDEBUG
  void assert_invariants() const;
#endif

 private:
  LocalStorage* storage_;
  bool poisoned_ = false;
  // Invariant: every name is a capture auxiliary's.
  std::set<LocalName> auxiliary_names_;
};

}  // namespace tessoradb::runtime::local_branch
