// Capture auxiliaries: values a capture keeps beside the branch's records,
// under "vfs/" only. The branch knows which names exist, so existence tests
// and cleanups of absent names cost no store access and write nothing.
#include <cassert>
#include <utility>

#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/branch/local_branch/local_branch_internals.hpp"

namespace tessoradb::runtime {

Result<bool> LocalBranch::auxiliary_exists(const LocalName& name) const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (auto allowed = branch_state::require_auxiliary_name(name.text()); !allowed) {
    return std::unexpected(allowed.error());
  }
  return writer_.auxiliary_names().contains(name);
}

Result<bool> LocalBranch::delete_auxiliary(std::span<const LocalName> names) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  for (const LocalName& name : names) {
    if (auto allowed = branch_state::require_auxiliary_name(name.text()); !allowed) {
      return std::unexpected(allowed.error());
    }
  }

  std::vector<LocalOperation> deletes;
  for (const LocalName& name : names) {
    if (writer_.auxiliary_names().contains(name)) deletes.push_back(LocalOperation::remove(name));
  }
  if (deletes.empty()) return false;
  for ([[maybe_unused]] const LocalOperation& operation : deletes) {
    assert(operation.kind() == LocalOperation::Kind::Delete &&
           "auxiliary cleanup contains only deletes");
  }

  auto applied = commit_maintenance_group(std::move(deletes));
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) return fail(ErrorKind::Integrity, "auxiliary delete receipt has no visible state");
  return true;
}

void LocalBranch::set_wal_view(std::optional<WalView> view) {
  const InvariantCheck check(*this);
  wal_view_ = std::move(view);
  refresh_protected(true);
}

// The view names `digest` at page `index`, and it is protected.
void LocalBranch::serve_checkpointed_piece(std::uint64_t index, const Digest& digest) {
  // A checkpoint running beside a writer: the version may be the image's
  // now and superseded by the next commit before the capture reports its
  // view. What the view named here before, the main file no longer serves.
  if (!wal_view_) wal_view_.emplace();
  if (wal_view_->size() <= index) wal_view_->resize(index + 1);
  (*wal_view_)[index] = digest;
  protection_.protect(digest);
}

Result<bool> LocalBranch::keep_checkpointed_piece(std::uint64_t index, const Digest& digest,
                                                  std::span<const std::uint8_t> bytes) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (pieces_.contains(digest)) {
    serve_checkpointed_piece(index, digest);
    return false;
  }
  if (bytes.size() != kPageBytes) {
    return fail(ErrorKind::ContractViolation, "a checkpointed page must be one page");
  }
  local_branch::TemporaryProtection protection(protection_.for_attempt());
  protection.add(digest);
  auto plan = plan_evictions({digest}, protection_.pieces());
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (!*plan) {
    return fail(ErrorKind::WriteCapacityExceeded, "checkpointed page cannot fit in local budget");
  }
  std::vector<LocalOperation> operations;
  operations.reserve((*plan)->size() + 1);
  for (const Digest& evicted : **plan) {
    operations.push_back(LocalOperation::remove(branch_state::piece_name(evicted)));
  }
  operations.push_back(
      LocalOperation::put(branch_state::piece_name(digest), Bytes(bytes.begin(), bytes.end())));
  auto applied = commit_maintenance_group(std::move(operations));
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) return fail(ErrorKind::Integrity, "checkpoint piece receipt has no visible state");
  pieces_.forget(**plan);
  pieces_.add(digest);
  protection.keep();
  serve_checkpointed_piece(index, digest);
  return true;
}

}  // namespace tessoradb::runtime
