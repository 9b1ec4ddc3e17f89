/*
 * Forwards both rebase operations to the port and hands back its answer, errors included, with no
 * step added.
 */
#include "runtime/sync/rebase/rebase_orchestration.hpp"

namespace tessoradb::runtime::rebase_orchestration {

Result<RebaseResult> apply_rebase(RebaseApplyPort& port, PreparedRebase& prepared) {
  return port.apply_rebase(prepared);
}

Result<std::optional<PreparedRebase>> recover_prepared_rebase(RebaseApplyPort& port) {
  return port.recover_prepared_rebase();
}

}  // namespace tessoradb::runtime::rebase_orchestration
