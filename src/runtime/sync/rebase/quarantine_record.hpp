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

  std::string_view transaction_id() const noexcept { return recipe.transaction_id(); }

  bool operator==(const QuarantineRecord&) const = default;
};

namespace rebase {

// Refusals, in this order: an empty error name; those of
// `wire_records::encode_recipes`; a sequence above the signed 64-bit wire
// range; an error text that is not UTF-8 (a text JSON cannot carry would
// make a record that could never be read back).
WireResult<std::vector<std::uint8_t>> encode_quarantine(const QuarantineRecord& record);

// Refusals, first found wins: the canonical reader's; not an object of
// exactly the seven members; an unsupported format; a recipe that is not a
// string, the Base64 and recipe-list decoders' refusals, a list that does
// not hold exactly one recipe; a format that disagrees with the recipe's
// outcomes; a transaction id that is not a string or not the recipe's; an
// error code of another type or outside the supported range; an error name
// that is not a non-empty string; a sequence that is not a non-negative
// integer; an error message that is not a string.
WireResult<QuarantineRecord> decode_quarantine(std::span<const std::uint8_t> bytes);

}  // namespace rebase
}  // namespace tessoradb::runtime
