/*
 * Builds the values that report how a publication ended and renders them as text. A success is
 * assembled from the prepared sync, its plan and a head epoch; a conflict from the prepared sync
 * and either a head the caller passes in or the staged winner. Both carry the prepared identifier
 * and base revision, so a result can be matched to the sync it came from.
 */
#include "runtime/sync/publication_outcome.hpp"

#include <utility>

#include "runtime/domain/message_format.hpp"

namespace tessoradb::runtime {
namespace {

std::string optional_text(const std::optional<Digest>& digest) {
  return digest ? std::string(digest->text()) : "none";
}

}  // namespace

// The plan that published() stores last takes no part, so results holding separate plan objects
// can still compare equal. Transaction ids must match in order too.
bool PublishedSync::operator==(const PublishedSync& other) const noexcept {
  return identifier == other.identifier && base_revision == other.base_revision &&
         revision == other.revision && transaction_ids == other.transaction_ids &&
         head_epoch == other.head_epoch;
}

std::string PublishedSync::debug_string() const {
  std::string ids = "[";
  for (std::size_t i = 0; i < transaction_ids.size(); ++i) {
    // The separator goes before each id but the first: two ids a and b give "[a, b]", none gives
    // "[]".
    if (i > 0) ids += ", ";
    ids += transaction_ids[i].text();
  }
  ids += "]";
  return format_message(
      "PublishedSync { identifier: {}, base_revision: {}, revision: {}, transaction_ids: {}, "
      "head_epoch: {} }",
      identifier.text(), optional_text(base_revision), revision.text(), ids, head_epoch);
}

std::string SyncConflict::debug_string() const {
  return format_message(
      "SyncConflict { identifier: {}, base_revision: {}, remote_revision: {}, remote_epoch: {}, "
      "reason: {} }",
      identifier.text(), optional_text(base_revision), optional_text(remote_revision),
      remote_epoch ? std::to_string(*remote_epoch) : std::string("none"), reason);
}

namespace publication {

PublishedSync published(const PreparedSync& prepared, std::shared_ptr<const PublicationPlan> plan,
                        std::uint64_t head_epoch) {
  // Taken before the return statement moves `plan` away. It is a copy, as the ids are, so moving
  // it leaves the shared plan intact.
  Digest revision = plan->revision_digest();
  // The plan agrees with the prepared snapshot, so its ids are the
  // snapshot's; it gathered them while its walk had each commit at hand.
  std::vector<TransactionId> transaction_ids = plan->transaction_ids();
  return PublishedSync{prepared.identifier(),
                       prepared.base_revision(),
                       std::move(revision),
                       std::move(transaction_ids),
                       head_epoch,
                       std::move(plan)};
}

SyncConflict conflict(const PreparedSync& prepared, const std::optional<Head>& remote_head,
                      std::string reason) {
  SyncConflict found{prepared.identifier(), prepared.base_revision(), std::nullopt, std::nullopt,
                     std::move(reason)};
  // Revision and epoch are set together; without a head both stay empty and print as "none".
  if (remote_head) {
    found.remote_revision = remote_head->revision;
    found.remote_epoch = remote_head->epoch;
  }
  return found;
}

std::optional<PublicationOutcome> interrupted_resolution(const PreparedSync& prepared) {
  const auto& winner = prepared.staged_winner();
  // Empty means no staged winner stands in the way, not that anything was published.
  if (!winner) return std::nullopt;
  return PublicationOutcome(
      SyncConflict{prepared.identifier(), prepared.base_revision(), winner->revision, winner->epoch,
                   "a conflict resolution was interrupted; resolve_conflict() completes it"});
}

}  // namespace publication
}  // namespace tessoradb::runtime
