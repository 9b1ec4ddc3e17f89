/*
 * Checks the prefix, builds its plan and passes both to `PreparedSync::create`, which tests that
 * plan against the same identifier, snapshot, client, profile and key.
 */
#include "runtime/sync/prepare_capability.hpp"

#include <utility>

#include "runtime/sync/publication_plan.hpp"

namespace tessoradb::runtime::publication {

Result<PreparedSync> prepare_capability(const SharedFrozenPrefix& frozen, const ClientId& client_id,
                                        SqliteEngineProfile engine_profile,
                                        std::optional<wire::EncryptionKey> encryption_key,
                                        std::shared_ptr<PreparedPieceSource> piece_source) {
  // Must come first, since the aliasing pointer below reads through `frozen`.
  if (frozen == nullptr) {
    return fail(ErrorKind::ContractViolation, "publication requires a frozen prefix");
  }
  // Copied, not moved: `encryption_key` itself still goes into the prepared sync at the end.
  std::optional<wire::KeyBytes> key;
  if (encryption_key) key.emplace(*encryption_key);
  // The frozen prefix never changes: the plan and the prepared sync share
  // its snapshot rather than copy its commits twice.
  const std::shared_ptr<const PrefixSnapshot> snapshot(frozen, &frozen->snapshot);
  auto plan = make_publication_plan(frozen->identifier, snapshot, frozen->manifest, client_id,
                                    engine_profile, key);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // The snapshot pointer shares ownership of the whole frozen prefix, so it stays valid after the
  // caller drops `frozen`.
  return PreparedSync::create(frozen->identifier, snapshot, client_id, engine_profile,
                              std::move(encryption_key), std::move(piece_source),
                              std::make_shared<const PublicationPlan>(std::move(*plan)));
}

}  // namespace tessoradb::runtime::publication
