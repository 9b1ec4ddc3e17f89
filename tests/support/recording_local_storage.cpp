/*
 * Forwards each store call to the inner store, noting it in the shared journal, whose fields also
 * steer what the call returns. Reads, lists and closes are counted before anything else happens,
 * so a call that is made to fail still counts. A commit is journaled only once its outcome is
 * known, and the two id listings are then computed from those recorded groups in commit order.
 */
#include "support/recording_local_storage.hpp"

#include <utility>

namespace tessoradb::test {

using runtime::LocalOperation;

std::vector<std::string> RecordedGroup::operation_lines() const {
  std::vector<std::string> lines;
  for (const LocalOperation& operation : operations) {
    std::string verb;
    switch (operation.kind()) {
      case LocalOperation::Kind::Put: verb = "put "; break;
      case LocalOperation::Kind::Append: verb = "append "; break;
      case LocalOperation::Kind::Delete: verb = "delete "; break;
    }
    lines.push_back(verb + operation.name().str());
  }
  return lines;
}

std::vector<std::string> StoreJournal::group_ids() const {
  std::vector<std::string> ids;
  for (const RecordedGroup& group : groups) ids.push_back(group.group_id);
  return ids;
}

std::vector<std::string> StoreJournal::applied_group_ids() const {
  std::vector<std::string> ids;
  for (const RecordedGroup& group : groups) {
    // AlreadyApplied and Failed groups are both left out, including a group that was forwarded but
    // answered with an injected error.
    if (group.outcome == RecordedGroup::Outcome::Applied) ids.push_back(group.group_id);
  }
  return ids;
}

runtime::Result<runtime::Bytes> RecordingLocalStorage::read(const runtime::LocalName& name) {
  ++journal_->reads;
  if (journal_->fail_next_read) {
    auto error = std::move(*journal_->fail_next_read);
    // Moving the error out leaves the optional engaged, so without this reset every later read
    // would fail too. `read_slice` consumes the same field, so one armed error fails whichever of
    // the two is called first.
    journal_->fail_next_read.reset();
    return std::unexpected(std::move(error));
  }
  return inner_->read(name);
}

runtime::Result<runtime::ValueSlice> RecordingLocalStorage::read_slice(
    const runtime::LocalName& name, std::uint64_t offset, std::size_t most) {
  ++journal_->reads;
  if (journal_->fail_next_read) {
    auto error = std::move(*journal_->fail_next_read);
    journal_->fail_next_read.reset();
    return std::unexpected(std::move(error));
  }
  return inner_->read_slice(name, offset, most);
}

runtime::Result<std::vector<runtime::LocalName>> RecordingLocalStorage::list(
    const runtime::LocalPrefix& prefix) {
  ++journal_->lists;
  return inner_->list(prefix);
}

runtime::Result<bool> RecordingLocalStorage::commit(const runtime::GroupId& group,
                                                    std::span<const LocalOperation> operations) {
  // Kept after the call, so a put's bytes are copied: a lent put only
  // views its maker's bytes for the call.
  RecordedGroup recorded{group.str(), {}, RecordedGroup::Outcome::Failed};
  recorded.operations.reserve(operations.size());
  for (const LocalOperation& operation : operations) {
    recorded.operations.push_back(
        operation.kind() == LocalOperation::Kind::Put
            ? LocalOperation::put(operation.name(), runtime::Bytes(operation.value().begin(),
                                                                   operation.value().end()))
            : operation);
  }
  runtime::Result<bool> outcome = false;
  // Checked first, so an armed `fail_next_commit` is not used up while this flag is set and fires
  // on the first commit after it is cleared.
  if (journal_->report_already_applied) {
    outcome = false;
  } else if (journal_->fail_next_commit) {
    auto error = std::move(*journal_->fail_next_commit);
    journal_->fail_next_commit.reset();
    // The inner result is dropped: the caller gets the injected error and the journal says Failed,
    // even if the inner store applied the group.
    if (journal_->after_forwarding) (void)inner_->commit(group, operations);
    outcome = std::unexpected(std::move(error));
  } else {
    outcome = inner_->commit(group, operations);
  }
  // Tests for a value, not for true: false is a success meaning already applied, while an error
  // leaves the initial Failed in place.
  if (outcome) {
    recorded.outcome =
        *outcome ? RecordedGroup::Outcome::Applied : RecordedGroup::Outcome::AlreadyApplied;
  }
  journal_->groups.push_back(std::move(recorded));
  return outcome;
}

runtime::Result<void> RecordingLocalStorage::close() {
  ++journal_->closes;
  // Reports success with the inner store untouched; the close has still been counted.
  if (journal_->keep_open) return {};
  return inner_->close();
}

}  // namespace tessoradb::test
