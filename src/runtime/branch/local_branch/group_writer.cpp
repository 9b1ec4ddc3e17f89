// The one way the branch writes: a group commit, poisoning the branch when
// the store cannot say whether the group applied.
#include "runtime/branch/local_branch/group_writer.hpp"

#include <cassert>
#include <utility>

#include "runtime/branch/branch_errors.hpp"
#include "runtime/branch/local_branch/branch_rules.hpp"

namespace tessoradb::runtime::local_branch {

Result<bool> GroupWriter::commit(std::string_view group_id,
                                 std::span<const LocalOperation> operations) {
  // Checked before the text is parsed, so a poisoned branch answers with the ambiguous commit
  // error even for a malformed name. A text that does not parse is refused without poisoning,
  // since nothing reached the store.
  if (poisoned_) return std::unexpected(branch::ambiguous_commit());
  auto group = GroupId::parse(group_id);
  if (!group) return std::unexpected(group.error().into(ErrorKind::InternalFailure));
  return commit(*group, operations);
}

Result<bool> GroupWriter::commit(const GroupId& group, std::span<const LocalOperation> operations,
                                 bool flushed) {
  if (poisoned_) return std::unexpected(branch::ambiguous_commit());
  auto applied =
      flushed ? storage_->commit(group, operations) : storage_->commit_unflushed(group, operations);
  // Every error kind poisons, whatever it says about the group, because memory is updated only
  // from groups known to have applied. The names below are therefore left as they were.
  if (!applied) {
    poisoned_ = true;
    return std::unexpected(std::move(applied.error()));
  }
  if (!*applied) return false;

  // Taken in the group's order, so the last operation on a name decides: a put followed by a
  // delete of the same name leaves it out of the set.
  for (const LocalOperation& operation : operations) {
    if (!branch_state::is_auxiliary_name(operation.name().text())) continue;
    if (operation.kind() == LocalOperation::Kind::Delete) {
      auxiliary_names_.erase(operation.name());
    } else {
      auxiliary_names_.insert(operation.name());
    }
  }
  return true;
}

Result<bool> GroupWriter::commit_maintenance(BranchClock& clock,
                                             std::vector<LocalOperation> before_clock,
                                             std::vector<LocalOperation> after_clock,
                                             bool flushed) {
  // The advance is worked out in `step`, and `clock` stays as it was until the group has applied.
  // A failure here or in encoding the record returns before any write and does not poison the
  // writer.
  auto step = next_maintenance_clock(clock);
  if (!step) return std::unexpected(std::move(step.error()));
  auto clock_record =
      branch_state::clock_bytes(step->clock.next_commit, step->clock.next_operation);
  if (!clock_record) return std::unexpected(internal_wire(clock_record.error()));

  std::vector<LocalOperation> operations = std::move(before_clock);
  operations.reserve(operations.size() + 1 + after_clock.size());
  operations.push_back(
      LocalOperation::put(branch_state::name(branch_state::kClockName), std::move(*clock_record)));
  for (LocalOperation& operation : after_clock) operations.push_back(std::move(operation));

  auto applied = commit(step->group, operations, flushed);
  // By now `commit` has already poisoned the writer; this branch only replaces the error with one
  // that names the cause.
  if (!applied && applied.error().kind() == ErrorKind::IdentityCollision) {
    // Each operation number names one group, so a receipt of other changes
    // under this one means the stored clock is behind the store.
    return fail(ErrorKind::Integrity,
                "branch/clock: next_operation {} is behind the store, which holds other "
                "changes as {}",
                clock.next_operation, step->group.text());
  }
  // On a false answer the clock stays put as well, so a further call would start from the same
  // operation number and name the same group.
  if (applied && *applied) clock = step->clock;
  return applied;
}

#ifndef NDEBUG
void GroupWriter::assert_invariants() const {
  for ([[maybe_unused]] const LocalName& name : auxiliary_names_) {
    assert(branch_state::is_auxiliary_name(name.text()));
  }
}
#endif

}  // namespace tessoradb::runtime::local_branch
