// The rebase inbox: the remote pieces a rebase needs, claimed and staged
// under the rebase's identifier. While staging, the inbox lives in memory
// only; its pieces are stored as ordinary pieces and protected from
// eviction. Finishing records the rebase state, which protects them from
// then on. Abandoning the inbox, or replacing it with another, deletes the
// staged pieces nothing else reads in a group of its own: kept, they would
// only wait for the budget to evict them, and a later inbox that wants them
// fetches them again.
//
// A stage group is named by a digest of its batch and of the operation
// number it was written at, so that a stage repeated after a crash presents
// the same name. The operation number is not advanced by stages, appends or
// the end of an inbox, so the very same batch can be staged again at the
// same number after its pieces were evicted, and it would then present a
// name the store already holds. A store holding the name of a stage whose
// pieces the branch does not hold is exactly that: the stage advances the
// operation number in a maintenance group and writes under the fresh name.
#include <string>
#include <utility>

#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/branch/local_branch/local_branch_internals.hpp"
#include "runtime/domain/canonical_json.hpp"
#include "runtime/domain/wire_records/field_readers.hpp"
#include "runtime/sync/rebase/piece_batch.hpp"

namespace tessoradb::runtime {
namespace {

using local_branch::integrity;

Result<void> require_inbox(const std::optional<RebaseState>& state, const Digest& identifier) {
  if (state && state->identifier != identifier) {
    return fail(ErrorKind::ContractViolation, "another rebase inbox is already staged");
  }
  return {};
}

// "rebase-piece:" and the digest of the batch's description.
Result<std::string> rebase_piece_group_id(std::uint64_t attempt, std::span<const Digest> evictions,
                                          const Digest& identifier, std::uint64_t ordinal,
                                          const std::map<Digest, Bytes>& puts) {
  auto attempt_value = wire_records::wire_integer(attempt, "rebase attempt");
  if (!attempt_value) return fail(ErrorKind::InternalFailure, attempt_value.error().text());
  auto ordinal_value = wire_records::wire_integer(ordinal, "rebase batch ordinal");
  if (!ordinal_value) return fail(ErrorKind::ContractViolation, ordinal_value.error().text());
  WireValue::Array put_values;
  put_values.reserve(puts.size());
  for (const auto& entry : puts) put_values.push_back(wire_records::digest_value(entry.first));

  std::vector<std::pair<std::string, WireValue>> members;
  members.emplace_back("attempt", std::move(*attempt_value));
  members.emplace_back("evictions", wire_records::digest_list_value(evictions));
  members.emplace_back("identifier", wire_records::digest_value(identifier));
  members.emplace_back("ordinal", std::move(*ordinal_value));
  members.emplace_back("puts", WireValue::array(std::move(put_values)));
  const auto description = canonical_json(WireValue::object(std::move(members)));
  std::string group = "rebase-piece:";
  group.append(Digest::of(description).text());
  return group;
}

}  // namespace

// The protected pieces with `staged` as the inbox, WAL view included;
// write_capacity_exceeded when they exceed the budget.
Result<local_branch::DigestSet> LocalBranch::inbox_protection(const std::set<Digest>& staged) {
  local_branch::DigestSet needed = protection_.with_view(protection_sources(), staged);
  auto required = local_branch::piece_bytes(needed.size());
  if (!required) return std::unexpected(std::move(required.error()));
  if (*required > local_budget_bytes_) {
    return fail(ErrorKind::WriteCapacityExceeded, "rebase inbox requires {} bytes, above budget {}",
                *required, local_budget_bytes_);
  }
  return needed;
}

// Drops the memory inbox unless it is `keep`'s. The staged pieces
// nothing reads once it is gone (outside `protected_after`, which is what
// stays protected, and outside the base) are deleted in one maintenance
// group first.
Result<void> LocalBranch::drop_inbox(const std::optional<Digest>& keep,
                                     const local_branch::DigestSet& protected_after) {
  if (!inbox_.identifier() || inbox_.identifier() == keep) return {};
  const std::vector<Digest> staged(inbox_.pieces().begin(), inbox_.pieces().end());
  const std::vector<Digest> released =
      protection_.releasable(staged, protected_after, pieces_, base_piece_digests_);
  if (auto evicted = evict_in_group(released); !evicted) return evicted;
  inbox_.clear();
  refresh_protected();
  return {};
}

Result<std::vector<Digest>> LocalBranch::claim_rebase_piece_batch(const Digest& identifier,
                                                                  std::vector<Digest> wanted) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (auto inbox = require_inbox(rebase_state_, identifier); !inbox) {
    return std::unexpected(std::move(inbox.error()));
  }
  std::set<Digest> staged = inbox_.candidate(identifier);
  std::set<Digest> seen;
  std::vector<Digest> missing;
  for (const Digest& digest : wanted) {
    if (!seen.insert(digest).second) continue;
    if (pieces_.verified(digest)) {
      staged.insert(digest);
    } else {
      missing.push_back(digest);
    }
  }
  auto protected_set = inbox_protection(staged);
  if (!protected_set) return std::unexpected(std::move(protected_set.error()));
  if (auto dropped = drop_inbox(identifier, *protected_set); !dropped) {
    return std::unexpected(std::move(dropped.error()));
  }
  inbox_.adopt(identifier, std::move(staged));
  protection_.replace(std::move(*protected_set));
  return missing;
}

Result<bool> LocalBranch::stage_rebase_piece_batch(const Digest& identifier, std::uint64_t ordinal,
                                                   RebasePieceBatch pieces) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (auto inbox = require_inbox(rebase_state_, identifier); !inbox) {
    return std::unexpected(std::move(inbox.error()));
  }
  auto batch = rebase::verified_page_data(std::move(pieces));
  if (!batch) return std::unexpected(std::move(batch.error()));

  std::set<Digest> staged = inbox_.candidate(identifier);
  std::map<Digest, Bytes> puts;
  for (auto& [digest, bytes] : *batch) {
    if (!pieces_.contains(digest)) {
      puts.emplace(digest, std::move(bytes));
    } else if (!pieces_.verified(digest)) {
      // The stored copy, not the supplied one, is what stays: it must hold.
      auto stored = read_immutable_digest(digest);
      if (!stored) return std::unexpected(std::move(stored.error()));
    }
    staged.insert(digest);
  }
  auto protected_set = inbox_protection(staged);
  if (!protected_set) return std::unexpected(std::move(protected_set.error()));
  if (auto dropped = drop_inbox(identifier, *protected_set); !dropped) {
    return std::unexpected(std::move(dropped.error()));
  }

  std::set<Digest> incoming;
  for (const auto& entry : puts) incoming.insert(incoming.end(), entry.first);
  auto plan = plan_evictions(incoming, *protected_set);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (!*plan) {
    return fail(ErrorKind::WriteCapacityExceeded, "rebase inbox cannot fit in local budget");
  }
  const std::vector<Digest>& evictions = **plan;
  if (puts.empty() && evictions.empty()) {
    inbox_.adopt(identifier, std::move(staged));
    protection_.replace(std::move(*protected_set));
    return false;
  }

  auto applied = commit_rebase_pieces(identifier, ordinal, evictions, puts);
  if (!applied) return std::unexpected(std::move(applied.error()));
  pieces_.forget(evictions);
  for (const auto& entry : puts) pieces_.add(entry.first);
  inbox_.adopt(identifier, std::move(staged));
  protection_.replace(std::move(*protected_set));
  return true;
}

// Writes one stage group, under a fresh attempt number when its name is
// already taken (below).
Result<bool> LocalBranch::commit_rebase_pieces(const Digest& identifier, std::uint64_t ordinal,
                                               std::span<const Digest> evictions,
                                               const std::map<Digest, Bytes>& puts) {
  const auto write = [&]() -> Result<bool> {
    auto group = rebase_piece_group_id(clock_.next_operation, evictions, identifier, ordinal, puts);
    if (!group) return std::unexpected(std::move(group.error()));
    std::vector<LocalOperation> operations;
    operations.reserve(evictions.size() + puts.size());
    for (const Digest& digest : evictions) {
      operations.push_back(LocalOperation::remove(branch_state::piece_name(digest)));
    }
    for (const auto& [digest, bytes] : puts) {
      operations.push_back(LocalOperation::put(branch_state::piece_name(digest), bytes));
    }
    return commit_group(*group, operations);
  };

  auto applied = write();
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (*applied) return true;

  // The store holds this name, yet the pieces it would have put are not
  // here: the name belongs to an earlier stage of the same batch whose
  // pieces have since been evicted. Move on to a name of its own.
  auto advanced = commit_maintenance_group({});
  if (!advanced) return std::unexpected(std::move(advanced.error()));
  if (*advanced) {
    applied = write();
    if (!applied) return std::unexpected(std::move(applied.error()));
    if (*applied) return true;
  }
  return std::unexpected(integrity("rebase piece receipt has no visible bytes"));
}

Result<bool> LocalBranch::finish_rebase_stage(RebaseState state) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  // Encoding checks the identity too: one pass over the recipes for both.
  auto record = rebase::encode_rebase_state(state);
  if (!record) return std::unexpected(local_branch::contract_wire(record.error()));
  if (rebase_state_) {
    if (*rebase_state_ == state) return false;
    return fail(ErrorKind::ContractViolation, "another rebase inbox is already staged");
  }
  if (inbox_.identifier() && *inbox_.identifier() != state.identifier) {
    return fail(ErrorKind::ContractViolation, "rebase pieces belong to another inbox");
  }
  const bool answers_job =
      state.kind == RebaseKind::Resync || (frozen_prefix_ && state.sync_identifier &&
                                           *state.sync_identifier == frozen_prefix_->identifier);
  if (!answers_job || state.phase != RebasePhase::Staged || state.previous_base != base_revision_) {
    return fail(ErrorKind::ContractViolation, "rebase inbox disagrees with the frozen sync job");
  }
  bool complete = inbox_.identifier() == state.identifier;
  for (const Digest& digest : state.remote_piece_digests) {
    if (!complete) break;
    complete = inbox_.pieces().contains(digest) && pieces_.verified(digest);
  }
  if (!complete) return std::unexpected(integrity("rebase inbox staging is incomplete"));

  auto step = local_branch::next_maintenance_clock(clock_);
  if (!step) return std::unexpected(std::move(step.error()));
  auto clock_record =
      branch_state::clock_bytes(step->clock.next_commit, step->clock.next_operation);
  if (!clock_record) return std::unexpected(local_branch::internal_wire(clock_record.error()));

  std::vector<LocalOperation> operations;
  operations.push_back(
      LocalOperation::put(branch_state::name(branch_state::kRebaseStateName), std::move(*record)));
  operations.push_back(
      LocalOperation::put(branch_state::name(branch_state::kClockName), std::move(*clock_record)));
  std::string group = "rebase-stage:";
  group.append(state.identifier.text());
  group.push_back(':');
  group.append(step->group.text());
  auto applied = commit_group(group, operations);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) return std::unexpected(integrity("rebase stage receipt has no visible marker"));

  clock_ = step->clock;
  rebase_state_ = std::move(state);
  inbox_.clear();
  refresh_protected();
  return true;
}

Result<bool> LocalBranch::abandon_rebase_stage(const Digest& identifier) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  // A durable inbox is never abandoned here.
  if (inbox_.identifier() != identifier || rebase_state_) return false;
  if (auto dropped = drop_inbox(std::nullopt, protection_.with_view(protection_sources(), {}));
      !dropped) {
    return std::unexpected(std::move(dropped.error()));
  }
  return true;
}

}  // namespace tessoradb::runtime
