// The errors the sync area reports from more than one place (and that the
// areas above it report about the same states), made here so that every
// path that reports one of them uses the same kind and text.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::runtime::sync {

// contract_violation: a write concurrency outside 1..`maximum`.
TessoraDbRuntimeError write_concurrency_out_of_range(std::uint64_t maximum);
// contract_violation: a retention high watermark not above its target.
TessoraDbRuntimeError watermark_not_above_target();
// unavailable: an upload left the shared concurrency policy half updated.
TessoraDbRuntimeError upload_policy_poisoned();
// contract_violation: prepared work of another bucket, profile or key.
TessoraDbRuntimeError foreign_remote_identity();
// contract_violation: a key rotation to the key the source already has.
TessoraDbRuntimeError rotation_to_same_key();

// integrity_error: a replaying rebase whose queue is empty.
TessoraDbRuntimeError replay_queue_empty();
// integrity_error: a queued replay recipe names no valid transaction.
TessoraDbRuntimeError replay_transaction_invalid();
// contract_violation: the branch has staged a rebase onto another winner
// (another sync, kind or base).
TessoraDbRuntimeError winner_already_staged();
// integrity_error: a piece the publication needs is in no local store.
TessoraDbRuntimeError local_piece_missing(const Digest& digest);

// The bucket has no head although the branch rests on `base`: its history
// was removed, or the bucket is another, empty one. As a publication's
// conflict reason, and as the missing error of a resync that has nothing to
// follow; nothing local is touched in either case.
std::string bucket_lost_base_reason(const Digest& base);
TessoraDbRuntimeError bucket_lost_base(const Digest& base);

// contract_violation: a collection asked to keep no revision.
TessoraDbRuntimeError keep_last_not_positive();

}  // namespace tessoradb::runtime::sync
