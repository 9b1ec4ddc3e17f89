/*
 * Turns a kept rebase state back into a prepared rebase, validating it before checking its phase.
 */
#include "runtime/sync/rebase/prepared_rebase.hpp"

#include "runtime/domain/wire/wire_error.hpp"

namespace tessoradb::runtime {

Result<PreparedRebase> PreparedRebase::recovered(RebaseState state) {
  if (auto valid = rebase::validate_rebase_state(state); !valid) {
    return std::unexpected(wire::to_runtime_error(valid.error()));
  }
  if (state.phase != RebasePhase::Staged) {
    return fail(ErrorKind::ContractViolation, "only a staged rebase can be recovered");
  }
  // The caller must supply its own reader: take_remote_reader() yields none here.
  return PreparedRebase(std::move(state), std::nullopt, false);
}

}  // namespace tessoradb::runtime
