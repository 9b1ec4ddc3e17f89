// A replay set aside for good (`QuarantineRecord`): the recipe that could not
// be replayed and why, kept as a diagnostic the host can list and clear, and
// its record under "branch/quarantine/".
//
// The record is canonical JSON with seven members: "error_code" (integer or
// null), "error_message", "error_name", "format" (2 when the recipe carries
// statement outcomes, 1 when it does not), "recipe" (standard Base64 of the
// recipe-list record holding just this recipe), "sequence" and
// "transaction_id" (the recipe's). Failures are wire errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/wire/wire_error.hpp"

namespace tessoradb::runtime {

struct QuarantineRecord {
  // The transaction set aside; its id names the record.
  Recipe recipe;
  // What failed, as the caller named it; non-empty.
  std::string error_name;
  std::string error_message;
  std::optional<std::int32_t> error_code;
  // Unique within the branch; at most 2^63 - 1 on the wire.
  std::uint64_t sequence = 0;

  const std::string& transaction_id() const noexcept { return recipe.transaction_id(); }

  bool operator==(const QuarantineRecord&) const = default;
};

namespace rebase {

// Refusals, in this order: "quarantine error name must be non-empty"; those
// of `wire_records::encode_recipes`; "quarantine sequence exceeds the signed
// 64-bit wire range"; "quarantine error text is not valid UTF-8" (a text
// JSON cannot carry would make a record that could never be read back).
WireResult<std::vector<std::uint8_t>> encode_quarantine(const QuarantineRecord& record);

// Refusals, first found wins: the canonical reader's; "quarantine record
// must be an object", "quarantine record has an invalid object shape";
// "quarantine record format is unsupported"; "recipe must be a string", the
// Base64 and recipe-list decoders' refusals, "quarantine recipe identity is
// invalid" unless the list holds one recipe; "quarantine version disagrees
// with recipe"; "transaction_id must be a string", "quarantine recipe
// identity is invalid" unless it is the recipe's id; "quarantine error code
// is outside the supported range", "quarantine error code is invalid";
// "error name must be a string", "quarantine error name must be non-empty";
// "quarantine sequence must be a non-negative integer"; "error message must
// be a string".
WireResult<QuarantineRecord> decode_quarantine(std::span<const std::uint8_t> bytes);

}  // namespace rebase
}  // namespace tessoradb::runtime
