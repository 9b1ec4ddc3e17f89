// Appending a captured transaction to the outbox, and planning where the
// pieces of a change go.
//
// Everything is checked, encoded and planned before the one group is
// written; memory follows only when the store reports the group applied, so
// a refusal leaves the branch exactly as it was.
#include <algorithm>
#include <cassert>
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

// The put of a commit record, made of parts when a binding's text was left
// out of its bytes: the parts view the record's bytes, whose buffer moves
// with the operation, and the commit's bindings, which outlive the group.
LocalOperation record_operation(LocalName name, commit::RecordLeavingOut record) {
  if (record.left_out.empty()) return LocalOperation::put(std::move(name), std::move(record.bytes));
  const std::span<const std::uint8_t> bytes(record.bytes);
  std::vector<ValuePart> parts;
  parts.reserve(2 * record.left_out.size() + 1);
  std::size_t from = 0;
  for (const wire_records::LeftOutBase64& text : record.left_out) {
    parts.push_back(ValuePart{bytes.subspan(from, text.offset - from)});
    parts.push_back(ValuePart{text.bytes, true});
    from = text.offset;
  }
  parts.push_back(ValuePart{bytes.subspan(from)});
  return LocalOperation::put_parts(std::move(name), std::move(record.bytes), std::move(parts));
}

}  // namespace

// Plans the pieces of a change. integrity_error when a piece already held
// has other bytes (a content-addressed collision); the refusals of
// `ResidentPieces::plan_pages`, which plans the rest.
Result<local_branch::PagePlan> LocalBranch::plan_pages(
    const std::map<Digest, std::span<const std::uint8_t>>& pieces,
    const local_branch::DigestSet& protected_after) {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (auto held = check_resident_pieces(pieces); !held) return std::unexpected(held.error());
  return pieces_.plan_pages(pieces, protected_after, local_budget_bytes_);
}

// The first half of `plan_pages`: the check of pieces already held.
Result<void> LocalBranch::check_resident_pieces(
    const std::map<Digest, std::span<const std::uint8_t>>& pieces) {
  // A piece already held is never written again, but its stored bytes must
  // be the bytes the change means.
  for (const auto& [digest, bytes] : pieces) {
    if (!pieces_.contains(digest)) continue;
    auto stored = read_digest(digest);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!std::ranges::equal(*stored, bytes)) {
      return std::unexpected(branch::piece_collision(digest));
    }
  }
  return {};
}

Result<bool> LocalBranch::append_commit(CommitRequest request, GroupFlush flush) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (writer_.poisoned()) {
    return std::unexpected(branch::ambiguous_commit());
  }
  if (prepared_commit_) {
    return fail(ErrorKind::ContractViolation, "a prepared transaction must be resolved first");
  }

  auto images = local_branch::normalize_after_images(
      std::move(request.after_images), request.page_digests, request.lent_after_images);
  if (!images) return std::unexpected(std::move(images.error()));
  const TransactionId& transaction_id = request.transaction_id;
  const std::optional<std::size_t> existing = outbox_.find(transaction_id);
  // A repeated request is judged as it was made: the lock page image it was
  // given depends on where the stored commit started, not on the image now
  // (which the stored commit has already grown past the lock page).
  std::optional<std::vector<AfterImage>> repeated_images;
  if (existing) {
    NormalizedImages as_stored{{}, images->after_images};
    local_branch::add_lock_page_image(as_stored, outbox_[*existing].previous_piece_count(),
                                      request.piece_count);
    repeated_images = std::move(as_stored.after_images);
  }
  local_branch::add_lock_page_image(*images, manifest_.piece_count(), request.piece_count);

  const ReplayItem* head = replay_queue_.empty() ? nullptr : &replay_queue_.front();
  if (auto allowed =
          rebase::require_allowed_replay(rebase_state_, head, transaction_id, request.recipe);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  if (quarantines_.reserves(transaction_id.text())) {
    return std::unexpected(TessoraDbRuntimeError::identity_collision(transaction_id.str()));
  }
  if (existing) {
    // The outbox keeps no recipe: the repeated transaction's is read back.
    auto stored = outbox_.with_recipe(*storage_, *existing);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (local_branch::same_intent(*stored, request.profile, request.recipe, request.piece_count,
                                  *repeated_images)) {
      return false;
    }
    return std::unexpected(TessoraDbRuntimeError::identity_collision(transaction_id.str()));
  }

  auto built = LocalCommit::create(clock_.next_commit, transaction_id, request.profile,
                                   manifest_.piece_count(), request.piece_count,
                                   std::move(request.recipe), images->after_images);
  if (!built) return std::unexpected(built.error().into(ErrorKind::ContractViolation));
  if (auto checked = manifest_.check(*built); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto& commit = built;
  auto record = commit::encode_local_commit_leaving_out(*commit, spare_.take_record());
  if (!record) return std::unexpected(local_branch::internal_wire(record.error()));

  if (auto held = check_resident_pieces(images->pieces); !held) {
    return std::unexpected(held.error());
  }
  // The commit's pieces where its pages differ from the base, and the pages
  // the log still serves that its image no longer names, join the protected
  // set in place; the pieces it supersedes that nothing else needs leave it.
  // Both are undone unless the group applies.
  // The commit was checked against the image above, so the image after it
  // follows from its after images without being built.
  protection_.make_room(images->pieces.size(), local_budget_bytes_, protection_sources());
  const std::set<Digest> served = protection_.served_after(protection_sources(), *commit);
  const local_branch::PieceProtection::Supersession supersession =
      protection_.plan_supersession(protection_sources(), *commit, served, pieces_);
  local_branch::TemporaryProtection protection(protection_.for_attempt());
  const std::vector<Digest>& base = *base_piece_digests_;
  for (const AfterImage& image : commit->after_images()) {
    if (image.index >= base.size() || base[image.index] != image.digest) {
      protection.add(image.digest);
    }
  }
  for (const Digest& digest : served) protection.add(digest);
  local_branch::TemporaryRelease release(protection_.for_attempt());
  for (const Digest& digest : supersession.unprotected) release.remove(digest);

  auto plan = pieces_.plan_pages(images->pieces, protection_.pieces(), local_budget_bytes_,
                                 supersession.evict);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (clock_.next_commit >= local_branch::kCounterLimit - 1) {
    return std::unexpected(branch::commit_clock_overflowed());
  }
  const BranchClock clock{clock_.next_commit + 1, clock_.next_operation};
  auto clock_record = branch_state::clock_bytes(clock.next_commit, clock.next_operation);
  if (!clock_record) return std::unexpected(local_branch::internal_wire(clock_record.error()));

  // The superseded pieces go in the same group as the commit that
  // superseded them.
  plan->evict.insert(plan->evict.begin(), supersession.evict.begin(), supersession.evict.end());
  std::vector<LocalOperation> operations;
  operations.reserve(plan->evict.size() + plan->store.size() + 2);
  local_branch::append_piece_operations(operations, plan->evict, plan->store, *images);
  const std::size_t record_at = operations.size();
  operations.push_back(record_operation(branch_state::outbox_name(*commit), std::move(*record)));
  operations.push_back(
      LocalOperation::put(branch_state::name(branch_state::kClockName), std::move(*clock_record)));

  auto group =
      rebase::transaction_group_id(rebase_state_, TransactionGroupKind::Txn, transaction_id);
  if (!group) return std::unexpected(std::move(group.error()));
  auto applied = commit_group(*group, operations, flush == GroupFlush::Now);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) {
    return fail(ErrorKind::Integrity, "transaction receipt has no visible outbox record");
  }
  Bytes record_buffer = operations[record_at].take_value();
  const std::size_t record_size = record_buffer.size();
  spare_.keep_record(std::move(record_buffer), record_size);

  clock_ = clock;
  release.keep();
  // The plan's evictions hold the supersession's.
  protection_.adopt_supersession(supersession);
  pieces_.forget(plan->evict);
  for (const Digest& digest : plan->store) pieces_.add(digest);
  protection_.apply_commit(base_piece_digests_, manifest_, *commit);
  auto taken = manifest_.apply(*commit);
  // The commit was validated against this very image above.
  assert(taken.has_value());
  (void)taken;
  outbox_.append(*commit);
  protection.keep();
  return true;
}

}  // namespace tessoradb::runtime
