// The sparse and prefetch hooks a capture offers its connection owner, kept
// once for both profiles: a capture holds one `SparseRemoteSlot` beside its
// `BranchAccess` and forwards each hook with that access. An empty slot
// answers as a connection that reads nothing remotely: success, or none.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "runtime/branch/branch_access.hpp"
#include "runtime/branch/sparse_branch_state.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/prefetch/prefetch_install.hpp"
#include "runtime/prefetch/prefetch_runtime.hpp"
#include "runtime/prefetch/sparse_remote.hpp"
#include "runtime/prefetch/statement_hint.hpp"
#include "runtime/remote/remote_reader.hpp"

namespace tessoradb::runtime {

class SparseRemoteSlot {
 public:
  SparseRemote* get() const noexcept { return remote_.get(); }
  bool attached() const noexcept { return remote_ != nullptr; }
  bool prefetch_enabled() const noexcept { return remote_ && remote_->has_prefetch_runtime(); }

  // An empty slot gets a remote around `reader` that reads directly; an
  // occupied one has its reader replaced and is bound again to the branch.
  Result<void> attach_remote_reader(const BranchAccess& access, RemoteReader reader);
  // Replaces the remote (the old one is dropped).
  void attach(std::shared_ptr<SparseRemote> remote) noexcept { remote_ = std::move(remote); }
  Result<void> rebind(const BranchAccess& access);

  Result<void> begin_statement(StatementHint hint);
  Result<void> end_statement(const BranchAccess& access, bool wrote);
  Result<void> enter_foreground();
  Result<void> leave_foreground();
  Result<void> close_prefetch();
  void defer_failure(TessoraDbRuntimeError error);
  Result<void> fail_demand_install();
  Result<std::optional<SharedPrefetchInstallBatch>> take_demand_batch();
  Result<std::optional<PrefetchInstallGeneration>> install_generation();
  Result<void> apply_demand_install(PrefetchInstallReport report);
  Result<std::optional<PrefetchStatus>> status();

 private:
  std::shared_ptr<SparseRemote> remote_;
};

}  // namespace tessoradb::runtime
