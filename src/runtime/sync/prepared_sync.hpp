// A sync ready for publication: a frozen prefix checked against the plan of
// what it publishes, with the publishing identity, the key and a way to read
// exactly the pieces of the published database. It lives beside the plan,
// which it holds, rather than with the other domain values.
//
// Copies are cheap and may go to any thread: the plan, the piece source and
// the snapshot are shared, immutable (the source must itself be safe to call
// from any thread); only the staged winner is per copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/prepared_piece_source.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/domain/wire_records/manifest.hpp"
#include "runtime/sync/publication_plan.hpp"

namespace tessoradb::runtime {

// The first commits of the outbox frozen for exactly one publication, with
// the base they rest on and the piece list of the image they produce. The
// branch builds it once (`commit::freeze_prefix`, which also owns its stored
// marker) and then shares it, never changed, as a `SharedFrozenPrefix`.
struct FrozenPrefix {
  PrefixSnapshot snapshot;
  // The snapshot's piece digests cut into chunks of 256.
  Manifest manifest;
  // The digest of the payload of `snapshot` and `manifest`.
  Digest identifier;

  bool operator==(const FrozenPrefix&) const = default;
};

using SharedFrozenPrefix = std::shared_ptr<const FrozenPrefix>;

class PreparedSync {
 public:
  // A remote revision staged as the winner of a conflict, with the head
  // epoch it was read under.
  struct StagedWinner {
    Digest revision;
    std::uint64_t epoch = 0;

    bool operator==(const StagedWinner&) const = default;
  };

  // A prepared sync without staged winner. The plan must be the plan of
  // exactly this publication: same identifier, base revision, commits,
  // piece digests, client and profile, and sealed under this key (or none);
  // otherwise contract_violation. A missing plan or source is
  // contract_violation.
  static Result<PreparedSync> create(Digest identifier, PrefixSnapshot snapshot, ClientId client_id,
                                     SqliteEngineProfile engine_profile,
                                     std::optional<wire::EncryptionKey> encryption_key,
                                     std::shared_ptr<PreparedPieceSource> piece_source,
                                     std::shared_ptr<const PublicationPlan> plan);
  // The same over a snapshot already shared, which the prepared sync then
  // shares; a null one is contract_violation.
  static Result<PreparedSync> create(Digest identifier,
                                     std::shared_ptr<const PrefixSnapshot> snapshot,
                                     ClientId client_id, SqliteEngineProfile engine_profile,
                                     std::optional<wire::EncryptionKey> encryption_key,
                                     std::shared_ptr<PreparedPieceSource> piece_source,
                                     std::shared_ptr<const PublicationPlan> plan);

  // The same prepared sync with this staged winner; a former one is dropped.
  PreparedSync with_staged_winner(Digest revision, std::uint64_t epoch) const;

  // The piece's 65,536 bytes as held locally, none when the source holds
  // none. Failures: contract_violation for a digest the plan does not list
  // (the source is not asked); the source's own error, unchanged;
  // integrity_error for bytes whose digest differs.
  Result<std::optional<std::vector<std::uint8_t>>> read_local_piece(const Digest& digest) const;
  // The two halves of `read_local_piece`, for a caller that checks the bytes
  // on another thread: the read without the check, and the check
  // (integrity_error when the bytes do not hash to `digest`).
  Result<std::optional<std::vector<std::uint8_t>>> read_local_piece_unchecked(
      const Digest& digest) const;
  static Result<void> check_local_piece(const Digest& digest, std::span<const std::uint8_t> bytes);

  // As `read_local_piece`, with a piece the source does not hold
  // `sync::local_piece_missing`.
  Result<std::vector<std::uint8_t>> read_piece(const Digest& digest) const;

  // The frozen prefix's identifier.
  const Digest& identifier() const noexcept { return identifier_; }
  const PrefixSnapshot& snapshot() const noexcept { return *snapshot_; }
  const std::optional<Digest>& base_revision() const noexcept { return snapshot_->base_revision; }
  const ClientId& client_id() const noexcept { return client_id_; }
  SqliteEngineProfile engine_profile() const noexcept { return engine_profile_; }
  const std::optional<wire::EncryptionKey>& encryption_key() const noexcept {
    return encryption_key_;
  }
  const std::shared_ptr<const PublicationPlan>& plan() const noexcept { return plan_; }
  const std::shared_ptr<PreparedPieceSource>& piece_source() const noexcept {
    return piece_source_;
  }
  const std::optional<StagedWinner>& staged_winner() const noexcept { return staged_winner_; }

  // The identifier, snapshot summary, client and profile; the key, plan,
  // source and staged winner are marked as omitted.
  std::string debug_string() const;

 private:
  PreparedSync(Digest identifier, std::shared_ptr<const PrefixSnapshot> snapshot,
               ClientId client_id, SqliteEngineProfile engine_profile,
               std::optional<wire::EncryptionKey> encryption_key,
               std::shared_ptr<const PublicationPlan> plan,
               std::shared_ptr<PreparedPieceSource> piece_source);

  // Invariants: snapshot_, plan_ and piece_source_ are never null, and the
  // plan agrees with every other field but the staged winner.
  Digest identifier_;
  std::shared_ptr<const PrefixSnapshot> snapshot_;
  ClientId client_id_;
  SqliteEngineProfile engine_profile_;
  std::optional<wire::EncryptionKey> encryption_key_;
  std::shared_ptr<const PublicationPlan> plan_;
  std::shared_ptr<PreparedPieceSource> piece_source_;
  std::optional<StagedWinner> staged_winner_;
};

}  // namespace tessoradb::runtime
