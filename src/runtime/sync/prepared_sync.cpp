/*
 * Builds a prepared sync once its plan has confirmed the inputs, then serves the plan's pieces
 * from the shared source. Both `create` overloads end in the one that takes a shared snapshot, so
 * the checks run in one place. Reads are layered: the unchecked read asks the plan before the
 * source, the checked read adds the hash, and `read_piece` turns an absent piece into an error. No
 * method changes the object in place; a staged winner is set on a copy.
 */
#include "runtime/sync/prepared_sync.hpp"

#include <cassert>
#include <ranges>
#include <utility>

#include "runtime/domain/message_format.hpp"
#include "runtime/sync/sync_errors.hpp"

namespace tessoradb::runtime {
PreparedSync::PreparedSync(Digest identifier, std::shared_ptr<const PrefixSnapshot> snapshot,
                           ClientId client_id, SqliteEngineProfile engine_profile,
                           std::optional<wire::EncryptionKey> encryption_key,
                           std::shared_ptr<const PublicationPlan> plan,
                           std::shared_ptr<PreparedPieceSource> piece_source)
    : identifier_(std::move(identifier)),
      snapshot_(std::move(snapshot)),
      client_id_(std::move(client_id)),
      engine_profile_(engine_profile),
      encryption_key_(std::move(encryption_key)),
      plan_(std::move(plan)),
      piece_source_(std::move(piece_source)) {
  // Only restates what `create` has already tested; the accessors and reads dereference these
  // pointers without looking again.
  assert(snapshot_ != nullptr && plan_ != nullptr && piece_source_ != nullptr);
}

Result<PreparedSync> PreparedSync::create(Digest identifier, PrefixSnapshot snapshot,
                                          ClientId client_id, SqliteEngineProfile engine_profile,
                                          std::optional<wire::EncryptionKey> encryption_key,
                                          std::shared_ptr<PreparedPieceSource> piece_source,
                                          std::shared_ptr<const PublicationPlan> plan) {
  // The snapshot is moved into shared storage, so later copies of the prepared sync share its
  // commits instead of duplicating them.
  return create(std::move(identifier), std::make_shared<const PrefixSnapshot>(std::move(snapshot)),
                std::move(client_id), engine_profile, std::move(encryption_key),
                std::move(piece_source), std::move(plan));
}

Result<PreparedSync> PreparedSync::create(Digest identifier,
                                          std::shared_ptr<const PrefixSnapshot> snapshot,
                                          ClientId client_id, SqliteEngineProfile engine_profile,
                                          std::optional<wire::EncryptionKey> encryption_key,
                                          std::shared_ptr<PreparedPieceSource> piece_source,
                                          std::shared_ptr<const PublicationPlan> plan) {
  // Tested before the comparison below, which dereferences both the plan and the snapshot.
  if (plan == nullptr || piece_source == nullptr || snapshot == nullptr) {
    return fail(ErrorKind::ContractViolation,
                "prepared sync requires a publication plan and a piece source");
  }
  std::optional<wire::KeyBytes> key;
  if (encryption_key) key.emplace(*encryption_key);
  // Compares before anything is moved out of the arguments, since the constructor call below
  // consumes the same values. A plan made for another client or under another key stops here,
  // before any piece is read or uploaded.
  if (!plan->publishes(identifier, *snapshot, client_id, engine_profile, std::move(key))) {
    return fail(ErrorKind::ContractViolation,
                "prepared sync plan disagrees with its publication identity");
  }
  return PreparedSync(std::move(identifier), std::move(snapshot), std::move(client_id),
                      engine_profile, std::move(encryption_key), std::move(plan),
                      std::move(piece_source));
}

PreparedSync PreparedSync::with_staged_winner(Digest revision, std::uint64_t epoch) const {
  PreparedSync staged = *this;
  // Replaces the whole value, so the revision and its epoch change together; `*this` keeps its
  // former winner.
  staged.staged_winner_ = StagedWinner{std::move(revision), epoch};
  return staged;
}

Result<std::optional<std::vector<std::uint8_t>>> PreparedSync::read_local_piece(
    const Digest& digest) const {
  auto piece = read_local_piece_unchecked(digest);
  // One return serves two cases: the source's error, and a successful read that found no piece.
  // Neither has bytes to hash.
  if (!piece || !piece->has_value()) return piece;
  if (auto checked = check_local_piece(digest, **piece); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return piece;
}

Result<std::optional<std::vector<std::uint8_t>>> PreparedSync::read_local_piece_unchecked(
    const Digest& digest) const {
  // Membership comes first, so a digest outside the plan is a caller's mistake even when the
  // source happens to hold that piece.
  if (!plan_->holds_piece(digest)) {
    return fail(ErrorKind::ContractViolation, "piece is outside the immutable sync snapshot");
  }
  return piece_source_->read_piece(digest);
}

Result<void> PreparedSync::check_local_piece(const Digest& digest,
                                             std::span<const std::uint8_t> bytes) {
  // Hashes the full span, so truncated or altered bytes fail alike; the length needs no separate
  // test.
  if (Digest::of(bytes) != digest) {
    return fail(ErrorKind::Integrity, "prepared piece bytes disagree with their digest");
  }
  return {};
}

Result<std::vector<std::uint8_t>> PreparedSync::read_piece(const Digest& digest) const {
  auto piece = read_local_piece(digest);
  if (!piece) return std::unexpected(std::move(piece.error()));
  // Here an absent piece becomes an error, for callers that cannot go on without the bytes.
  if (!piece->has_value()) {
    return std::unexpected(sync::local_piece_missing(digest));
  }
  return std::move(**piece);
}

std::string PreparedSync::debug_string() const {
  // A first publication has no base revision and prints "none".
  const std::string base =
      snapshot_->base_revision ? std::string(snapshot_->base_revision->text()) : "none";
  return format_message(
      "PreparedSync { identifier: {}, snapshot: PrefixSnapshot { base_revision: {}, commits: {}, "
      "piece_digests: {} }, client_id: {}, engine_profile: {}, .. }",
      identifier_.text(), base, snapshot_->commits.size(), snapshot_->piece_digests.size(),
      client_id_.text(), variant_name(engine_profile_));
}

}  // namespace tessoradb::runtime
