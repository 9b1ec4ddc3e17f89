// The two-phase commit of rollback captures. The prepared slot holds at most
// one commit, with its pieces already stored, at the sequence the next
// outbox commit will take; promotion moves it into the outbox without
// writing a piece, abortion drops it, and the open after an interruption
// drops it too: a transaction whose commit point was never reported did not
// commit.
#include <cassert>
#include <optional>
#include <set>
#include <utility>

#include "runtime/branch/branch_errors.hpp"
#include "runtime/branch/commit/local_commit_record.hpp"
#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/branch/local_branch/local_branch_internals.hpp"
#include "runtime/sync/rebase/group_id.hpp"
#include "runtime/sync/rebase/replay_admission.hpp"

namespace tessoradb::runtime {
namespace {

// Deletes of the given capture auxiliaries, every name checked first.
Result<std::vector<LocalOperation>> auxiliary_deletes(std::span<const LocalName> names) {
  std::vector<LocalOperation> deletes;
  deletes.reserve(names.size());
  for (const LocalName& name : names) {
    if (auto allowed = branch_state::require_auxiliary_name(name.text()); !allowed) {
      return std::unexpected(std::move(allowed.error()));
    }
    deletes.push_back(LocalOperation::remove(name));
  }
  return deletes;
}

}  // namespace

Result<bool> LocalBranch::prepare_commit(CommitRequest request) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (writer_.poisoned()) {
    return std::unexpected(branch::ambiguous_commit());
  }
  auto images = local_branch::normalize_after_images(
      std::move(request.after_images), request.page_digests, request.lent_after_images);
  if (!images) return std::unexpected(std::move(images.error()));
  const TransactionId& transaction_id = request.transaction_id;

  const ReplayItem* head = replay_queue_.empty() ? nullptr : &replay_queue_.front();
  if (auto allowed = rebase::require_allowed_replay_prefix(rebase_state_, head, transaction_id,
                                                           request.recipe);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  if (quarantines_.reserves(transaction_id.text())) {
    return std::unexpected(TessoraDbRuntimeError::identity_collision(transaction_id.str()));
  }
  // A transaction that reached the outbox is never prepared again.
  if (outbox_.find(transaction_id)) {
    return std::unexpected(TessoraDbRuntimeError::identity_collision(transaction_id.str()));
  }
  if (prepared_commit_) {
    if (prepared_commit_->transaction_id() != transaction_id) {
      return fail(ErrorKind::ContractViolation, "another transaction is already prepared");
    }
    if (local_branch::same_intent(*prepared_commit_, request.profile, request.recipe,
                                  request.piece_count, images->after_images)) {
      return false;
    }
  }

  auto built = LocalCommit::create(clock_.next_commit, transaction_id, request.profile,
                                   manifest_.piece_count(), request.piece_count,
                                   std::move(request.recipe), images->after_images);
  if (!built) return std::unexpected(built.error().into(ErrorKind::ContractViolation));
  if (auto checked = manifest_.check(*built); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto& commit = built;

  // What stays needed once this commit is the prepared one. Usually that is
  // the protected set grown by this commit's pieces, in place and taken back
  // on refusal; a commit it replaces no longer protects its pieces, so then
  // the set starts again from its parts. The image itself is unchanged.
  protection_.make_room(images->pieces.size(), local_budget_bytes_, protection_sources());
  std::optional<local_branch::DigestSet> rebuilt;
  if (prepared_commit_) {
    rebuilt.emplace(protection_.besides_live(protection_sources(), inbox_.pieces(), false));
    protection_.live().for_each([&](const Digest& digest) { rebuilt->insert(digest); });
  }
  local_branch::DigestSet& protected_after = rebuilt ? *rebuilt : protection_.for_attempt();
  local_branch::TemporaryProtection protection(protected_after);
  for (const AfterImage& image : commit->after_images()) protection.add(image.digest);
  if (wal_view_) {
    for (const Digest& digest :
         local_branch::wal_view_diff_against(wal_view_, *manifest_.freeze())) {
      protection.add(digest);
    }
  }

  auto plan = plan_pages(images->pieces, protected_after);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto record = commit::encode_local_commit(*commit);
  if (!record) return std::unexpected(local_branch::internal_wire(record.error()));

  std::vector<LocalOperation> operations;
  operations.reserve(plan->evict.size() + plan->store.size() + 2);
  local_branch::append_piece_operations(operations, plan->evict, plan->store, *images);
  const LocalName record_name = branch_state::prepared_name(*commit);
  if (prepared_commit_ && branch_state::prepared_name(*prepared_commit_) != record_name) {
    operations.push_back(LocalOperation::remove(branch_state::prepared_name(*prepared_commit_)));
  }
  operations.push_back(LocalOperation::put(record_name, std::move(*record)));

  auto applied = commit_maintenance_group(std::move(operations));
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) return fail(ErrorKind::Integrity, "prepare receipt has no visible transaction");

  pieces_.forget(plan->evict);
  for (const Digest& digest : plan->store) pieces_.add(digest);
  prepared_commit_ = std::move(*commit);
  protection.keep();
  if (rebuilt) protection_.replace(std::move(*rebuilt));
  return true;
}

Result<LocalCommit> LocalBranch::promote_prepared(const TransactionId& transaction_id,
                                                  std::span<const LocalName> auxiliary_names) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (!prepared_commit_ || prepared_commit_->transaction_id() != transaction_id) {
    return fail(ErrorKind::ContractViolation, "no matching prepared transaction exists");
  }
  const LocalCommit& prepared = *prepared_commit_;
  const ReplayItem* head = replay_queue_.empty() ? nullptr : &replay_queue_.front();
  if (auto allowed =
          rebase::require_allowed_replay(rebase_state_, head, transaction_id, prepared.recipe());
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  auto commit = manifest_.validate(prepared);
  if (!commit) return std::unexpected(std::move(commit.error()));
  if (clock_.next_commit >= local_branch::kCounterLimit - 1) {
    return std::unexpected(branch::commit_clock_overflowed());
  }

  auto record = commit::encode_local_commit(*commit);
  if (!record) return std::unexpected(local_branch::internal_wire(record.error()));
  const BranchClock clock{clock_.next_commit + 1, clock_.next_operation};
  auto clock_record = branch_state::clock_bytes(clock.next_commit, clock.next_operation);
  if (!clock_record) return std::unexpected(local_branch::internal_wire(clock_record.error()));
  auto deletes = auxiliary_deletes(auxiliary_names);
  if (!deletes) return std::unexpected(std::move(deletes.error()));

  // The pieces the promoted commit supersedes go in its group. Its own
  // pieces were protected as the prepared commit's already.
  const std::set<Digest> served = protection_.served_after(protection_sources(), *commit);
  const local_branch::PieceProtection::Supersession supersession =
      protection_.plan_supersession(protection_sources(), *commit, served, pieces_);

  std::vector<LocalOperation> operations;
  operations.reserve(3 + deletes->size() + supersession.evict.size());
  operations.push_back(LocalOperation::put(branch_state::outbox_name(*commit), std::move(*record)));
  operations.push_back(LocalOperation::remove(branch_state::prepared_name(*commit)));
  operations.push_back(
      LocalOperation::put(branch_state::name(branch_state::kClockName), std::move(*clock_record)));
  for (LocalOperation& remove : *deletes) operations.push_back(std::move(remove));
  for (const Digest& digest : supersession.evict) {
    operations.push_back(LocalOperation::remove(branch_state::piece_name(digest)));
  }

  auto group =
      rebase::transaction_group_id(rebase_state_, TransactionGroupKind::Commit, transaction_id);
  if (!group) return std::unexpected(std::move(group.error()));
  auto applied = commit_group(*group, operations);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) return fail(ErrorKind::Integrity, "commit receipt has no visible outbox record");

  clock_ = clock;
  prepared_commit_.reset();
  protection_.adopt_supersession(supersession);
  pieces_.forget(supersession.evict);
  protection_.apply_commit(base_piece_digests_, manifest_, *commit);
  auto taken = manifest_.apply(*commit);
  // The commit was validated against this very image above.
  assert(taken.has_value());
  (void)taken;
  outbox_.append(*commit);
  // The prepared pieces are the outbox's now, so the set only moves with the
  // pages the log serves against the grown image.
  for (const Digest& digest : served) protection_.protect(digest);
  return std::move(*commit);
}

Result<bool> LocalBranch::abort_prepared(const TransactionId& transaction_id,
                                         std::span<const LocalName> auxiliary_names) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (!prepared_commit_) return false;
  if (prepared_commit_->transaction_id() != transaction_id) {
    return fail(ErrorKind::ContractViolation, "prepared transaction identity disagrees");
  }
  auto deletes = auxiliary_deletes(auxiliary_names);
  if (!deletes) return std::unexpected(std::move(deletes.error()));

  // The prepared pieces nothing else reads go in the same group: the image
  // never named them, and a crash before the group leaves the record that
  // still needs them.
  const std::vector<Digest> released =
      protection_.released_by_prepared(protection_sources(), pieces_);

  std::vector<LocalOperation> before_clock;
  before_clock.reserve(1 + released.size());
  before_clock.push_back(LocalOperation::remove(branch_state::prepared_name(*prepared_commit_)));
  for (const Digest& digest : released) {
    before_clock.push_back(LocalOperation::remove(branch_state::piece_name(digest)));
  }
  auto applied = commit_maintenance_group(std::move(before_clock), std::move(*deletes));
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) {
    return fail(ErrorKind::Integrity, "abort receipt has no visible prepared transition");
  }
  prepared_commit_.reset();
  pieces_.forget(released);
  refresh_protected();
  return true;
}

}  // namespace tessoradb::runtime
