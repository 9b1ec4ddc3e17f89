// How rebase preparation reaches local state: `RebaseLocalPort`, which the
// local branch, a direct port over a branch and the session runtime
// implement, and `ResyncInspection`, what the local side of a resync
// reports.
//
// Preparation inspects the local side first, retires quarantine tombstones
// the remote history no longer retains, then fills the rebase inbox: claims
// of the remote pieces (in chunks of at most 32, one empty claim when the
// revision has none), a stage per fetched batch, and a finish, or an abandon
// after any failure once claiming began. The identifier of every inbox call
// is the prepared `RebaseState`'s identifier.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/sync/rebase/piece_batch.hpp"
#include "runtime/sync/rebase/rebase_state.hpp"

namespace tessoradb::runtime {

// The local facts a resync is prepared from.
struct ResyncInspection {
  // A copy of the branch's rebase state, when it has one.
  std::optional<RebaseState> rebase_state;
  std::optional<Digest> base_revision;
  SqliteEngineProfile engine_profile = SqliteEngineProfile::RollbackV1;
  std::optional<std::array<std::uint8_t, 32>> encryption_key;
  // Whether a publication has frozen a prefix of the outbox.
  bool has_frozen_prefix = false;
  // The frozen prefix's transactions in commit order; empty without one.
  std::vector<TransactionId> frozen_transaction_ids;
  // The identity the branch publishes under.
  std::string client_id;

  bool operator==(const ResyncInspection&) const = default;
};

// The operations are declared in their fixed slot order. Each one returns
// its result or one runtime error; none is safe to call concurrently with
// another on the same port.
class RebaseLocalPort {
 public:
  virtual ~RebaseLocalPort() = default;

  // Slot 0. The local side of a lost publication: the staged rebase of this
  // same conflict to resume, or none to prepare a new one.
  virtual Result<std::optional<RebaseState>> inspect_conflict(
      const Digest& sync_identifier, const std::optional<Digest>& base) = 0;
  // Slot 1. The local side of a resync.
  virtual Result<ResyncInspection> inspect_resync() = 0;
  // Slot 2. Deletes the quarantine tombstones whose horizon revision is not
  // among `retained_revisions`; how many.
  virtual Result<std::uint64_t> retire_quarantine_tombstones(
      const std::set<Digest>& retained_revisions) = 0;
  // Slot 3. Opens or continues the inbox `identifier`, keeping the wanted
  // pieces already held; the ones still to fetch, in the caller's order.
  virtual Result<std::vector<Digest>> claim_rebase_piece_batch(const Digest& identifier,
                                                               std::vector<Digest> wanted) = 0;
  // Slot 4. Stores one batch of fetched pieces (keyed by their digest) for
  // the inbox; whether anything was written.
  virtual Result<bool> stage_rebase_piece_batch(const Digest& identifier, std::uint64_t ordinal,
                                                RebasePieceBatch pieces) = 0;
  // Slot 5. Drops the in-memory inbox `identifier`; whether there was one.
  virtual Result<bool> abandon_rebase_stage(const Digest& identifier) = 0;
  // Slot 6. Makes the filled inbox durable as `state`; whether it was
  // written (false when the identical state was already durable).
  virtual Result<bool> finish_rebase_stage(RebaseState state) = 0;

 protected:
  RebaseLocalPort() = default;
  RebaseLocalPort(const RebaseLocalPort&) = default;
  RebaseLocalPort& operator=(const RebaseLocalPort&) = default;
};

}  // namespace tessoradb::runtime
