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
#include <optional>
#include <span>
#include <vector>

#include "runtime/domain/canonical_json.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/wire/wire_error.hpp"
#include "runtime/domain/wire_records/canonical_cursor.hpp"
#include "runtime/domain/wire_records/json_stream.hpp"

namespace tessoradb::runtime::wire_records {

// The checked-recipe format written in "format".
inline constexpr std::int64_t kCheckedRecipeFormat = 2;

// The statement's wire object. The SQL text must be valid UTF-8 (see
// `check_recipe_text`).
WireValue statement_value(const Statement& statement);

// {params, sql}, the SQL possibly empty. Refusals: not an object of exactly
// its members; params or SQL that are not strings; params that are not
// canonical Base64.
WireResult<Statement> decode_statement(const WireValue& value);

// The recipe's wire object. Its texts must be valid UTF-8 (see
// `check_recipe_text`); the encoders below check that before calling it.
WireValue recipe_value(const Recipe& recipe);

// The same bytes as `recipe_value`, written straight into `out`, without the
// tree: a recipe can hold a transaction's every statement.
void write_recipe(const Recipe& recipe, JsonStream& out);

// `write_recipe` with `check_recipe_text` done in the same pass over the
// texts: false, with the output incomplete, at the first text that is not
// UTF-8.
bool write_checked_recipe(const Recipe& recipe, JsonStream& out);

// The recipe a wire object holds. Refusals, in reading order: the shape of
// the recipe (and of each checked statement); statements that are not an
// array; the outcome reader's refusals, those of `decode_statement`; the
// transaction id; a checked recipe's unsupported version; the context; the
// settings (not an array, an element not a string, an empty list written);
// and the recipe constructors' messages.
WireResult<Recipe> decode_recipe_value(const WireValue& value);

// The recipe at the cursor, when its bytes are exactly what `write_recipe`
// writes for a recipe `decode_recipe_value` accepts, and then that recipe;
// none otherwise (see `CanonicalCursor`).
std::optional<Recipe> read_recipe(CanonicalCursor& in);

// The recipes of a wire array, in order. Refusals: not an array, then the
// first element's `decode_recipe_value` refusal.
WireResult<std::vector<Recipe>> decode_recipe_array(const WireValue& value);

// Refuses a recipe whose SQL, context or transaction identifier is not valid
// UTF-8: such a text has no JSON form, so a record written from it could
// never be read back.
WireResult<void> check_recipe_text(const Recipe& recipe);
// The refusal of `check_recipe_text`.
WireError recipe_text_not_utf8();

// True when no two recipes share a transaction identifier.
bool unique_recipe_ids(std::span<const Recipe> recipes);

// The recipe-list record. Refusals: repeated transaction ids, and a recipe
// text that is not valid UTF-8.
WireResult<std::vector<std::uint8_t>> encode_recipes(std::span<const Recipe> recipes);

// Refusals: the canonical reader's; not an array; each element's
// `decode_recipe_value` refusal; repeated transaction ids.
WireResult<std::vector<Recipe>> decode_recipes(std::span<const std::uint8_t> bytes);

}  // namespace tessoradb::runtime::wire_records
