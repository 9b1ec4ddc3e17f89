// The sparse and prefetch hooks a capture offers its connection owner, kept
// once for both profiles: a capture holds one `SparseRemoteSlot` beside its
// `BranchAccess`, and `SparseHooks` forwards each hook with that access. An
// empty slot answers as a connection that reads nothing remotely: success,
// or none.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "runtime/branch/branch_access.hpp"
#include "runtime/branch/branch_catalogue.hpp"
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

// The hooks as a capture's own members, written once for both profiles.
// `Capture` keeps its `BranchAccess` in `access_` and befriends this class;
// its own reads use `sparse_`.
template <class Capture>
class SparseHooks {
 public:
  // What a sparse reader binds to, read through the branch access.
  Result<SparseBranchState> branch_read() const {
    return branch_catalogue::sparse_branch_state(access());
  }
  bool sparse_remote_attached() const noexcept { return sparse_.attached(); }
  bool prefetch_runtime_attached() const noexcept { return sparse_.prefetch_enabled(); }
  Result<void> attach_remote_reader(RemoteReader reader) {
    return sparse_.attach_remote_reader(access(), std::move(reader));
  }
  void attach_sparse_remote(std::shared_ptr<SparseRemote> remote) noexcept {
    sparse_.attach(std::move(remote));
  }
  Result<void> rebind_sparse_remote() { return sparse_.rebind(access()); }
  Result<void> begin_prefetch_statement(StatementHint hint) {
    return sparse_.begin_statement(std::move(hint));
  }
  Result<void> end_prefetch_statement(bool wrote) { return sparse_.end_statement(access(), wrote); }
  Result<void> enter_prefetch_foreground() { return sparse_.enter_foreground(); }
  Result<void> leave_prefetch_foreground() { return sparse_.leave_foreground(); }
  Result<std::optional<SharedPrefetchInstallBatch>> take_prefetch_demand_batch() {
    return sparse_.take_demand_batch();
  }
  Result<std::optional<PrefetchInstallGeneration>> prefetch_install_generation() {
    return sparse_.install_generation();
  }
  Result<void> apply_prefetch_demand_install(PrefetchInstallReport report) {
    return sparse_.apply_demand_install(std::move(report));
  }
  Result<void> fail_prefetch_demand_install() { return sparse_.fail_demand_install(); }
  Result<void> close_prefetch() { return sparse_.close_prefetch(); }
  void defer_prefetch_failure(TessoraDbRuntimeError error) {
    sparse_.defer_failure(std::move(error));
  }
  Result<std::optional<PrefetchStatus>> prefetch_status() { return sparse_.status(); }

 protected:
  SparseHooks() = default;

  // Empty until the connection owner attaches remote reading.
  SparseRemoteSlot sparse_;

 private:
  const BranchAccess& access() const noexcept {
    return static_cast<const Capture&>(*this).access_;
  }
};

}  // namespace tessoradb::runtime
