#include "runtime/sync/prepare_capability.hpp"

#include <utility>

#include "runtime/sync/publication_plan.hpp"

namespace tessoradb::runtime::publication {

Result<PreparedSync> prepare_capability(const SharedFrozenPrefix& frozen, const ClientId& client_id,
                                        SqliteEngineProfile engine_profile,
                                        std::optional<wire::EncryptionKey> encryption_key,
                                        std::shared_ptr<PreparedPieceSource> piece_source) {
  if (frozen == nullptr) {
    return fail(ErrorKind::ContractViolation, "publication requires a frozen prefix");
  }
  std::optional<wire::KeyBytes> key;
  if (encryption_key) key.emplace(*encryption_key);
  auto plan = make_publication_plan(frozen->identifier, frozen->snapshot, frozen->manifest,
                                    client_id, engine_profile, key);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return PreparedSync::create(frozen->identifier, frozen->snapshot, client_id, engine_profile,
                              std::move(encryption_key), std::move(piece_source),
                              std::make_shared<const PublicationPlan>(std::move(*plan)));
}

}  // namespace tessoradb::runtime::publication
