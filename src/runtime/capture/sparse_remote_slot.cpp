/*
 * Forwards sparse-reading calls to a `SparseRemote` that exists only once a reader has been
 * attached. Until then each call succeeds without effect, and those that return a value give an
 * empty optional, so callers need no check of their own.
 */
#include "runtime/capture/sparse_remote_slot.hpp"

namespace tessoradb::runtime {

Result<void> SparseRemoteSlot::attach_remote_reader(const BranchAccess& access,
                                                    RemoteReader reader) {
  // The first attachment creates the remote and leaves `access` unused. Later ones keep the same
  // object, swap its reader and then rebind it, so a rebind failure is reported with the new
  // reader already in place.
  if (!remote_) {
    remote_ = std::make_shared<SparseRemote>(std::move(reader));
    return {};
  }
  remote_->replace_reader(std::move(reader));
  return remote_->rebind_access(access);
}

Result<void> SparseRemoteSlot::rebind(const BranchAccess& access) {
  if (!remote_) return {};
  return remote_->rebind_access(access);
}

Result<void> SparseRemoteSlot::begin_statement(StatementHint hint) {
  if (!remote_) return {};
  return remote_->begin_statement(std::move(hint));
}

Result<void> SparseRemoteSlot::end_statement(const BranchAccess& access, bool wrote) {
  if (!remote_) return {};
  return remote_->end_statement_access(access, wrote);
}

Result<void> SparseRemoteSlot::enter_foreground() {
  if (!remote_) return {};
  return remote_->enter_foreground();
}

Result<void> SparseRemoteSlot::leave_foreground() {
  if (!remote_) return {};
  return remote_->leave_foreground();
}

Result<void> SparseRemoteSlot::close_prefetch() {
  if (!remote_) return {};
  return remote_->close();
}

// Returns nothing, so without a remote the error is simply dropped.
void SparseRemoteSlot::defer_failure(TessoraDbRuntimeError error) {
  if (remote_) remote_->defer_failure(std::move(error));
}

Result<void> SparseRemoteSlot::fail_demand_install() {
  if (!remote_) return {};
  return remote_->fail_demand_install();
}

Result<std::optional<SharedPrefetchInstallBatch>> SparseRemoteSlot::take_demand_batch() {
  // `std::nullopt` becomes a successful result holding no batch, not a failure.
  if (!remote_) return std::nullopt;
  return remote_->take_demand_batch();
}

Result<std::optional<PrefetchInstallGeneration>> SparseRemoteSlot::install_generation() {
  if (!remote_) return std::nullopt;
  return remote_->install_generation();
}

Result<void> SparseRemoteSlot::apply_demand_install(PrefetchInstallReport report) {
  if (!remote_) return {};
  return remote_->apply_demand_install(std::move(report));
}

Result<std::optional<PrefetchStatus>> SparseRemoteSlot::status() {
  if (!remote_) return std::nullopt;
  return remote_->status();
}

}  // namespace tessoradb::runtime
