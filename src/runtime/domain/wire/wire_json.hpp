// Canonical JSON as the record codecs see it: the strict reader with its
// failures expressed as `WireError`.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/domain/canonical_json.hpp"
#include "runtime/domain/wire/wire_error.hpp"

namespace tessoradb::runtime::wire {

// Decodes canonical JSON; `InvalidJson` keeps its fixed text, `DuplicateKey`
// the member name, and `NonCanonicalJson` stays `NonCanonicalJson`.
WireResult<WireValue> decode_canonical_json(std::span<const std::uint8_t> bytes);

}  // namespace tessoradb::runtime::wire
