// Pages of the current image, the pieces behind them and the local budget.
//
// Pieces are resident when their record is stored. A piece read since open
// and found to hash to its name is trusted afterwards (only its length is
// checked again), so each piece is hashed once per open. The budget is kept
// by evicting the least recently used resident pieces that no unpublished
// state needs (`ResidentPieces` keeps the order).
#include <algorithm>
#include <utility>

#include "runtime/branch/branch_errors.hpp"
#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/branch/local_branch/local_branch_internals.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/sync/sync_errors.hpp"

namespace tessoradb::runtime {
namespace {

bool hashes_to(const Digest& digest, std::span<const std::uint8_t> bytes) {
  return wire::sha256(bytes) == digest.bytes();
}

TessoraDbRuntimeError unpublished_piece_missing(const Digest& digest) {
  return {ErrorKind::Integrity, format_message("unpublished piece is missing: {}", digest)};
}

TessoraDbRuntimeError immutable_piece_missing(const Digest& digest) {
  return sync::local_piece_missing(digest);
}

}  // namespace

// --- Residence

Result<std::set<Digest>> LocalBranch::resident_piece_digests() const {
  if (auto open = require_open(); !open) return std::unexpected(std::move(open.error()));
  return pieces_.digests();
}

Result<std::uint64_t> LocalBranch::resident_base_stamp() const {
  if (auto open = require_open(); !open) return std::unexpected(std::move(open.error()));
  const std::uint64_t stamp = pieces_.base_resident_stamp(base_piece_digests_);
  publish_resident_base_stamp();
  return stamp;
}

std::shared_ptr<const std::atomic<std::uint64_t>> LocalBranch::published_resident_base_stamp()
    const noexcept {
  return published_base_stamp_;
}

void LocalBranch::publish_resident_base_stamp() const noexcept {
  const std::uint64_t stamp = closed_ ? 0 : pieces_.watched_stamp(base_piece_digests_);
  published_base_stamp_->store(stamp, std::memory_order_release);
}

Result<std::set<Digest>> LocalBranch::resident_base_piece_digests() const {
  if (auto open = require_open(); !open) return std::unexpected(std::move(open.error()));
  return pieces_.base_resident(base_piece_digests_);
}

// --- Protection

local_branch::ProtectionSources LocalBranch::protection_sources() const noexcept {
  return {base_piece_digests_, manifest_,      frozen_prefix_, prepared_commit_,
          rebase_state_,       inbox_.pieces(), wal_view_};
}

void LocalBranch::refresh_protected(bool release) {
  protection_.refresh(protection_sources(), release);
}

// --- Reads

Result<Bytes> LocalBranch::read_piece(std::uint64_t index) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(std::move(open.error()));
  if (index >= manifest_.piece_count()) return fail(ErrorKind::Missing, "piece index {}", index);
  const FrozenManifest image = manifest_.freeze();
  return read_manifest_piece(index, (*image)[index]);
}

Result<Bytes> LocalBranch::read_manifest_piece(std::uint64_t index, const Digest& digest) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(std::move(open.error()));
  // A sparse branch holds few of its base pieces: deciding that one must be
  // fetched costs no store access.
  if (!pieces_.contains(digest) && index < base_piece_digests_->size() &&
      (*base_piece_digests_)[index] == digest) {
    return std::unexpected(TessoraDbRuntimeError::remote_read_required(index, digest.text()));
  }
  auto bytes = read_digest(digest);
  if (!bytes && bytes.error().kind() == ErrorKind::Missing) {
    return std::unexpected(TessoraDbRuntimeError::remote_read_required(index, digest.text()));
  }
  return bytes;
}

// Accepts stored bytes of a resident piece: 65,536 long and verified or
// hashing to its name. Rejected bytes unverify it.
Result<Bytes> LocalBranch::accept_stored_piece(const Digest& digest, Bytes bytes) {
  if (bytes.size() == kPageBytes && (pieces_.verified(digest) || hashes_to(digest, bytes))) {
    pieces_.mark_verified(digest);
    return bytes;
  }
  pieces_.unverify(digest);
  return std::unexpected(branch::piece_bytes_disagree(digest));
}

// A resident piece, checked against its name unless already checked since
// open; makes it the most recently used. missing when it is not resident;
// integrity_error when a protected piece is not held or the bytes disagree
// with the name. A record found gone is forgotten.
Result<Bytes> LocalBranch::read_digest(const Digest& digest) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(std::move(open.error()));
  if (!pieces_.contains(digest)) {
    if (protection_.protects(digest)) {
      return std::unexpected(unpublished_piece_missing(digest));
    }
    return fail(ErrorKind::Missing, std::string(digest.text()));
  }
  auto stored = storage_->read(branch_state::piece_name(digest));
  if (!stored) {
    if (stored.error().kind() != ErrorKind::Missing) return std::unexpected(stored.error());
    // The record went behind the branch's back: memory follows the store.
    pieces_.forget(digest);
    if (protection_.protects(digest)) {
      return std::unexpected(unpublished_piece_missing(digest));
    }
    return std::unexpected(std::move(stored.error()));
  }
  auto accepted = accept_stored_piece(digest, std::move(*stored));
  if (accepted) pieces_.touch(digest);
  return accepted;
}

// A piece that must be resident, checked as `read_digest` does, without
// changing its place in the eviction order; integrity_error when not held.
Result<Bytes> LocalBranch::read_immutable_digest(const Digest& digest) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(std::move(open.error()));
  if (!pieces_.contains(digest)) return std::unexpected(immutable_piece_missing(digest));
  auto stored = storage_->read(branch_state::piece_name(digest));
  if (!stored) {
    if (stored.error().kind() != ErrorKind::Missing) return std::unexpected(stored.error());
    pieces_.forget(digest);
    return std::unexpected(immutable_piece_missing(digest));
  }
  return accept_stored_piece(digest, std::move(*stored));
}

Result<std::optional<Bytes>> LocalBranch::read_resident_digest(const Digest& digest) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(std::move(open.error()));
  if (!pieces_.contains(digest)) return std::optional<Bytes>();
  auto bytes = read_immutable_digest(digest);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<Bytes>(std::move(*bytes));
}

// --- Budget

// The resident pieces to evict so that they and `incoming` fit the
// budget, as `ResidentPieces::plan_evictions` plans them (`leaving` being
// deleted by the same group anyway).
Result<std::optional<std::vector<Digest>>> LocalBranch::plan_evictions(
    const std::set<Digest>& incoming, const local_branch::DigestSet& protected_set,
    std::span<const Digest> leaving) const {
  return pieces_.plan_evictions(incoming, protected_set, local_budget_bytes_, leaving);
}

// Deletes `evictions` in one maintenance group and forgets them.
Result<void> LocalBranch::evict_in_group(std::span<const Digest> evictions) {
  if (evictions.empty()) return {};
  std::vector<LocalOperation> deletes;
  deletes.reserve(evictions.size());
  for (const Digest& digest : evictions) {
    deletes.push_back(LocalOperation::remove(branch_state::piece_name(digest)));
  }
  auto applied = commit_maintenance_group(std::move(deletes));
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) return fail(ErrorKind::Integrity, "branch eviction receipt has no visible state");
  pieces_.forget(evictions);
  return {};
}

// --- Caching fetched base pieces

Result<std::vector<std::uint64_t>> LocalBranch::cache_base_pieces(
    std::map<std::uint64_t, Bytes> pieces, bool evict) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(std::move(open.error()));

  // The whole batch is checked before anything is cached.
  for (const auto& [index, bytes] : pieces) {
    if (index >= base_piece_digests_->size()) {
      return fail(ErrorKind::ContractViolation, "base piece index is outside the pinned revision");
    }
    if (bytes.size() != kPageBytes) {
      return fail(ErrorKind::Integrity, "faulted piece has the wrong size");
    }
    if (!hashes_to((*base_piece_digests_)[index], bytes)) {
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
  std::optional<local_branch::DigestSet> kept;
  const auto keeping = [&]() -> const local_branch::DigestSet& {
    return kept ? *kept : protection_.pieces();
  };
  for (const auto& [index, bytes] : pieces) {
    const Digest& digest = (*base_piece_digests_)[index];
    if (pieces_.contains(digest)) {
      auto stored = read_digest(digest);
      if (stored) {
        accepted.push_back(index);
        if (evict) {
          if (!kept) kept = protection_.pieces();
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
      auto bytes_needed = pieces_.prospective_bytes(selected);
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
  // Not flushed here: this runs on the database owner, which every read of
  // a page not yet cached waits for, and a cached piece needs no
  // durability of its own. The store's log is flushed in order, so the
  // group becomes durable with the next flush of anything written after
  // it; lost to a crash before then, the pieces are fetched again.
  auto applied = writer_.commit_maintenance(clock_, std::move(operations), {}, false);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) return fail(ErrorKind::Integrity, "piece-cache receipt has no visible state");

  pieces_.forget(evictions);
  for (const auto& entry : selection) pieces_.add(entry.first);
  return accepted;
}

Result<bool> LocalBranch::cache_base_piece(std::uint64_t index, Bytes bytes) {
  const InvariantCheck check(*this);
  std::map<std::uint64_t, Bytes> batch;
  batch.emplace(index, std::move(bytes));
  auto accepted = cache_base_pieces(std::move(batch), true);
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  return !accepted->empty() && accepted->front() == index;
}

}  // namespace tessoradb::runtime
