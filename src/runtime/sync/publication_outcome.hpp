// What one publication of a prepared sync came to: the bucket's head now
// names the prefix's revision (`PublishedSync`), or it names something the
// prefix does not build on (`SyncConflict`, with the reason and the head
// found). Failures that are neither (an unreadable bucket, a corrupt record,
// a cleaning tenure) are runtime errors, not outcomes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/wire_records/cells.hpp"
#include "runtime/sync/prepared_sync.hpp"
#include "runtime/sync/publication_plan.hpp"

namespace tessoradb::runtime {

struct PublishedSync {
  // The frozen prefix's identifier.
  Digest identifier;
  // None for a first publication.
  std::optional<Digest> base_revision;
  Digest revision;
  // Of the prefix's commits, in commit order.
  std::vector<TransactionId> transaction_ids;
  // The epoch of the head cell naming `revision`.
  std::uint64_t head_epoch = 0;
  // Kept so that applying the outcome need not rebuild it; takes no part in
  // equality or printing.
  std::shared_ptr<const PublicationPlan> plan;

  bool operator==(const PublishedSync& other) const noexcept;
  std::string debug_string() const;
};

struct SyncConflict {
  Digest identifier;
  std::optional<Digest> base_revision;
  // The head found; none when the bucket had no head. `remote_epoch` is
  // present exactly when `remote_revision` is.
  std::optional<Digest> remote_revision;
  std::optional<std::uint64_t> remote_epoch;
  std::string reason;

  bool operator==(const SyncConflict&) const = default;
  std::string debug_string() const;
};

using PublicationOutcome = std::variant<PublishedSync, SyncConflict>;

namespace publication {

// The outcome of publishing `prepared` under `plan`, now named by a head of
// this epoch.
PublishedSync published(const PreparedSync& prepared, std::shared_ptr<const PublicationPlan> plan,
                        std::uint64_t head_epoch);

// A conflict of `prepared` with the head found (none: no head).
SyncConflict conflict(const PreparedSync& prepared, const std::optional<Head>& remote_head,
                      std::string reason);

// The conflict a prepared sync carrying a staged winner stands in: its
// resolution began and must be completed before anything is published.
// None without a staged winner.
std::optional<PublicationOutcome> interrupted_resolution(const PreparedSync& prepared);

}  // namespace publication
}  // namespace tessoradb::runtime
