// Prepare, publish and apply in one go, the way the SDK's sync publishes,
// for integrator tests that need a session's commits in the bucket (or a
// lost publication) without spelling out each step.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "app/integrator/exchange.hpp"
#include "app/integrator/session.hpp"
#include "app/integrator/sync_objects.hpp"

namespace tessoradb::app::integrator::test_publication {

// None when nothing was pending and the remote is current; otherwise the
// outcome, published and applied, or a conflict left unapplied (its
// prepared sync already released, so a resync settles it).
inline Result<std::optional<PublicationOutcome>> publish_pending(
    Session& session, const Exchange& exchange,
    std::optional<std::uint64_t> prefix_count = std::nullopt) {
  auto prepared = session.prepare_sync(prefix_count);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (!*prepared) {
    if (auto current = exchange.ensure_current(); !current) {
      return std::unexpected(std::move(current.error()));
    }
    return std::optional<PublicationOutcome>{};
  }
  auto outcome = exchange.exchange_with_uploads(**prepared, std::nullopt);
  // The exchange's failure comes before the release's.
  auto released = (*prepared)->release();
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (!released) return std::unexpected(std::move(released.error()));
  if (outcome->published) {
    if (auto applied = session.apply_sync(*outcome); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  return std::optional<PublicationOutcome>(std::move(*outcome));
}

}  // namespace tessoradb::app::integrator::test_publication
