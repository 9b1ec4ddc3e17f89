// The recipes of pending commits, read back from their outbox records.
//
// The outbox holds its commits without their recipes (see `outbox_`): a
// recipe is about 38 bytes a statement, and a database that never publishes
// would hold every recipe it recorded. The few readers of a pending
// commit's recipe get it from the record the commit was appended with.
#include <utility>

#include "runtime/branch/commit/local_commit_record.hpp"
#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"

namespace tessoradb::runtime {

Result<LocalCommit> LocalBranch::pending_with_recipe(std::size_t position) const {
  const LocalCommit& pending = outbox_[position];
  if (pending.holds_recipe()) return pending;
  const LocalName name = branch_state::outbox_name(pending);
  auto bytes = storage_->read(name);
  if (!bytes) {
    if (bytes.error().kind() != ErrorKind::Missing)
      return std::unexpected(std::move(bytes.error()));
    return fail(ErrorKind::Integrity, "{}: outbox record of a pending commit is missing",
                name.text());
  }
  auto stored = commit::decode_local_commit(*bytes);
  if (!stored) return std::unexpected(local_branch::integrity_record(name.text(), stored.error()));
  if (!stored->same_apart_from_recipe(pending)) {
    return fail(ErrorKind::Integrity, "{}: outbox record disagrees with its pending commit",
                name.text());
  }
  // The pending commit's own block, so that copies of it and of the outbox
  // commit are one commit.
  auto loaded = pending.with_recipe(stored->recipe());
  // The record decoded as this very commit, whose id its recipe carries.
  if (!loaded) return std::unexpected(loaded.error().into(ErrorKind::InternalFailure));
  return std::move(*loaded);
}

Result<std::vector<LocalCommit>> LocalBranch::pending_with_recipes(std::size_t count) const {
  std::vector<LocalCommit> commits;
  commits.reserve(count);
  for (std::size_t position = 0; position < count; ++position) {
    auto commit = pending_with_recipe(position);
    if (!commit) return std::unexpected(std::move(commit.error()));
    commits.push_back(std::move(*commit));
  }
  return commits;
}

}  // namespace tessoradb::runtime
