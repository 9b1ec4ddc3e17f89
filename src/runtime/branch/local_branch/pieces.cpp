// Pages of the current image, the pieces behind them and the local budget.
//
// Pieces are resident when their record is stored. A piece read since open
// and found to hash to its name is trusted afterwards (only its length is
// checked again), so each piece is hashed once per open. The budget is kept
// by evicting the least recently used resident pieces that no unpublished
// state needs; the eviction order lives beside the order numbers so that
// planning walks only as far as it must.
#include <cassert>
#include <limits>
#include <utility>

#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/domain/checked_arithmetic.hpp"
#include "runtime/domain/wire/hashing.hpp"

namespace tessoradb::runtime {
namespace {

using local_branch::kPieceBytes;

bool hashes_to(const Digest& digest, std::span<const std::uint8_t> bytes) {
  return wire::sha256(bytes) == digest.bytes();
}

TessoraDbRuntimeError unpublished_piece_missing(const Digest& digest) {
  return {ErrorKind::Integrity, format_message("unpublished piece is missing: {}", digest)};
}

TessoraDbRuntimeError immutable_piece_missing(const Digest& digest) {
  return {ErrorKind::Integrity, format_message("immutable local piece is missing: {}", digest)};
}

}  // namespace

// --- Residence and order

std::uint64_t LocalBranch::take_cache_order() noexcept {
  const std::uint64_t order = next_cache_order_;
  if (next_cache_order_ != std::numeric_limits<std::uint64_t>::max()) ++next_cache_order_;
  return order;
}

void LocalBranch::add_resident(const Digest& digest) {
  const std::uint64_t order = take_cache_order();
  auto [entry, inserted] = cache_order_.try_emplace(digest, order);
  if (!inserted) {
    eviction_order_.erase({entry->second, digest});
    entry->second = order;
  }
  eviction_order_.emplace(order, digest);
  verified_piece_digests_.insert(digest);
  assert(cache_order_.size() == eviction_order_.size());
}

void LocalBranch::forget_resident(const Digest& digest) {
  if (auto entry = cache_order_.find(digest); entry != cache_order_.end()) {
    eviction_order_.erase({entry->second, digest});
    cache_order_.erase(entry);
  }
  verified_piece_digests_.erase(digest);
  assert(cache_order_.size() == eviction_order_.size());
}

void LocalBranch::touch(const Digest& digest) {
  auto entry = cache_order_.find(digest);
  assert(entry != cache_order_.end());
  eviction_order_.erase({entry->second, digest});
  entry->second = take_cache_order();
  eviction_order_.emplace(entry->second, digest);
}

void LocalBranch::apply_evictions(std::span<const Digest> evicted) {
  for (const Digest& digest : evicted) forget_resident(digest);
}

Result<std::set<Digest>> LocalBranch::resident_piece_digests() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  std::set<Digest> resident;
  for (const auto& entry : cache_order_) resident.insert(resident.end(), entry.first);
  return resident;
}

Result<std::set<Digest>> LocalBranch::protected_piece_digests() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return protected_piece_digests_;
}

// --- Reads

Result<Bytes> LocalBranch::read_piece(std::uint64_t index) {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (index >= manifest_.piece_count()) return fail(ErrorKind::Missing, "piece index {}", index);
  const FrozenManifest image = manifest_.freeze();
  return read_manifest_piece(index, (*image)[index]);
}

Result<Bytes> LocalBranch::read_manifest_piece(std::uint64_t index, const Digest& digest) {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  // A sparse branch holds few of its base pieces: deciding that one must be
  // fetched costs no store access.
  if (!is_resident(digest) && index < base_piece_digests_.size() &&
      base_piece_digests_[index] == digest) {
    return std::unexpected(TessoraDbRuntimeError::remote_read_required(index, digest.text()));
  }
  auto bytes = read_digest(digest);
  if (!bytes && bytes.error().kind() == ErrorKind::Missing) {
    return std::unexpected(TessoraDbRuntimeError::remote_read_required(index, digest.text()));
  }
  return bytes;
}

Result<Bytes> LocalBranch::accept_stored_piece(const Digest& digest, Bytes bytes) {
  if (bytes.size() == kPieceBytes &&
      (verified_piece_digests_.contains(digest) || hashes_to(digest, bytes))) {
    verified_piece_digests_.insert(digest);
    return bytes;
  }
  verified_piece_digests_.erase(digest);
  return fail(ErrorKind::Integrity, "local piece bytes disagree with name: {}", digest);
}

Result<Bytes> LocalBranch::read_digest(const Digest& digest) {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (!is_resident(digest)) {
    if (protected_piece_digests_.contains(digest)) {
      return std::unexpected(unpublished_piece_missing(digest));
    }
    return fail(ErrorKind::Missing, std::string(digest.text()));
  }
  auto stored = storage_->read(branch_state::piece_name(digest));
  if (!stored) {
    if (stored.error().kind() != ErrorKind::Missing) return std::unexpected(stored.error());
    // The record went behind the branch's back: memory follows the store.
    forget_resident(digest);
    if (protected_piece_digests_.contains(digest)) {
      return std::unexpected(unpublished_piece_missing(digest));
    }
    return std::unexpected(std::move(stored.error()));
  }
  auto accepted = accept_stored_piece(digest, std::move(*stored));
  if (accepted) touch(digest);
  return accepted;
}

Result<Bytes> LocalBranch::read_immutable_digest(const Digest& digest) {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (!is_resident(digest)) return std::unexpected(immutable_piece_missing(digest));
  auto stored = storage_->read(branch_state::piece_name(digest));
  if (!stored) {
    if (stored.error().kind() != ErrorKind::Missing) return std::unexpected(stored.error());
    forget_resident(digest);
    return std::unexpected(immutable_piece_missing(digest));
  }
  return accept_stored_piece(digest, std::move(*stored));
}

Result<std::optional<Bytes>> LocalBranch::read_resident_digest(const Digest& digest) {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (!is_resident(digest)) return std::optional<Bytes>();
  auto bytes = read_immutable_digest(digest);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<Bytes>(std::move(*bytes));
}

// --- Protection

std::set<Digest> LocalBranch::protected_with_staging(const std::set<Digest>& staging) const {
  std::set<Digest> needed;
  for (const LocalCommit& commit : outbox_) {
    for (const AfterImage& image : commit.after_images()) needed.insert(image.digest);
  }
  if (prepared_commit_) {
    for (const AfterImage& image : prepared_commit_->after_images()) needed.insert(image.digest);
  }
  if (rebase_state_) {
    needed.insert(rebase_state_->remote_piece_digests.begin(),
                  rebase_state_->remote_piece_digests.end());
  }
  needed.insert(staging.begin(), staging.end());
  return needed;
}

void LocalBranch::refresh_protected() {
  const FrozenManifest image = manifest_.freeze();
  std::set<Digest> needed = protected_with_staging(staged_pieces_);
  needed.merge(local_branch::wal_view_diff_against(wal_view_, *image));
  protected_piece_digests_ = std::move(needed);
}

// --- Budget

Result<std::uint64_t> LocalBranch::prospective_resident_bytes(
    const std::set<Digest>& incoming) const {
  std::uint64_t count = cache_order_.size();
  for (const Digest& digest : incoming) {
    if (is_resident(digest)) continue;
    auto grown = checked_add<std::uint64_t>(count, 1);
    if (!grown) return fail(ErrorKind::InternalFailure, "resident piece count overflowed");
    count = *grown;
  }
  return local_branch::piece_bytes(count);
}

Result<std::optional<std::vector<Digest>>> LocalBranch::plan_evictions(
    const std::set<Digest>& incoming, const std::set<Digest>& protected_set) const {
  using Plan = std::optional<std::vector<Digest>>;
  auto bytes = prospective_resident_bytes(incoming);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (*bytes <= local_budget_bytes_) return Plan(std::vector<Digest>());

  const std::uint64_t excess = *bytes - local_budget_bytes_;
  const std::uint64_t needed = excess / kPieceBytes + (excess % kPieceBytes != 0 ? 1 : 0);
  // Only resident pieces can be evicted; the bound also keeps the
  // reservation within what exists.
  if (needed > eviction_order_.size()) return Plan();
  std::vector<Digest> evictions;
  evictions.reserve(static_cast<std::size_t>(needed));
  for (const auto& [order, digest] : eviction_order_) {
    if (evictions.size() == needed) break;
    if (!protected_set.contains(digest)) evictions.push_back(digest);
  }
  if (evictions.size() < needed) return Plan();
  return Plan(std::move(evictions));
}

Result<void> LocalBranch::plan_open_evictions(OpenWrites& writes) {
  auto plan = plan_evictions({}, protected_piece_digests_);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (!*plan) return fail(ErrorKind::BudgetRefused, "resident pieces cannot fit the local budget");
  writes.evictions = std::move(**plan);
  return {};
}

Result<void> LocalBranch::evict_at_open(std::span<const Digest> evictions) {
  if (evictions.empty()) return {};
  std::vector<LocalOperation> deletes;
  deletes.reserve(evictions.size());
  for (const Digest& digest : evictions) {
    deletes.push_back(LocalOperation::remove(branch_state::piece_name(digest)));
  }
  auto applied = commit_maintenance_group(std::move(deletes));
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) return fail(ErrorKind::Integrity, "branch eviction receipt has no visible state");
  apply_evictions(evictions);
  return {};
}

// --- Caching fetched base pieces

Result<std::vector<std::uint64_t>> LocalBranch::cache_base_pieces(
    std::map<std::uint64_t, Bytes> pieces, bool evict) {
  if (auto open = require_open(); !open) return std::unexpected(open.error());

  // The whole batch is checked before anything is cached.
  for (const auto& [index, bytes] : pieces) {
    if (index >= base_piece_digests_.size()) {
      return fail(ErrorKind::ContractViolation, "base piece index is outside the pinned revision");
    }
    if (bytes.size() != kPieceBytes) {
      return fail(ErrorKind::Integrity, "faulted piece has the wrong size");
    }
    if (!hashes_to(base_piece_digests_[index], bytes)) {
      return fail(ErrorKind::Integrity, "faulted piece digest disagrees with the base manifest");
    }
  }

  // Digest order is the order the pieces are written in; two pages with
  // equal bytes share one piece.
  std::map<Digest, const Bytes*> selection;
  std::set<Digest> selected;
  std::vector<std::uint64_t> accepted;
  // A piece accepted because it is held must not be evicted to make room
  // for the rest of its own batch: its page would be reported cached while
  // the same group deletes it. Copied only when a batch has such a piece.
  std::optional<std::set<Digest>> kept;
  const auto keeping = [&]() -> const std::set<Digest>& {
    return kept ? *kept : protected_piece_digests_;
  };
  for (const auto& [index, bytes] : pieces) {
    const Digest& digest = base_piece_digests_[index];
    if (is_resident(digest)) {
      auto stored = read_digest(digest);
      if (stored) {
        accepted.push_back(index);
        if (evict) {
          if (!kept) kept = protected_piece_digests_;
          kept->insert(digest);
        }
        continue;
      }
      // A record found gone has been forgotten: cache it again.
      if (stored.error().kind() != ErrorKind::Missing) return std::unexpected(stored.error());
    }
    const bool fresh = selected.insert(digest).second;
    bool fits = false;
    if (evict) {
      auto plan = plan_evictions(selected, keeping());
      if (!plan) return std::unexpected(std::move(plan.error()));
      fits = plan->has_value();
    } else {
      auto bytes_needed = prospective_resident_bytes(selected);
      if (!bytes_needed) return std::unexpected(std::move(bytes_needed.error()));
      fits = *bytes_needed <= local_budget_bytes_;
    }
    if (!fits) {
      if (fresh) selected.erase(digest);
      continue;
    }
    selection.try_emplace(digest, &bytes);
    accepted.push_back(index);
  }
  if (selection.empty()) return accepted;

  std::vector<Digest> evictions;
  if (evict) {
    auto plan = plan_evictions(selected, keeping());
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (!*plan) return fail(ErrorKind::InternalFailure, "selected cache batch no longer fits");
    evictions = std::move(**plan);
  }

  std::vector<LocalOperation> operations;
  operations.reserve(evictions.size() + selection.size());
  for (const Digest& digest : evictions) {
    operations.push_back(LocalOperation::remove(branch_state::piece_name(digest)));
  }
  for (const auto& [digest, bytes] : selection) {
    operations.push_back(LocalOperation::put(branch_state::piece_name(digest), *bytes));
  }
  auto applied = commit_maintenance_group(std::move(operations));
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) return fail(ErrorKind::Integrity, "piece-cache receipt has no visible state");

  apply_evictions(evictions);
  for (const auto& entry : selection) add_resident(entry.first);
  return accepted;
}

Result<bool> LocalBranch::cache_base_piece(std::uint64_t index, Bytes bytes) {
  std::map<std::uint64_t, Bytes> batch;
  batch.emplace(index, std::move(bytes));
  auto accepted = cache_base_pieces(std::move(batch), true);
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  return !accepted->empty() && accepted->front() == index;
}

}  // namespace tessoradb::runtime
