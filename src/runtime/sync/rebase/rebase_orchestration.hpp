// Applying a prepared rebase, or taking up a staged one an interruption left
// behind, through `RebaseApplyPort`. The session runtime implements the port
// (it also replays the queue); code that holds a branch directly uses
// `DirectBranchRebasePort`, which only installs the rebase.
#pragma once

#include <optional>

#include "runtime/domain/error.hpp"
#include "runtime/sync/rebase/prepared_rebase.hpp"
#include "runtime/sync/rebase/rebase_result.hpp"

namespace tessoradb::runtime {

// The operations are declared in their fixed slot order. Each returns its
// result or one runtime error; none is safe to call concurrently with
// another on the same port.
class RebaseApplyPort {
 public:
  virtual ~RebaseApplyPort() = default;

  // Slot 0. The durable staged rebase, rebuilt without a remote reader;
  // none when there is no rebase or it is already replaying.
  virtual Result<std::optional<PreparedRebase>> recover_prepared_rebase() = 0;
  // Slot 1. Installs `prepared` (and, where the port replays, replays it).
  // The port may take the prepared rebase's remote reader.
  virtual Result<RebaseResult> apply_rebase(PreparedRebase& prepared) = 0;

 protected:
  RebaseApplyPort() = default;
  RebaseApplyPort(const RebaseApplyPort&) = default;
  RebaseApplyPort& operator=(const RebaseApplyPort&) = default;
};

namespace rebase_orchestration {

// The port's own answers, unchanged.
Result<RebaseResult> apply_rebase(RebaseApplyPort& port, PreparedRebase& prepared);
Result<std::optional<PreparedRebase>> recover_prepared_rebase(RebaseApplyPort& port);

}  // namespace rebase_orchestration
}  // namespace tessoradb::runtime
