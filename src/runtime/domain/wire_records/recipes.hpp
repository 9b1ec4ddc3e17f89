// The wire form of recipes: one canonical-JSON object per recipe and the
// recipe-list record (a canonical-JSON array of them). Revisions, local
// commit records, rebase and quarantine records and the runtime interface
// all carry recipes in exactly these forms.
//
//   legacy:  {"statements":[...],"transaction_id":"..."}
//   checked: {"context":null|"...","format":2,["settings":[...],]
//             "statements":[...],"transaction_id":"..."}
//
// A statement is {"params":"<base64 SVB1>","sql":"..."}; in a checked recipe
// it also carries "outcome", the statement's outcome value. "settings" is
// written only when the recipe has some, so a recipe has one form.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/domain/canonical_json.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/wire/wire_error.hpp"
#include "runtime/domain/wire_records/json_stream.hpp"

namespace tessoradb::runtime::wire_records {

// The checked-recipe format written in "format".
inline constexpr std::int64_t kCheckedRecipeFormat = 2;

// The statement's wire object. The SQL text must be valid UTF-8 (see
// `check_recipe_text`).
WireValue statement_value(const Statement& statement);

// {params, sql}, the SQL possibly empty. Refusals: "statement must be an
// object", "statement has an invalid object shape", "statement params must
// be a string", "statement SQL must be a string", "statement params are not
// canonical base64".
WireResult<Statement> decode_statement(const WireValue& value);

// The recipe's wire object. Its texts must be valid UTF-8 (see
// `check_recipe_text`); the encoders below check that before calling it.
WireValue recipe_value(const Recipe& recipe);

// The same bytes as `recipe_value`, written straight into `out`, without the
// tree: a recipe can hold a transaction's every statement.
void write_recipe(const Recipe& recipe, JsonStream& out);

// The recipe a wire object holds. Refusals, in reading order: the shape
// ("recipe ..." of `exact_object`, "checked statement ..." for a checked
// statement), "recipe statements must be an array", the outcome reader's
// refusals, those of `decode_statement`, the "transaction_id" text, "unsupported
// checked recipe version", the "context" text, "recipe settings must be an
// array", "recipe setting must be a string", "recipe settings are written
// only when present", and the recipe constructors' messages.
WireResult<Recipe> decode_recipe_value(const WireValue& value);

// The recipes of a wire array, in order. Refusals: "recipes must be an
// array", then the first element's `decode_recipe_value` refusal.
WireResult<std::vector<Recipe>> decode_recipe_array(const WireValue& value);

// Refuses a recipe whose SQL, context or transaction identifier is not valid
// UTF-8 ("recipe text is not valid UTF-8"): such a text has no JSON form, so
// a record written from it could never be read back.
WireResult<void> check_recipe_text(const Recipe& recipe);

// True when no two recipes share a transaction identifier.
bool unique_recipe_ids(std::span<const Recipe> recipes);

// The recipe-list record. Refusals: "transaction IDs must be unique", and
// "recipe text is not valid UTF-8".
WireResult<std::vector<std::uint8_t>> encode_recipes(std::span<const Recipe> recipes);

// Refusals: the canonical reader's; "recipes must be an array"; each
// element's `decode_recipe_value` refusal; "transaction IDs must be unique".
WireResult<std::vector<Recipe>> decode_recipes(std::span<const std::uint8_t> bytes);

}  // namespace tessoradb::runtime::wire_records
