// The result of applying a rebase or resync, decoded from the runtime's
// 104-byte rebase result record and its details buffer ("SVQ1", or "SVQ2"
// when every quarantined replay also carries its encoded recipe).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/integrator/client_error.hpp"
#include "app/integrator/sync_digest.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::app::integrator {

struct RecipeStatement {
  std::string sql;
  // The statement's bindings as the recipe stores them.
  std::vector<std::uint8_t> params;

  bool operator==(const RecipeStatement&) const = default;
};

// One local transaction whose replay was set aside.
struct QuarantineRecord {
  std::string transaction_id;
  std::vector<RecipeStatement> statements;
  // The encoded one-recipe list with its outcomes; "SVQ2" details only.
  std::optional<std::vector<std::uint8_t>> recipe;
  std::string error_name;
  std::string error_message;
  std::optional<std::int32_t> error_code;
  std::uint64_t sequence = 0;

  bool operator==(const QuarantineRecord&) const = default;
};

struct RebaseResult {
  // Local transactions the new base already contains, so not replayed.
  std::vector<std::string> first_transaction_ids;
  // Local transactions replayed on the new base.
  std::vector<std::string> second_transaction_ids;
  std::vector<QuarantineRecord> quarantined;
  // Local transactions still queued for replay (empty after a full replay).
  std::vector<std::string> third_transaction_ids;
  // The revision the rebase installed as the new base.
  Digest revision{};
  bool connection_reset = false;

  bool operator==(const RebaseResult&) const = default;
};

// The four lists of a details buffer, read strictly: the magic, the lists
// in order and nothing after them. `revision` and `connection_reset` are
// left at their defaults.
Result<RebaseResult> decode_rebase_details(std::span<const std::uint8_t> details);

// The whole result: the details decoded, their list lengths equal to the
// record's four counts, and the connection-reset flag 0 or 1.
Result<RebaseResult> rebase_result_from_raw(const TessoraDbRuntimeRebaseResultV1& record,
                                            std::span<const std::uint8_t> details);

}  // namespace tessoradb::app::integrator
