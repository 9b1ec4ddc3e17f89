/*
 * Stateless helpers that the branch's operations share. The arithmetic ones refuse a value before
 * it can wrap or reach the counter limit, so callers never see a wrong figure. The error helpers
 * keep the codec's message and choose only the kind, which tells a caller's fault from an internal
 * one or from damaged records.
 */
#include "runtime/branch/local_branch/branch_rules.hpp"

#include <string>
#include <utility>

namespace tessoradb::runtime::local_branch {

Result<std::uint64_t> piece_bytes(std::uint64_t piece_count) {
  // 2^48 pages of 2^16 bytes make 2^64, one more than 64 bits hold; the largest accepted count,
  // 2^48 - 1, gives 2^64 - 65,536.
  if (piece_count >= kPageCountLimit) {
    return fail(ErrorKind::InternalFailure, "local piece bytes overflowed");
  }
  return piece_count * kPageBytes;
}

Result<MaintenanceStep> next_maintenance_clock(const BranchClock& clock) {
  // The clock left behind must stay below `kCounterLimit`, so the last value that can still step
  // is `kCounterLimit - 2`.
  if (clock.next_operation >= kCounterLimit - 1) {
    return fail(ErrorKind::InternalFailure, "branch operation clock overflowed");
  }
  auto group = GroupId::parse(format_message("branch-op-{}", clock.next_operation));
  // At most 30 bytes of letters, digits and "-": always a group identifier.
  if (!group) return std::unexpected(group.error().into(ErrorKind::InternalFailure));
  // The group carries the number before the step: a clock at operation 7 writes "branch-op-7" and
  // leaves 8, so successive groups get different names.
  return MaintenanceStep{std::move(*group), {clock.next_commit, clock.next_operation + 1}};
}

bool same_intent(const LocalCommit& existing, CaptureProfile profile, const Recipe& recipe,
                 std::uint64_t piece_count, std::span<const AfterImage> after_images) {
  if (existing.profile() != profile) return false;
  if (existing.recipe() != recipe) return false;
  if (existing.piece_count() != piece_count) return false;
  const auto& stored = existing.after_images();
  // Equal lengths must be settled first, since the loop indexes both lists by the same `i`.
  if (stored.size() != after_images.size()) return false;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i].index != after_images[i].index) return false;
    if (stored[i].digest.text() != after_images[i].digest.text()) return false;
  }
  return true;
}

TessoraDbRuntimeError contract_wire(const WireError& error) {
  return error.into(ErrorKind::ContractViolation);
}

TessoraDbRuntimeError internal_wire(const WireError& error) {
  return error.into(ErrorKind::InternalFailure);
}

TessoraDbRuntimeError integrity_wire(const WireError& error) {
  return error.into(ErrorKind::Integrity);
}

TessoraDbRuntimeError integrity(std::string_view message) {
  return {ErrorKind::Integrity, std::string(message)};
}

TessoraDbRuntimeError integrity_record(std::string_view record, const WireError& error) {
  return {ErrorKind::Integrity, format_message("{}: {}", record, error.message())};
}

TessoraDbRuntimeError metadata_missing(TessoraDbRuntimeError error) {
  // The incoming message is dropped here; only the other kinds pass through unchanged.
  if (error.kind() == ErrorKind::Missing) return integrity("branch metadata is incomplete");
  return error;
}

std::string optional_identity(const std::optional<Digest>& identity) {
  return identity ? std::string(identity->text()) : std::string("none");
}

Result<std::vector<TransactionId>> replay_transaction_ids(std::span<const ReplayItem> items) {
  std::vector<TransactionId> ids;
  ids.reserve(items.size());
  for (const ReplayItem& item : items) {
    auto id = branch_state::replay_transaction_id(item.recipe.transaction_id());
    // One bad item discards the ids gathered so far, so a caller gets the whole queue or an error.
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace tessoradb::runtime::local_branch
