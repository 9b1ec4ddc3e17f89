// The explicit synchronisation of a database's session with its Remote and
// the resolution of a conflict a lost publication left behind. Both run with
// the session's automatic-sync driver paused, so an explicit sync and an
// automatic cycle never overlap, and resume it on every path once the pause
// succeeded. Callers hold the database's operation lock and have settled it.
// The pause waits for a cycle under way, hook included, under that lock;
// `Database` runs the same work with the pause taken before its locks.
#pragma once

#include <string>
#include <vector>

#include "app/integrator/exchange.hpp"
#include "app/integrator/session.hpp"
#include "app/sdk/sync_result.hpp"
#include "app/sdk/tessoradb_error.hpp"

namespace tessoradb::app {

// What one resolution came to; the lists are the rebase's, unchanged.
struct ConflictResolution {
  // Local transactions the new base already contained, so not replayed.
  std::vector<std::string> first_transaction_ids;
  // Local transactions replayed on the new base.
  std::vector<std::string> second_transaction_ids;
  // Replays set aside, by transaction id, in order.
  std::vector<std::string> quarantined_transaction_ids;
  // Local transactions still queued for replay.
  std::vector<std::string> third_transaction_ids;
  // The revision the database rests on afterwards.
  Revision revision{};

  bool operator==(const ConflictResolution&) const = default;
};

// Publishes the session's pending commits through `exchange`; with nothing
// pending, answers up to date when the bucket's head is the session's base
// (or there is no head), and otherwise pulls the head by resynchronising.
Result<SyncResult> synchronize(integrator::Session& session, const integrator::Exchange& exchange);

// Applies a rebase an interrupted resolution left prepared, or else
// resynchronises to the bucket's head. Whether a conflict is pending is not
// checked: without one a resolution is a resync.
Result<ConflictResolution> resolve_conflict(integrator::Session& session,
                                            const integrator::Exchange& exchange);

}  // namespace tessoradb::app
