// Open-time loaders of the records that quarantine and rebase keep. This
// build has neither feature yet, so each loader accepts a store without its
// records and refuses one that holds any: opening over them would leave the
// pieces they protect evictable and the records themselves unaccounted for.
#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"

namespace tessoradb::runtime {
namespace {

TessoraDbRuntimeError unsupported(std::string_view name) {
  return {ErrorKind::StorageUnsupported,
          format_message("branch record is not supported by this build: {}", name)};
}

// Refuses when any record lies under `prefix`.
Result<void> refuse_records(LocalStorage& storage, std::string_view prefix) {
  auto names = storage.list(LocalPrefix::parse(prefix).value());
  if (!names) return std::unexpected(std::move(names.error()));
  if (!names->empty()) return std::unexpected(unsupported(names->front().text()));
  return {};
}

}  // namespace

Result<void> LocalBranch::load_quarantine_state() {
  if (auto none = refuse_records(*storage_, branch_state::kQuarantinePrefix); !none) return none;
  if (auto none = refuse_records(*storage_, branch_state::kQuarantineTombstonePrefix); !none) {
    return none;
  }
  // A branch without the marker still needs its one-time tombstone migration.
  auto marker = storage_->read(branch_state::name(branch_state::kQuarantineTombstoneMigrationName));
  if (!marker) {
    if (marker.error().kind() != ErrorKind::Missing) return std::unexpected(marker.error());
    return std::unexpected(unsupported(branch_state::kQuarantineTombstoneMigrationName));
  }
  if (*marker != Bytes{'1'}) {
    return std::unexpected(local_branch::integrity("quarantine tombstone marker is invalid"));
  }
  quarantines_.clear();
  quarantine_tombstones_.clear();
  next_quarantine_sequence_ = 0;
  return {};
}

Result<void> LocalBranch::load_rebase() {
  rebase_state_.reset();
  replay_queue_.clear();
  return refuse_records(*storage_, "branch/rebase/");
}

}  // namespace tessoradb::runtime
