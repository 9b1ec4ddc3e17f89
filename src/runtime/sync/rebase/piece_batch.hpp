// The check every batch of remote pieces passes before the branch stages it
// for a rebase: the bytes must be whole pages named by their own digests, so
// that nothing but the remote revision's pages can enter the new base.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

// Plaintext pages keyed by their digests, in digest order.
using RebasePieceBatch = std::map<Digest, std::vector<std::uint8_t>>;

namespace rebase {

// The batch unchanged, once every value is exactly 65,536 bytes whose SHA-256
// is its key. Refusals: contract_violation for an empty batch;
// integrity_error for bytes whose digest is not their key.
Result<RebasePieceBatch> verified_page_data(RebasePieceBatch batch);

}  // namespace rebase
}  // namespace tessoradb::runtime
