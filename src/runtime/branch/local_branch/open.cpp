// Opening a branch: the identity is checked (or the branch created), every
// record the branch keeps is read into memory and checked against the
// others, and the local pieces are verified and brought within the budget.
// The store is closed whenever the open fails.
#include <algorithm>
#include <atomic>
#include <cassert>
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
#include "runtime/branch/local_branch/open.hpp"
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
  branch->protection_.keep_boundaries_every(options.publication_round_commits);

  if (auto opened = Opening(*branch).run(); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  // The image, the boundaries and the open's evictions are built: what the
  // checkpoint keeps of the after images stays on disk from here on.
  branch->outbox_.let_go_of_checkpointed_images();
  branch->opened_ = true;
  branch->assert_invariants();
  return branch;
}

Result<void> LocalBranch::Opening::run() {
  // Each step reads what the ones before it loaded. None writes, but the
  // creation of a branch in an empty store, before the last.
  using Step = Result<void> (Opening::*)();
  static constexpr Step kSteps[] = {
      &Opening::load_auxiliary_names,
      &Opening::check_or_create_identity,
      &Opening::load_base_and_clock,
      &Opening::load_outbox,
      &Opening::rebuild_manifest,
      &Opening::load_frozen,
      &Opening::load_prepared,
      &Opening::load_quarantine_state,
      &Opening::load_pieces,
      &Opening::load_rebase,
      &Opening::check_protected_pieces_resident,
      &Opening::keep_round_boundaries,
      &Opening::set_aside_prepared,
      &Opening::check_protected_budget,
      &Opening::plan_open_evictions,
  };
  for (const Step step : kSteps) {
    if (auto done = (this->*step)(); !done) return done;
  }
  assert_plan();
  return write_open_changes();
}

Result<void> LocalBranch::Opening::load_outbox() {
  return branch_.outbox_.load(*branch_.storage_, branch_.base_revision_,
                              branch_.clock_.next_commit);
}

Result<void> LocalBranch::Opening::load_auxiliary_names() {
  auto names = branch_.storage_->list(known_prefix(branch_state::kAuxiliaryPrefix));
  if (!names) return std::unexpected(std::move(names.error()));
  branch_.writer_.adopt_auxiliary_names(std::set<LocalName>(names->begin(), names->end()));
  return {};
}

Result<void> LocalBranch::Opening::check_or_create_identity() {
  auto stored_bytes = branch_.storage_->read(branch_state::name(branch_state::kIdentityName));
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

  if (branch_.identity_.client_id != stored->client_id) {
    return std::unexpected(TessoraDbRuntimeError::identity_refused(
        "client_id", branch_.identity_.client_id.text(), stored->client_id.text()));
  }
  if (branch_.identity_.encryption_key_id != stored->encryption_key_id) {
    return std::unexpected(TessoraDbRuntimeError::identity_refused(
        "encryption_key_id", local_branch::optional_identity(branch_.identity_.encryption_key_id),
        local_branch::optional_identity(stored->encryption_key_id)));
  }
  if (branch_.identity_.engine_profile != stored->engine_profile) {
    return std::unexpected(TessoraDbRuntimeError::identity_refused(
        "engine_profile", engine_profile_text(branch_.identity_.engine_profile),
        engine_profile_text(stored->engine_profile)));
  }
  return {};
}

Result<void> LocalBranch::Opening::create_identity() {
  // A store that holds branch records but no identity is damaged or belongs
  // to something else: it is never silently made a new branch.
  auto existing = branch_.storage_->list(known_prefix("branch/"));
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (!existing->empty())
    return std::unexpected(integrity("branch state exists without durable identity"));

  auto clock = branch_state::clock_bytes(0, 0);
  if (!clock) return std::unexpected(local_branch::internal_wire(clock.error()));
  std::vector<LocalOperation> operations;
  operations.push_back(LocalOperation::put(branch_state::name(branch_state::kIdentityName),
                                           branch_state::identity_bytes(branch_.identity_)));
  operations.push_back(LocalOperation::put(branch_state::name(branch_state::kBaseName),
                                           branch_state::base_bytes(std::nullopt, {})));
  operations.push_back(
      LocalOperation::put(branch_state::name(branch_state::kClockName), std::move(*clock)));
  operations.push_back(LocalOperation::put(
      branch_state::name(branch_state::kQuarantineTombstoneMigrationName), Bytes{'1'}));
  auto applied = branch_.commit_group(local_branch::kInitGroupId, operations);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied)
    return std::unexpected(integrity("branch initialization receipt has no visible state"));
  return {};
}

Result<void> LocalBranch::Opening::load_base_and_clock() {
  auto base_bytes = read_metadata(*branch_.storage_, branch_state::kBaseName);
  if (!base_bytes) return std::unexpected(std::move(base_bytes.error()));
  auto base = branch_state::decode_base(*base_bytes);
  if (!base) return std::unexpected(integrity_record(branch_state::kBaseName, base.error()));

  auto clock_bytes = read_metadata(*branch_.storage_, branch_state::kClockName);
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

  branch_.base_revision_ = std::move(base->revision);
  branch_.base_piece_digests_ =
      std::make_shared<const std::vector<Digest>>(std::move(base->piece_digests));
  branch_.clock_ = *clock;
  return {};
}

Result<void> LocalBranch::Opening::rebuild_manifest() {
  ManifestState manifest(*branch_.base_piece_digests_);
  if (auto applied = branch_.outbox_.apply_to(manifest); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  manifest.reset_counters();
  branch_.manifest_ = std::move(manifest);
  branch_.protection_.rebuild_live(branch_.base_piece_digests_, branch_.manifest_);
  return {};
}

Result<void> LocalBranch::Opening::load_pieces() {
  branch_.pieces_ = local_branch::ResidentPieces();

  auto names = branch_.storage_->list(known_prefix(branch_state::kPiecePrefix));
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
      if (auto known = branch_.storage_->opened_digest((*names)[i])) {
        agrees.push_back(known->length == kPageBytes && known->sha256 == *digest);
      } else {
        auto bytes = branch_.storage_->read((*names)[i]);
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
      branch_.pieces_.add(digests[i]);
    }
    if (stopped) return std::unexpected(std::move(*stopped));
  }
  return {};
}

// Recomputes the protected pieces; each must be resident.
Result<void> LocalBranch::Opening::check_protected_pieces_resident() {
  branch_.refresh_protected();
  // The set is unordered; the refusal names the first missing piece in
  // digest order.
  const Digest* missing = nullptr;
  for (const Digest& digest : branch_.protection_.pieces()) {
    if (!branch_.pieces_.contains(digest) && (missing == nullptr || digest < *missing))
      missing = &digest;
  }
  if (missing != nullptr) {
    return fail(ErrorKind::Integrity, "unpublished commit piece is missing: {}", *missing);
  }
  return {};
}

Result<void> LocalBranch::Opening::keep_round_boundaries() {
  branch_.protection_.rebuild_boundaries(branch_.base_piece_digests_, branch_.outbox_,
                                         branch_.pieces_);
  if (branch_.protection_.boundaries().size() == 0) return {};
  branch_.refresh_protected();
  auto bytes = local_branch::piece_bytes(branch_.protection_.size());
  if (!bytes || *bytes > branch_.local_budget_bytes_) {
    branch_.protection_.drop_boundaries(branch_.protection_sources());
  }
  return {};
}

// The protected pieces must fit the budget.
Result<void> LocalBranch::Opening::check_protected_budget() {
  auto bytes = local_branch::piece_bytes(branch_.protection_.size());
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (*bytes > branch_.local_budget_bytes_) {
    return std::unexpected(
        branch::pieces_above_budget(ErrorKind::BudgetRefused, *bytes, branch_.local_budget_bytes_));
  }
  return {};
}

// Takes a prepared commit out of memory for its discard; the protected
// pieces are recomputed without it.
Result<void> LocalBranch::Opening::set_aside_prepared() {
  if (!branch_.prepared_commit_) return {};
  writes_.prepared = std::move(branch_.prepared_commit_);
  branch_.prepared_commit_.reset();
  branch_.refresh_protected();
  writes_.prepared_released = branch_.protection_.released_by_set_aside(
      *writes_.prepared, branch_.pieces_, branch_.base_piece_digests_);
  return {};
}

// The resident pieces to evict so that they fit the budget: budget_refused
// when no choice does.
Result<void> LocalBranch::Opening::plan_open_evictions() {
  // After images of pending commits that nothing needs any more: a branch
  // written before superseded pieces were released kept them all. The
  // base's pieces are its cache.
  std::vector<Digest> unneeded;
  for (std::size_t position = 0; position < branch_.outbox_.size(); ++position) {
    for (const AfterImage& image : branch_.outbox_[position].after_images()) {
      if (branch_.pieces_.contains(image.digest) && !branch_.protection_.protects(image.digest) &&
          !branch_.protection_.in_base(image.digest, branch_.base_piece_digests_)) {
        unneeded.push_back(image.digest);
      }
    }
  }
  // The discarded prepared commit's pieces go in the group that deletes its
  // record, so they are leaving too.
  std::erase_if(unneeded, [&](const Digest& digest) {
    return std::find(writes_.prepared_released.begin(), writes_.prepared_released.end(), digest) !=
           writes_.prepared_released.end();
  });
  std::sort(unneeded.begin(), unneeded.end());
  unneeded.erase(std::unique(unneeded.begin(), unneeded.end()), unneeded.end());
  std::vector<Digest> leaving = unneeded;
  leaving.insert(leaving.end(), writes_.prepared_released.begin(), writes_.prepared_released.end());
  auto plan = branch_.plan_evictions({}, branch_.protection_.pieces(), leaving);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (!*plan) return fail(ErrorKind::BudgetRefused, "resident pieces cannot fit the local budget");
  writes_.evictions = std::move(unneeded);
  writes_.evictions.insert(writes_.evictions.end(), (*plan)->begin(), (*plan)->end());
  return {};
}

Result<void> LocalBranch::Opening::write_open_changes() {
  if (writes_.tombstone_migration) {
    if (auto migrated = write_tombstone_migration(); !migrated) return migrated;
  }
  if (auto trimmed = branch_.trim_quarantine_diagnostics(); !trimmed) {
    return std::unexpected(std::move(trimmed.error()));
  }
  if (writes_.prepared) {
    if (auto discarded = discard_prepared(*writes_.prepared, writes_.prepared_released);
        !discarded) {
      return discarded;
    }
  }
  return branch_.evict_in_group(writes_.evictions);
}

// Rolls back a two-phase commit an interrupted process left prepared: one
// maintenance group deleting its record and the `released` pieces.
Result<void> LocalBranch::Opening::discard_prepared(const LocalCommit& prepared,
                                                    std::span<const Digest> released) {
  std::vector<LocalOperation> before_clock;
  before_clock.reserve(1 + released.size());
  before_clock.push_back(LocalOperation::remove(branch_state::prepared_name(prepared)));
  for (const Digest& digest : released) {
    before_clock.push_back(LocalOperation::remove(branch_state::piece_name(digest)));
  }
  auto applied = branch_.commit_maintenance_group(std::move(before_clock));
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied)
    return fail(ErrorKind::Integrity, "prepared recovery receipt has no visible state");
  branch_.pieces_.forget(released);
  return {};
}

#ifndef NDEBUG
void LocalBranch::Opening::assert_plan() const {
  for (const Digest& digest : writes_.evictions) {
    assert(branch_.pieces_.contains(digest) && !branch_.protection_.protects(digest));
    assert(std::find(writes_.prepared_released.begin(), writes_.prepared_released.end(), digest) ==
           writes_.prepared_released.end());
    (void)digest;
  }
}
#endif

}  // namespace tessoradb::runtime
