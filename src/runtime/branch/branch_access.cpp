#include "runtime/branch/branch_access.hpp"

namespace tessoradb::runtime {

Result<void> BranchAccess::close() {
  Owned* owned = std::get_if<Owned>(&form_);
  if (!owned || !*owned) return {};
  // The branch's own close acts once and then succeeds without effect.
  return (*owned)->close();
}

std::unique_ptr<LocalBranch> BranchAccess::release() noexcept {
  Owned* owned = std::get_if<Owned>(&form_);
  if (!owned) return nullptr;
  return std::move(*owned);
}

TessoraDbRuntimeError BranchAccess::released() {
  return {ErrorKind::InternalFailure, "capture has released its local branch"};
}

}  // namespace tessoradb::runtime
