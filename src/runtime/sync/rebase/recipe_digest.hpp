// The name of a transaction's recipe, equal on every client for equal
// recipes, so that a local transaction can be recognised in the remote
// history by its id and recipe alone.
#pragma once

#include "runtime/domain/domain.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/wire/wire_error.hpp"

namespace tessoradb::runtime::rebase {

// The SHA-256 of the recipe-list record holding exactly this recipe.
// Refusals: those of `wire_records::encode_recipes` (a recipe text that is
// not UTF-8).
WireResult<Digest> recipe_digest(const Recipe& recipe);

}  // namespace tessoradb::runtime::rebase
