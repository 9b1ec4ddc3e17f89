// The tests' way into what `LocalBranch` keeps to itself: memory-only state,
// and the reads and writes that only the branch and its tests make.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "runtime/branch/branch_state.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/branch/local_branch/local_branch_internals.hpp"
#include "runtime/branch/local_branch/outbox.hpp"

namespace tessoradb::runtime {

struct LocalBranchTestPeer {
  static std::vector<QuarantineTombstone> tombstones(const LocalBranch& branch) {
    std::vector<QuarantineTombstone> out;
    for (const auto& [key, tombstone] : branch.quarantines_.tombstones()) out.push_back(tombstone);
    return out;
  }
  static std::uint64_t next_quarantine_sequence(const LocalBranch& branch) {
    return branch.quarantines_.next_sequence();
  }

  // The idle record check in one call, as the session runs it a turn at a
  // time: up to `most` pending records read and checked, then a share of
  // the store's own trusted records; true once none is left. Store
  // failures are returned rather than left to the records' readers.
  static Result<bool> check_pending_records(LocalBranch& branch, std::size_t most) {
    local_branch::PendingRecordBatch batch;
    do {
      auto read =
          branch.read_pending_records(batch, most, std::numeric_limits<std::size_t>::max());
      if (!read) return std::unexpected(std::move(read.error()));
    } while (!batch.complete());
    if (!branch.outbox_.records_checked(batch, batch.first_damage())) return false;
    return branch.storage_->check_stored_records(std::uint64_t{4} << 20);
  }

  // The pending commits whose after images memory let go of.
  static std::size_t pending_images_let_go(const LocalBranch& branch) {
    std::size_t count = 0;
    for (std::size_t position = 0; position < branch.outbox_.size(); ++position) {
      if (!branch.outbox_[position].images_resident()) ++count;
    }
    return count;
  }

  static Result<Bytes> read_digest(LocalBranch& branch, const Digest& digest) {
    return branch.read_digest(digest);
  }
  static Result<Bytes> read_immutable_digest(LocalBranch& branch, const Digest& digest) {
    return branch.read_immutable_digest(digest);
  }
  // A copy of the pieces that may not be evicted.
  static Result<std::set<Digest>> protected_piece_digests(const LocalBranch& branch) {
    if (auto open = branch.require_open(); !open) return std::unexpected(open.error());
    return branch.protection_.pieces().ordered();
  }
  static Result<ManifestCounters> manifest_counters(const LocalBranch& branch) {
    if (auto open = branch.require_open(); !open) return std::unexpected(open.error());
    return branch.manifest_.counters();
  }
  // Capture auxiliaries are written only here: the library's captures
  // delete theirs, and tests plant them. The stored value of one; the
  // store's missing failure when there is none.
  static Result<Bytes> read_auxiliary(LocalBranch& branch, const LocalName& name) {
    if (auto open = branch.require_open(); !open) return std::unexpected(open.error());
    if (auto allowed = branch_state::require_auxiliary_name(name.text()); !allowed) {
      return std::unexpected(allowed.error());
    }
    return branch.storage_->read(name);
  }
  // Writes, in one maintenance group, the auxiliaries that differ from the
  // stored ones; false when none does. No values is a contract_violation.
  static Result<bool> store_auxiliary(LocalBranch& branch, const LocalName& name, Bytes value) {
    std::map<LocalName, Bytes> values;
    values.emplace(name, std::move(value));
    return store_auxiliaries(branch, std::move(values));
  }
  static Result<bool> store_auxiliaries(LocalBranch& branch, std::map<LocalName, Bytes> values) {
    const LocalBranch::InvariantCheck check(branch);
    if (auto open = branch.require_open(); !open) return std::unexpected(open.error());
    if (values.empty()) {
      return fail(ErrorKind::ContractViolation, "auxiliary values must be non-empty");
    }
    for (const auto& [name, value] : values) {
      if (auto allowed = branch_state::require_auxiliary_name(name.text()); !allowed) {
        return std::unexpected(allowed.error());
      }
    }
    std::vector<LocalOperation> changes;
    for (auto& [name, value] : values) {
      auto stored = branch.storage_->read(name);
      if (stored) {
        if (*stored == value) continue;
      } else if (stored.error().kind() != ErrorKind::Missing) {
        return std::unexpected(std::move(stored.error()));
      }
      changes.push_back(LocalOperation::put(name, std::move(value)));
    }
    if (changes.empty()) return false;
    auto applied = branch.commit_maintenance_group(std::move(changes));
    if (!applied) return std::unexpected(std::move(applied.error()));
    if (!*applied)
      return fail(ErrorKind::Integrity, "auxiliary write receipt has no visible state");
    return true;
  }
  // A piece of the durable inbox, as page `index` of the rebase revision,
  // read as the rebase's own reads would. contract_violation unless a
  // durable inbox is active and the request names a page of its snapshot.
  static Result<Bytes> read_rebase_piece(LocalBranch& branch, const Digest& revision,
                                         std::uint64_t index, const Digest& digest) {
    const LocalBranch::InvariantCheck check(branch);
    if (auto open = branch.require_open(); !open) return std::unexpected(open.error());
    if (!branch.rebase_state_) {
      return fail(ErrorKind::ContractViolation, "no durable rebase inbox is active");
    }
    if (branch.rebase_state_->remote_revision != revision) {
      return fail(ErrorKind::ContractViolation, "piece request is not for the rebase revision");
    }
    const std::vector<Digest>& pieces = branch.rebase_state_->remote_piece_digests;
    if (index >= pieces.size()) {
      return fail(ErrorKind::ContractViolation, "piece index is outside the rebase snapshot");
    }
    if (pieces[static_cast<std::size_t>(index)] != digest) {
      return fail(ErrorKind::ContractViolation, "piece digest disagrees with the rebase snapshot");
    }
    return branch.read_immutable_digest(digest);
  }
  static Result<std::optional<std::vector<Digest>>> plan_evictions(
      const LocalBranch& branch, const std::set<Digest>& incoming,
      const local_branch::DigestSet& protected_set) {
    return branch.plan_evictions(incoming, protected_set);
  }
  static Result<local_branch::PagePlan> plan_pages(
      LocalBranch& branch, const std::map<Digest, std::span<const std::uint8_t>>& pieces,
      const local_branch::DigestSet& protected_after) {
    return branch.plan_pages(pieces, protected_after);
  }
};

}  // namespace tessoradb::runtime
