// Opening a branch: the identity is checked (or the branch created), every
// record the branch keeps is read into memory and checked against the
// others, and the local pieces are verified and brought within the budget.
// The store is closed whenever the open fails.
#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/branch/branch_errors.hpp"
#include "runtime/branch/commit/local_commit_record.hpp"
#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/branch/local_branch/local_branch_internals.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/platform/parallel_work.hpp"

namespace tessoradb::runtime {
namespace {

using local_branch::integrity;
using local_branch::integrity_record;
using local_branch::integrity_wire;

LocalPrefix known_prefix(std::string_view text) {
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

  // Every record is read and checked before anything is written, so that a
  // refused open leaves the store exactly as it found it. Only creating a
  // branch in a store that holds none writes earlier: nothing after it can
  // refuse a branch that has just been created.
  LocalBranch& b = *branch;
  OpenWrites writes;
  const std::function<Result<void>()> steps[] = {
      [&] { return b.load_auxiliary_names(); },
      [&] { return b.check_or_create_identity(); },
      [&] { return b.load_base_and_clock(); },
      [&] { return b.outbox_.load(*b.storage_, b.base_revision_, b.clock_.next_commit); },
      [&] { return b.rebuild_manifest(); },
      [&] { return b.load_frozen(); },
      [&] { return b.load_prepared(); },
      [&] { return b.load_quarantine_state(writes); },
      [&] { return b.load_pieces(); },
      [&] { return b.load_rebase(); },
      [&] { return b.check_protected_pieces_resident(); },
      // An interrupted two-phase commit never reached its commit point: its
      // pieces are no longer needed once its record is discarded below.
      [&] { return b.set_aside_prepared(writes); },
      [&] { return b.check_protected_budget(); },
      [&] { return b.plan_open_evictions(writes); },
      // From here on the open writes what it found to be due.
      [&] { return b.write_open_changes(std::move(writes)); },
  };
  for (const auto& step : steps) {
    if (auto done = step(); !done) return std::unexpected(std::move(done.error()));
  }
  branch->opened_ = true;
  branch->assert_invariants();
  return branch;
}

Result<void> LocalBranch::load_auxiliary_names() {
  auto names = storage_->list(known_prefix(branch_state::kAuxiliaryPrefix));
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
  if (!stored) {
    return std::unexpected(integrity_record(branch_state::kIdentityName, stored.error()));
  }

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
  auto existing = storage_->list(known_prefix("branch/"));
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
  auto applied = commit_group(local_branch::kInitGroupId, operations);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied)
    return std::unexpected(integrity("branch initialization receipt has no visible state"));
  return {};
}

Result<void> LocalBranch::load_base_and_clock() {
  auto base_bytes = read_metadata(*storage_, branch_state::kBaseName);
  if (!base_bytes) return std::unexpected(std::move(base_bytes.error()));
  auto base = branch_state::decode_base(*base_bytes);
  if (!base) return std::unexpected(integrity_record(branch_state::kBaseName, base.error()));

  auto clock_bytes = read_metadata(*storage_, branch_state::kClockName);
  if (!clock_bytes) return std::unexpected(std::move(clock_bytes.error()));
  auto clock = branch_state::decode_clock(*clock_bytes);
  if (!clock) return std::unexpected(integrity_record(branch_state::kClockName, clock.error()));
  // A counter at the limit could not be stepped again: the first commit or
  // maintenance change would fail for good.
  for (const auto& [field, value] : {std::pair{"next_commit", clock->next_commit},
                                     std::pair{"next_operation", clock->next_operation}}) {
    if (value >= local_branch::kCounterLimit) {
      return fail(ErrorKind::Integrity, "{}: {} is at its limit {}", branch_state::kClockName,
                  field, value);
    }
  }

  base_revision_ = std::move(base->revision);
  base_piece_digests_ =
      std::make_shared<const std::vector<Digest>>(std::move(base->piece_digests));
  clock_ = *clock;
  return {};
}

Result<void> LocalBranch::rebuild_manifest() {
  ManifestState manifest(*base_piece_digests_);
  if (auto applied = outbox_.apply_to(manifest); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  manifest.reset_counters();
  manifest_ = std::move(manifest);
  protection_.rebuild_live(base_piece_digests_, manifest_);
  return {};
}

Result<void> LocalBranch::load_pieces() {
  pieces_ = local_branch::ResidentPieces();

  auto names = storage_->list(known_prefix(branch_state::kPiecePrefix));
  if (!names) return std::unexpected(std::move(names.error()));
  // Every resident piece is verified against its name. The store usually
  // hashed its bytes while opening, having read them anyway; the others are
  // read here, in name order, a batch at a time, and the batch is hashed on
  // every core. The first piece in name order that fails decides the error,
  // as if one at a time.
  // 128 pieces are 8 MiB held at once, several pieces for each helper; no
  // benchmark compared other batch sizes.
  constexpr std::size_t kBatchPieces = 128;
  const std::size_t helpers = platform::parallel_helpers(platform::kMostParallelHelpers);
  std::vector<Digest> digests;
  std::vector<char> agrees;
  // The pieces of the batch the store did not hash: their bytes and their
  // index in the batch.
  std::vector<Bytes> unhashed;
  std::vector<std::size_t> unhashed_at;
  for (std::size_t start = 0; start < names->size(); start += kBatchPieces) {
    const std::size_t end = std::min(names->size(), start + kBatchPieces);
    digests.clear();
    agrees.clear();
    unhashed.clear();
    unhashed_at.clear();
    std::optional<TessoraDbRuntimeError> stopped;
    for (std::size_t i = start; i < end; ++i) {
      auto digest = branch_state::parse_piece_name((*names)[i].text());
      if (!digest) {
        stopped = integrity_wire(digest.error());
        break;
      }
      if (auto known = storage_->opened_digest((*names)[i])) {
        agrees.push_back(known->length == kPageBytes && known->sha256 == *digest);
      } else {
        auto bytes = storage_->read((*names)[i]);
        if (!bytes) {
          stopped = std::move(bytes.error());
          break;
        }
        unhashed_at.push_back(agrees.size());
        unhashed.push_back(std::move(*bytes));
        agrees.push_back(0);
      }
      digests.push_back(*digest);
    }
    std::atomic<bool> hashing_failed{false};
    platform::run_parallel(unhashed.size(), helpers, [&](std::size_t k) noexcept {
      const Bytes& bytes = unhashed[k];
      const std::size_t i = unhashed_at[k];
      try {
        agrees[i] = bytes.size() == kPageBytes && wire::sha256(bytes) == digests[i].bytes();
      } catch (...) {
        hashing_failed.store(true);
      }
    });
    if (hashing_failed.load()) throw std::bad_alloc();
    for (std::size_t i = 0; i < digests.size(); ++i) {
      if (!agrees[i]) return std::unexpected(branch::piece_bytes_disagree(digests[i]));
      pieces_.add(digests[i]);
    }
    if (stopped) return std::unexpected(std::move(*stopped));
  }
  return {};
}

// Recomputes the protected pieces; each must be resident.
Result<void> LocalBranch::check_protected_pieces_resident() {
  refresh_protected();
  // The set is unordered; the refusal names the first missing piece in
  // digest order.
  const Digest* missing = nullptr;
  for (const Digest& digest : protection_.pieces()) {
    if (!pieces_.contains(digest) && (missing == nullptr || digest < *missing)) missing = &digest;
  }
  if (missing != nullptr) {
    return fail(ErrorKind::Integrity, "unpublished commit piece is missing: {}", *missing);
  }
  return {};
}

// The protected pieces must fit the budget.
Result<void> LocalBranch::check_protected_budget() {
  auto bytes = local_branch::piece_bytes(protection_.size());
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (*bytes > local_budget_bytes_) {
    return std::unexpected(
        branch::pieces_above_budget(ErrorKind::BudgetRefused, *bytes, local_budget_bytes_));
  }
  return {};
}

// Takes a prepared commit out of memory for its discard; the protected
// pieces are recomputed without it.
Result<void> LocalBranch::set_aside_prepared(OpenWrites& writes) {
  if (!prepared_commit_) return {};
  writes.prepared = std::move(prepared_commit_);
  prepared_commit_.reset();
  refresh_protected();
  writes.prepared_released =
      protection_.released_by_set_aside(*writes.prepared, pieces_, base_piece_digests_);
  return {};
}

Result<void> LocalBranch::write_open_changes(OpenWrites writes) {
  if (writes.tombstone_migration) {
    if (auto migrated = write_tombstone_migration(); !migrated) return migrated;
  }
  if (auto trimmed = trim_quarantine_diagnostics(); !trimmed) {
    return std::unexpected(std::move(trimmed.error()));
  }
  if (writes.prepared) {
    if (auto discarded = discard_prepared_at_open(*writes.prepared, writes.prepared_released);
        !discarded) {
      return discarded;
    }
  }
  return evict_in_group(writes.evictions);
}

}  // namespace tessoradb::runtime
