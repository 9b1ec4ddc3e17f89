/*
 * Checks pages against the digests that key them; one bad page refuses the whole batch.
 */
#include "runtime/sync/rebase/piece_batch.hpp"

#include <utility>

#include "runtime/domain/page_size.hpp"

namespace tessoradb::runtime::rebase {

Result<RebasePieceBatch> verified_page_data(RebasePieceBatch batch) {
  if (batch.empty()) {
    return fail(ErrorKind::ContractViolation, "rebase piece batch must be non-empty");
  }
  for (const auto& [digest, page] : batch) {
    // Size is compared first, so a page of the wrong length is refused without being hashed.
    if (page.size() != kPageBytes || Digest::of(page) != digest) {
      return fail(ErrorKind::Integrity, "rebase piece bytes disagree with their name");
    }
  }
  return batch;
}

}  // namespace tessoradb::runtime::rebase
