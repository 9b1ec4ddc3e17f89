/*
 * Runs the strict canonical reader and restates its failure as a `WireError`. The two failures
 * that carry data are tested first; whatever remains falls through to `NonCanonicalJson`, as would
 * an error alternative added later.
 */
#include "runtime/domain/wire/wire_json.hpp"

namespace tessoradb::runtime::wire {

WireResult<WireValue> decode_canonical_json(std::span<const std::uint8_t> bytes) {
  auto decoded = runtime::decode_canonical_json(bytes);
  if (decoded) return std::move(*decoded);
  const CanonicalJsonError& error = decoded.error();
  if (const auto* invalid = error.get<CanonicalJsonError::InvalidJson>()) {
    return std::unexpected(WireError::invalid_json(std::string(invalid->text)));
  }
  if (const auto* duplicate = error.get<CanonicalJsonError::DuplicateKey>()) {
    return std::unexpected(WireError::duplicate_key(duplicate->name));
  }
  return std::unexpected(WireError::non_canonical_json());
}

}  // namespace tessoradb::runtime::wire
