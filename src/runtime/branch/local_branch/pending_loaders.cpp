// Open-time loader of the records that rebase keeps. This build does not
// have that feature yet, so the loader accepts a store without its records
// and refuses one that holds any: opening over them would leave the pieces
// they protect evictable and the records themselves unaccounted for.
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

Result<void> LocalBranch::load_rebase() {
  rebase_state_.reset();
  replay_queue_.clear();
  return refuse_records(*storage_, "branch/rebase/");
}

}  // namespace tessoradb::runtime
