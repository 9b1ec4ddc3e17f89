// Opening a branch: the identity is checked (or the branch created), every
// record the branch keeps is read into memory and checked against the
// others, and the local pieces are verified and brought within the budget.
// The store is closed whenever the open fails.
#include <limits>
#include <set>
#include <utility>

#include "runtime/branch/commit/local_commit_record.hpp"
#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/domain/wire/hashing.hpp"

namespace tessoradb::runtime {
namespace {

using local_branch::integrity;
using local_branch::integrity_wire;

LocalPrefix prefix(std::string_view text) {
  // Callers pass the branch's own constant prefixes, which always parse.
  return LocalPrefix::parse(text).value();
}

// The store's error, with a missing record read as incomplete metadata.
Result<Bytes> read_metadata(LocalStorage& storage, std::string_view fixed_name) {
  auto bytes = storage.read(branch_state::name(fixed_name));
  if (!bytes) return std::unexpected(local_branch::metadata_missing(std::move(bytes.error())));
  return bytes;
}

}  // namespace

Result<std::unique_ptr<LocalBranch>> LocalBranch::open(std::unique_ptr<LocalStorage> storage,
                                                       BranchOpenOptions options) {
  if (!storage) return fail(ErrorKind::ContractViolation, "local branch requires a local store");
  if (options.local_budget_bytes < options.minimum_local_budget_bytes) {
    (void)storage->close();
    return fail(ErrorKind::BudgetRefused, "budget {} is below minimum {}",
                options.local_budget_bytes, options.minimum_local_budget_bytes);
  }

  BranchIdentity identity{std::move(options.client_id), std::nullopt, options.engine_profile};
  if (options.encryption_key) {
    // A key identity is 64 lowercase hexadecimal characters, always a digest.
    identity.encryption_key_id =
        Digest::parse(wire::encryption_key_id(*options.encryption_key)).value();
  }

  // From here on the branch owns the store; dropping it on failure closes it.
  std::unique_ptr<LocalBranch> branch(
      new LocalBranch(std::move(storage), std::move(identity), options.encryption_key,
                      options.local_budget_bytes, options.quarantine_diagnostic_limit));

  const auto steps = {
      &LocalBranch::load_auxiliary_names,
      &LocalBranch::check_or_create_identity,
      &LocalBranch::load_base_and_clock,
      &LocalBranch::load_outbox,
      &LocalBranch::rebuild_manifest,
      &LocalBranch::load_frozen,
      &LocalBranch::load_prepared,
      &LocalBranch::load_quarantine_state,
      &LocalBranch::load_pieces,
      &LocalBranch::load_rebase,
      &LocalBranch::check_protected_pieces_resident,
      // An interrupted two-phase commit never reached its commit point.
      &LocalBranch::discard_prepared_at_open,
      &LocalBranch::check_protected_budget,
      &LocalBranch::evict_open_overflow,
  };
  for (const auto step : steps) {
    if (auto done = ((*branch).*step)(); !done) return std::unexpected(std::move(done.error()));
  }
  branch->assert_invariants();
  return branch;
}

Result<void> LocalBranch::load_auxiliary_names() {
  auto names = storage_->list(prefix(branch_state::kAuxiliaryPrefix));
  if (!names) return std::unexpected(std::move(names.error()));
  auxiliary_names_ = std::set<LocalName>(names->begin(), names->end());
  return {};
}

Result<void> LocalBranch::check_or_create_identity() {
  auto stored_bytes = storage_->read(branch_state::name(branch_state::kIdentityName));
  if (!stored_bytes) {
    if (stored_bytes.error().kind() != ErrorKind::Missing) {
      return std::unexpected(std::move(stored_bytes.error()));
    }
    return create_identity();
  }
  auto stored = branch_state::decode_identity(*stored_bytes);
  if (!stored) return std::unexpected(integrity_wire(stored.error()));

  if (identity_.client_id != stored->client_id) {
    return std::unexpected(TessoraDbRuntimeError::identity_refused(
        "client_id", identity_.client_id.text(), stored->client_id.text()));
  }
  if (identity_.encryption_key_id != stored->encryption_key_id) {
    return std::unexpected(TessoraDbRuntimeError::identity_refused(
        "encryption_key_id", local_branch::optional_identity(identity_.encryption_key_id),
        local_branch::optional_identity(stored->encryption_key_id)));
  }
  if (identity_.engine_profile != stored->engine_profile) {
    return std::unexpected(TessoraDbRuntimeError::identity_refused(
        "engine_profile", engine_profile_text(identity_.engine_profile),
        engine_profile_text(stored->engine_profile)));
  }
  return {};
}

Result<void> LocalBranch::create_identity() {
  // A store that holds branch records but no identity is damaged or belongs
  // to something else: it is never silently made a new branch.
  auto existing = storage_->list(prefix("branch/"));
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (!existing->empty())
    return std::unexpected(integrity("branch state exists without durable identity"));

  auto clock = branch_state::clock_bytes(0, 0);
  if (!clock) return std::unexpected(local_branch::internal_wire(clock.error()));
  std::vector<LocalOperation> operations;
  operations.push_back(LocalOperation::put(branch_state::name(branch_state::kIdentityName),
                                           branch_state::identity_bytes(identity_)));
  operations.push_back(LocalOperation::put(branch_state::name(branch_state::kBaseName),
                                           branch_state::base_bytes(std::nullopt, {})));
  operations.push_back(
      LocalOperation::put(branch_state::name(branch_state::kClockName), std::move(*clock)));
  operations.push_back(LocalOperation::put(
      branch_state::name(branch_state::kQuarantineTombstoneMigrationName), Bytes{'1'}));
  auto applied = commit_group(local_branch::kInitGroupId, std::move(operations));
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied)
    return std::unexpected(integrity("branch initialization receipt has no visible state"));
  return {};
}

Result<void> LocalBranch::load_base_and_clock() {
  auto base_bytes = read_metadata(*storage_, branch_state::kBaseName);
  if (!base_bytes) return std::unexpected(std::move(base_bytes.error()));
  auto base = branch_state::decode_base(*base_bytes);
  if (!base) return std::unexpected(integrity_wire(base.error()));

  auto clock_bytes = read_metadata(*storage_, branch_state::kClockName);
  if (!clock_bytes) return std::unexpected(std::move(clock_bytes.error()));
  auto clock = branch_state::decode_clock(*clock_bytes);
  if (!clock) return std::unexpected(integrity_wire(clock.error()));

  base_revision_ = std::move(base->revision);
  base_piece_digests_ = std::move(base->piece_digests);
  clock_ = *clock;
  return {};
}

Result<void> LocalBranch::load_outbox() {
  auto names = storage_->list(prefix(branch_state::kOutboxPrefix));
  if (!names) return std::unexpected(std::move(names.error()));

  // The store lists names in byte order, which the zero-filled sequence
  // makes sequence order.
  std::vector<LocalCommit> outbox;
  std::set<TransactionId> seen;
  for (const LocalName& name : *names) {
    auto parts = branch_state::parse_outbox_name(name.text());
    if (!parts) return std::unexpected(integrity_wire(parts.error()));
    auto bytes = storage_->read(name);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto commit = commit::decode_local_commit(*bytes);
    if (!commit) return std::unexpected(integrity_wire(commit.error()));

    if (parts->sequence != commit->sequence() ||
        parts->transaction_id != commit->transaction_id()) {
      return std::unexpected(integrity("outbox record name disagrees with its contents"));
    }
    if (!seen.insert(commit->transaction_id()).second) {
      return std::unexpected(integrity("outbox repeats a transaction ID"));
    }
    if (!outbox.empty()) {
      const std::uint64_t previous = outbox.back().sequence();
      if (previous == std::numeric_limits<std::uint64_t>::max() ||
          previous + 1 != commit->sequence()) {
        return std::unexpected(integrity("outbox commit sequence contains a gap"));
      }
    }
    outbox.push_back(std::move(*commit));
  }
  if (!outbox.empty()) {
    const std::uint64_t last = outbox.back().sequence();
    if (last == std::numeric_limits<std::uint64_t>::max() || last + 1 != clock_.next_commit) {
      return std::unexpected(integrity("outbox sequence disagrees with the durable clock"));
    }
  }
  outbox_ = std::move(outbox);
  return {};
}

Result<void> LocalBranch::rebuild_manifest() {
  ManifestState manifest(base_piece_digests_);
  for (const LocalCommit& commit : outbox_) {
    if (auto applied = manifest.apply(commit); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  manifest.reset_counters();
  manifest_ = std::move(manifest);
  return {};
}

Result<void> LocalBranch::load_pieces() {
  pieces_ = local_branch::ResidentPieces();

  auto names = storage_->list(prefix(branch_state::kPiecePrefix));
  if (!names) return std::unexpected(std::move(names.error()));
  for (const LocalName& name : *names) {
    auto digest = branch_state::parse_piece_name(name.text());
    if (!digest) return std::unexpected(integrity_wire(digest.error()));
    auto bytes = storage_->read(name);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (bytes->size() != kPageBytes || wire::sha256(*bytes) != digest->bytes()) {
      return fail(ErrorKind::Integrity, "local piece bytes disagree with name: {}", *digest);
    }
    pieces_.add(*digest);
  }
  return {};
}

Result<void> LocalBranch::check_protected_pieces_resident() {
  refresh_protected();
  for (const Digest& digest : protected_piece_digests_) {
    if (!pieces_.contains(digest)) {
      return fail(ErrorKind::Integrity, "unpublished commit piece is missing: {}", digest);
    }
  }
  return {};
}

Result<void> LocalBranch::check_protected_budget() {
  auto bytes = local_branch::piece_bytes(protected_piece_digests_.size());
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (*bytes > local_budget_bytes_) {
    return fail(ErrorKind::BudgetRefused, "unpublished pieces require {} bytes, above budget {}",
                *bytes, local_budget_bytes_);
  }
  return {};
}

}  // namespace tessoradb::runtime
