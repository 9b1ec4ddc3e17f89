// Open-time loaders of the records that publication, prepared commits and
// rebase keep. This build has none of those features yet, so
// each loader accepts a store without its records and refuses one that holds
// any: opening over them would leave the pieces they protect evictable and
// the records themselves unaccounted for.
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

Result<void> LocalBranch::load_frozen() {
  auto marker = storage_->read(branch_state::name(branch_state::kFrozenPrefixName));
  if (marker) return std::unexpected(unsupported(branch_state::kFrozenPrefixName));
  if (marker.error().kind() != ErrorKind::Missing) return std::unexpected(marker.error());
  frozen_prefix_.reset();
  return {};
}

Result<void> LocalBranch::load_prepared() {
  prepared_commit_.reset();
  return refuse_records(*storage_, branch_state::kPreparedPrefix);
}

Result<void> LocalBranch::load_rebase() {
  rebase_state_.reset();
  replay_queue_.clear();
  return refuse_records(*storage_, "branch/rebase/");
}

}  // namespace tessoradb::runtime
