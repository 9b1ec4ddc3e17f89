// The step that turns a frozen prefix into a prepared sync: the local branch
// calls it while it freezes its outbox prefix for a publication.
#pragma once

#include <memory>
#include <optional>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/prepared_piece_source.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/sync/prepared_sync.hpp"

namespace tessoradb::runtime::publication {

// Builds the publication plan of the frozen prefix (its identifier, snapshot
// and manifest) and the prepared sync that holds it, without staged winner.
// Failures are those of `make_publication_plan` and `PreparedSync::create`,
// unchanged; a missing prefix is contract_violation.
Result<PreparedSync> prepare_capability(const SharedFrozenPrefix& frozen, const ClientId& client_id,
                                        SqliteEngineProfile engine_profile,
                                        std::optional<wire::EncryptionKey> encryption_key,
                                        std::shared_ptr<PreparedPieceSource> piece_source);

}  // namespace tessoradb::runtime::publication
