// Open-time loaders of the frozen prefix and the prepared commit. Both are
// checked against the outbox and the image already loaded: a marker or a
// prepared record that does not fit them refuses the open rather than being
// trusted or dropped.
#include <utility>

#include "runtime/branch/commit/local_commit_record.hpp"
#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/branch/local_branch/open.hpp"

namespace tessoradb::runtime {

using local_branch::integrity;
using local_branch::integrity_record;
using local_branch::integrity_wire;

Result<void> LocalBranch::Opening::load_frozen() {
  branch_.frozen_prefix_.reset();
  auto bytes = branch_.storage_->read(branch_state::name(branch_state::kFrozenPrefixName));
  if (!bytes) {
    // No marker means no prefix is frozen, which is a normal state; any other read error refuses
    // the open.
    if (bytes.error().kind() == ErrorKind::Missing) return {};
    return std::unexpected(std::move(bytes.error()));
  }
  auto marker = commit::decode_frozen_prefix_marker(*bytes);
  if (!marker) {
    return std::unexpected(integrity_record(branch_state::kFrozenPrefixName, marker.error()));
  }
  if (marker->base_revision != branch_.base_revision_) {
    return std::unexpected(integrity("frozen prefix base disagrees with the branch"));
  }
  // Checked before the snapshot is taken, as the count comes from the store. A count equal to the
  // outbox size passes: the whole outbox may be frozen.
  if (marker->commit_count > branch_.outbox_.size()) {
    return std::unexpected(integrity("frozen prefix is longer than the pending outbox"));
  }
  auto snapshot = branch_.snapshot_prefix(marker->commit_count);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto frozen = commit::restore_frozen_prefix(*marker, std::move(*snapshot));
  if (!frozen) {
    return std::unexpected(integrity_record(branch_state::kFrozenPrefixName, frozen.error()));
  }
  // Set only after every check has passed, so a refused marker leaves the field empty from the
  // reset above.
  branch_.frozen_prefix_ = std::move(*frozen);
  return {};
}

Result<void> LocalBranch::Opening::load_prepared() {
  branch_.prepared_commit_.reset();
  // `value()` is taken without a check, so `kPreparedPrefix` has to remain a text that parses as a
  // prefix.
  auto names = branch_.storage_->list(LocalPrefix::parse(branch_state::kPreparedPrefix).value());
  if (!names) return std::unexpected(std::move(names.error()));
  if (names->empty()) return {};
  // The branch has room for one prepared commit, and nothing here could choose between two, so the
  // open is refused before either is read.
  if (names->size() > 1) {
    return std::unexpected(integrity("more than one prepared transaction exists"));
  }

  const LocalName& name = names->front();
  auto parts = branch_state::parse_prepared_name(name.text());
  if (!parts) return std::unexpected(integrity_wire(parts.error()));
  auto bytes = branch_.storage_->read(name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto commit = commit::decode_local_commit(*bytes);
  if (!commit) return std::unexpected(integrity_record(name.text(), commit.error()));
  // The name must agree with the record, and the record must be the very next commit on the loaded
  // image. If the outbox ends at sequence 6, the clock's next commit is 7 and only a prepared
  // commit with sequence 7 fits. Its previous piece count must equal the manifest's, so the clock
  // and manifest have to be loaded before this runs.
  if (parts->sequence != commit->sequence() || parts->transaction_id != commit->transaction_id() ||
      commit->sequence() != branch_.clock_.next_commit ||
      commit->previous_piece_count() != branch_.manifest_.piece_count()) {
    return std::unexpected(integrity("prepared record disagrees with branch state"));
  }
  // The checks above compare only numbers and identifiers; the manifest then judges the commit
  // itself, and what it returns is what the branch keeps. Its error is passed on unchanged.
  auto valid = branch_.manifest_.validate(*commit);
  if (!valid) return std::unexpected(std::move(valid.error()));
  branch_.prepared_commit_ = std::move(*valid);
  return {};
}

}  // namespace tessoradb::runtime
