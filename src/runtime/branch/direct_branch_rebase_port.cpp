/*
 * Carries out the local side of a rebase on a borrowed branch. Inspection and staging calls go
 * straight to the branch, while `recover_prepared_rebase` and `apply_rebase` turn its state into
 * the types the rebase code uses. A staged rebase is recovered as a `PreparedRebase`, and applying
 * it begins the rebase and returns the transactions still to be replayed.
 */
#include "runtime/branch/direct_branch_rebase_port.hpp"

#include <string>
#include <utility>

namespace tessoradb::runtime {
namespace {

// Copies the texts in the order given, so the result does not depend on the lifetime of `ids`.
std::vector<std::string> texts(const std::vector<TransactionId>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const TransactionId& id : ids) out.emplace_back(id.text());
  return out;
}

}  // namespace

Result<std::optional<RebaseState>> DirectBranchRebasePort::inspect_conflict(
    const Digest& sync_identifier, const std::optional<Digest>& base) {
  return branch_.inspect_conflict(sync_identifier, base);
}

Result<ResyncInspection> DirectBranchRebasePort::inspect_resync() {
  return branch_.inspect_resync();
}

Result<std::uint64_t> DirectBranchRebasePort::retire_quarantine_tombstones(
    const std::set<Digest>& retained_revisions) {
  return branch_.retire_quarantine_tombstones(retained_revisions);
}

Result<std::vector<Digest>> DirectBranchRebasePort::claim_rebase_piece_batch(
    const Digest& identifier, std::vector<Digest> wanted) {
  return branch_.claim_rebase_piece_batch(identifier, std::move(wanted));
}

Result<bool> DirectBranchRebasePort::stage_rebase_piece_batch(const Digest& identifier,
                                                              std::uint64_t ordinal,
                                                              RebasePieceBatch pieces) {
  return branch_.stage_rebase_piece_batch(identifier, ordinal, std::move(pieces));
}

Result<bool> DirectBranchRebasePort::abandon_rebase_stage(const Digest& identifier) {
  return branch_.abandon_rebase_stage(identifier);
}

Result<bool> DirectBranchRebasePort::finish_rebase_stage(RebaseState state) {
  return branch_.finish_rebase_stage(std::move(state));
}

Result<std::optional<PreparedRebase>> DirectBranchRebasePort::recover_prepared_rebase() {
  auto state = branch_.rebase_state();
  if (!state) return std::unexpected(std::move(state.error()));
  // The outer result was tested above; this tests the optional inside it before the phase is read.
  if (!*state || (*state)->phase != RebasePhase::Staged) return std::optional<PreparedRebase>();
  auto prepared = PreparedRebase::recovered(std::move(**state));
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return std::optional<PreparedRebase>(std::move(*prepared));
}

Result<RebaseResult> DirectBranchRebasePort::apply_rebase(PreparedRebase& prepared) {
  // Nothing has to be begun, so the branch is only read, and a reader held by `prepared` stays
  // there.
  if (prepared.already_current()) {
    auto pending = branch_.pending_transaction_ids();
    if (!pending) return std::unexpected(std::move(pending.error()));
    auto base = branch_.base_revision();
    if (!base) return std::unexpected(std::move(base.error()));
    std::vector<std::string> waiting;
    waiting.reserve(pending->size());
    for (const TransactionId& id : *pending) waiting.emplace_back(id.text());
    return RebaseResult{
        {}, {}, {}, std::move(waiting), base->value_or(prepared.state().remote_revision), false};
  }

  auto begun = branch_.begin_rebase(prepared.state());
  if (!begun) return std::unexpected(std::move(begun.error()));
  // Taken only once the branch has begun the rebase: after a refusal `prepared` still has its
  // reader and the caller's slot is unchanged. Without a reader to take, the slot keeps what it
  // held.
  if (auto reader = prepared.take_remote_reader()) remote_reader_ = std::move(reader);

  return RebaseResult{texts(begun->already_published),  {},   {}, texts(begun->replay),
                      prepared.state().remote_revision, false};
}

}  // namespace tessoradb::runtime
