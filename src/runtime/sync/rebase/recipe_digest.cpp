/*
 * Encodes the recipe as a list of length one and hashes the resulting bytes, passing on an encoder
 * refusal instead of a digest.
 */
#include "runtime/sync/rebase/recipe_digest.hpp"

#include <span>

#include "runtime/domain/wire_records/recipes.hpp"

namespace tessoradb::runtime::rebase {

WireResult<Digest> recipe_digest(const Recipe& recipe) {
  auto record = wire_records::encode_recipes(std::span<const Recipe>(&recipe, 1));
  if (!record) return std::unexpected(std::move(record.error()));
  return Digest::of(*record);
}

}  // namespace tessoradb::runtime::rebase
