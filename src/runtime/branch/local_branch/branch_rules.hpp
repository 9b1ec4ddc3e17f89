// Rules every operation of the local branch shares: the byte figure of a
// piece count, the clock step and group identifier of a maintenance group,
// when a repeated commit request means the same as a stored commit, and how
// record codec failures become runtime errors. Pure: no state, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/branch/branch_state.hpp"
#include "runtime/branch/local_branch/digest_set.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/page_size.hpp"
#include "runtime/domain/wire/wire_error.hpp"
#include "runtime/sync/rebase/replay_item.hpp"

namespace tessoradb::runtime::local_branch {

// The group that creates a branch in an empty store.
inline constexpr std::string_view kInitGroupId = "branch-init-v1";
// The branch's counters (the clock's two, quarantine sequences) are stored
// as signed 64-bit wire integers. None is ever written at this value: a
// stored counter there could not be stepped again, so open refuses it as
// damage, and every step stops short of it.
inline constexpr std::uint64_t kCounterLimit = (std::uint64_t{1} << 63) - 1;

// `piece_count` × 65,536. internal_failure for a count of 2^48 or more,
// rather than a product that wrapped.
Result<std::uint64_t> piece_bytes(std::uint64_t piece_count);

// The group a maintenance change is written under and the clock it leaves.
struct MaintenanceStep {
  // "branch-op-" and the clock's `next_operation` in decimal.
  GroupId group;
  // `next_commit` kept, `next_operation` one higher.
  BranchClock clock;
};

// internal_failure when the step would reach `kCounterLimit`.
Result<MaintenanceStep> next_maintenance_clock(const BranchClock& clock);

// Whether a stored commit records the same change as a new request for its
// transaction: equal profile, recipe and piece count, and the same after
// images (index and digest) in the same order. Sequence and previous piece
// count do not matter: a repeated request may arrive at another position.
bool same_intent(const LocalCommit& existing, CaptureProfile profile, const Recipe& recipe,
                 std::uint64_t piece_count, std::span<const AfterImage> after_images);

// A record codec failure as the branch reports it, the codec's display text
// being the message: a caller's fault, our own fault, or damaged state.
TessoraDbRuntimeError contract_wire(const WireError& error);
TessoraDbRuntimeError internal_wire(const WireError& error);
TessoraDbRuntimeError integrity_wire(const WireError& error);
TessoraDbRuntimeError integrity(std::string_view message);
// A stored record that does not decode: integrity_error "{record}: {the
// codec's display text}", so that the refusal says which record is damaged.
TessoraDbRuntimeError integrity_record(std::string_view record, const WireError& error);

// A record the branch cannot do without is absent: kind missing becomes
// integrity_error; other errors pass.
TessoraDbRuntimeError metadata_missing(TessoraDbRuntimeError error);

// The digest's text, or "none".
std::string optional_identity(const std::optional<Digest>& identity);

// The transaction of each queued replay, in order;
// `sync::replay_transaction_invalid` for the first recipe whose id is not one.
// Taken before a group that depends on them is written, so that a bad item
// refuses the change instead of failing after it.
Result<std::vector<TransactionId>> replay_transaction_ids(std::span<const ReplayItem> items);

// Digests added to a set for the length of one attempt: every one that was
// not there before is taken out again unless the attempt keeps them. Each
// append would otherwise copy the set of every unpublished piece.
class TemporaryProtection {
 public:
  explicit TemporaryProtection(DigestSet& set) : set_(set) {}
  ~TemporaryProtection() {
    for (const Digest& digest : added_) set_.erase(digest);
  }
  TemporaryProtection(const TemporaryProtection&) = delete;
  TemporaryProtection& operator=(const TemporaryProtection&) = delete;

  void add(const Digest& digest) {
    if (set_.insert(digest)) added_.push_back(digest);
  }
  void keep() noexcept { added_.clear(); }

 private:
  DigestSet& set_;
  std::vector<Digest> added_;
};

// Digests taken out of a set for the length of one attempt: each one that
// was there goes back unless the attempt keeps the removal.
class TemporaryRelease {
 public:
  explicit TemporaryRelease(DigestSet& set) : set_(set) {}
  ~TemporaryRelease() {
    for (const Digest& digest : removed_) set_.insert(digest);
  }
  TemporaryRelease(const TemporaryRelease&) = delete;
  TemporaryRelease& operator=(const TemporaryRelease&) = delete;

  void remove(const Digest& digest) {
    if (set_.erase(digest)) removed_.push_back(digest);
  }
  void keep() noexcept { removed_.clear(); }

 private:
  DigestSet& set_;
  std::vector<Digest> removed_;
};

}  // namespace tessoradb::runtime::local_branch
