// Applying a publication to the branch that prepared it: the published
// prefix leaves the outbox and the published revision becomes the base. A
// conflict is never applied; the caller prepares a rebase instead.
#pragma once

#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/sync/publication_outcome.hpp"

namespace tessoradb::runtime::publication {

// True when the branch changed; false when the outcome was already applied
// (nothing frozen and the base is the published revision). Failures:
// storage_unavailable for a closed branch; contract_violation when no
// frozen prefix awaits publication or the outcome is for another one; a
// failure to rebuild the plan (when the
// outcome carries none for this prefix) and the branch's refusals of the
// acknowledgement, unchanged.
Result<bool> apply(LocalBranch& branch, const PublishedSync& published);

}  // namespace tessoradb::runtime::publication
