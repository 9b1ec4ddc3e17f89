/*
 * Builds and reads the canonical JSON of recipes and their statements, and encodes and decodes
 * whole recipe lists. A recipe has two forms: a plain one with a transaction ID and statements,
 * and a checked one that adds a context, a format number, an outcome for each statement and
 * optional settings. Trees go through `recipe_value` and `decode_recipe_value`, while
 * `read_recipe` works on the bytes at a cursor; both readers hand the parts to the `Recipe`
 * factories, which may still refuse them. The list functions add what one recipe cannot show, that
 * transaction IDs are unique, and `encode_recipes` checks the text before it writes.
 */
#include "runtime/domain/wire_records/recipes.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "runtime/domain/utf8.hpp"
#include "runtime/domain/wire/base64.hpp"
#include "runtime/domain/wire_records/field_readers.hpp"
#include "runtime/domain/wire_records/outcome_wire.hpp"

namespace tessoradb::runtime::wire_records {
namespace {

// A validating constructor's refusal, as the record reader reports it.
WireError refused(const ValidationError& error) {
  return invalid(error.message());
}

// The "params" and "sql" members of a statement object whose shape has been
// checked.
WireResult<Statement> read_statement_members(const WireObject& object) {
  auto params_text = string(*object.find("params"), "statement params");
  if (!params_text) return std::unexpected(std::move(params_text.error()));
  auto sql = string(*object.find("sql"), "statement SQL");
  if (!sql) return std::unexpected(std::move(sql.error()));
  // The Base64 is decoded only after both members are known to be strings, so a statement with bad
  // Base64 and a non-string SQL is refused for its SQL.
  auto params = wire::decode_standard_base64(*params_text);
  if (!params) return std::unexpected(invalid("statement params are not canonical base64"));
  return Statement{std::string(*sql), std::move(*params)};
}

// A checked statement: {outcome, params, sql}.
struct CheckedStatement {
  Statement statement;
  StatementOutcome outcome;
};

WireResult<CheckedStatement> decode_checked_statement(const WireValue& value) {
  auto object = exact_object(value, {"outcome", "params", "sql"}, "checked statement");
  if (!object) return std::unexpected(std::move(object.error()));
  // The outcome is decoded first, so its refusal is the one reported when the params or SQL are
  // wrong as well.
  auto outcome = outcome_wire::decode_outcome(*(*object)->find("outcome"));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  auto statement = read_statement_members(**object);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return CheckedStatement{std::move(*statement), std::move(*outcome)};
}

// Settings are kept in the order read, repeats included; `Recipe::with_settings` gets them later
// and can still refuse them.
WireResult<std::vector<std::string>> decode_settings(const WireValue& value) {
  auto elements = array(value, "recipe settings");
  if (!elements) return std::unexpected(std::move(elements.error()));
  std::vector<std::string> settings;
  settings.reserve((*elements)->size());
  for (const WireValue& element : **elements) {
    auto setting = string(element, "recipe setting");
    if (!setting) return std::unexpected(std::move(setting.error()));
    settings.emplace_back(*setting);
  }
  // An empty list is never written, so accepting one would give the same
  // recipe a second byte form.
  if (settings.empty())
    return std::unexpected(invalid("recipe settings are written only when present"));
  return settings;
}

}  // namespace

WireValue statement_value(const Statement& statement) {
  return WireValue::object({
      {"params", WireValue::string(wire::standard_base64(statement.params))},
      {"sql", WireValue::string(statement.sql)},
  });
}

WireResult<Statement> decode_statement(const WireValue& value) {
  // Exactly two members are allowed, so a checked statement, which also has an outcome, is refused
  // here instead of losing it.
  auto object = exact_object(value, {"params", "sql"}, "statement");
  if (!object) return std::unexpected(std::move(object.error()));
  return read_statement_members(**object);
}

WireValue recipe_value(const Recipe& recipe) {
  const auto& outcomes = recipe.outcomes();
  WireValue::Array statements;
  statements.reserve(recipe.statements().size());
  for (std::size_t i = 0; i < recipe.statements().size(); ++i) {
    const Statement& statement = recipe.statements()[i];
    // Outcomes exist for the whole recipe or not at all. When they do, outcome `i` belongs to
    // statement `i`, so the two lists must be walked with one index.
    if (!outcomes) {
      statements.push_back(statement_value(statement));
      continue;
    }
    statements.push_back(WireValue::object({
        {"outcome", outcome_wire::outcome_value((*outcomes)[i])},
        {"params", WireValue::string(wire::standard_base64(statement.params))},
        {"sql", WireValue::string(statement.sql)},
    }));
  }

  std::vector<std::pair<std::string, WireValue>> members;
  // The members are gathered in an order that suits the code; in the bytes they are sorted by
  // name, with the context first and the transaction ID last.
  members.emplace_back("statements", WireValue::array(std::move(statements)));
  members.emplace_back("transaction_id", WireValue::string(recipe.transaction_id()));
  if (recipe.is_checked()) {
    members.emplace_back("format", WireValue::integer(kCheckedRecipeFormat));
    // A checked recipe without a context still has the member, as null: the shapes accepted for a
    // checked recipe all require it, and `read_recipe` recognises the checked form by it.
    members.emplace_back(
        "context", recipe.context() ? WireValue::string(*recipe.context()) : WireValue::null());
    // An empty list leaves the member out altogether, which is the one form `decode_settings` and
    // `read_recipe` accept for it.
    if (!recipe.settings().empty()) {
      WireValue::Array settings;
      settings.reserve(recipe.settings().size());
      for (const std::string& setting : recipe.settings()) {
        settings.push_back(WireValue::string(setting));
      }
      members.emplace_back("settings", WireValue::array(std::move(settings)));
    }
  }
  return WireValue::object(std::move(members));
}

WireResult<Recipe> decode_recipe_value(const WireValue& value) {
  const WireObject* candidate = value.as_object();
  // The presence of "format" alone makes a recipe checked, whatever its value. A value that is not
  // an object counts as unchecked and is then refused by `exact_object`.
  const bool checked = candidate != nullptr && candidate->contains("format");
  // Settings count only in a checked recipe. A plain one that has them is held to its two-member
  // shape and refused.
  const bool with_settings = checked && candidate->contains("settings");
  auto object =
      !checked ? exact_object(value, {"statements", "transaction_id"}, "recipe")
      : with_settings
          ? exact_object(value, {"context", "format", "settings", "statements", "transaction_id"},
                         "recipe")
          : exact_object(value, {"context", "format", "statements", "transaction_id"}, "recipe");
  if (!object) return std::unexpected(std::move(object.error()));
  const WireObject& members = **object;

  auto statement_values = array(*members.find("statements"), "recipe statements");
  if (!statement_values) return std::unexpected(std::move(statement_values.error()));
  std::vector<Statement> statements;
  std::vector<StatementOutcome> outcomes;
  statements.reserve((*statement_values)->size());
  // Statements and outcomes grow together, one of each per element, so they have equal length when
  // they reach `Recipe::checked`.
  if (checked) outcomes.reserve((*statement_values)->size());
  for (const WireValue& element : **statement_values) {
    if (checked) {
      auto read = decode_checked_statement(element);
      if (!read) return std::unexpected(std::move(read.error()));
      statements.push_back(std::move(read->statement));
      outcomes.push_back(std::move(read->outcome));
    } else {
      auto read = decode_statement(element);
      if (!read) return std::unexpected(std::move(read.error()));
      statements.push_back(std::move(*read));
    }
  }

  auto transaction_id = nonempty_string(*members.find("transaction_id"), "transaction_id");
  if (!transaction_id) return std::unexpected(std::move(transaction_id.error()));

  if (!checked) {
    auto recipe = Recipe::create(std::string(*transaction_id), std::move(statements));
    if (!recipe) return std::unexpected(refused(recipe.error()));
    return std::move(*recipe);
  }

  // The comparison is with an optional, and an empty one equals no number, so a format that is not
  // an integer is refused here too. This comes after the statements, whose refusals are therefore
  // reported first.
  if (members.find("format")->as_integer() != kCheckedRecipeFormat) {
    return std::unexpected(invalid("unsupported checked recipe version"));
  }
  std::optional<std::string> context;
  // Null means no context, and an empty string is refused, so the absence of a context has a
  // single written form.
  if (const WireValue& context_value = *members.find("context"); !context_value.is_null()) {
    auto text = nonempty_string(context_value, "context");
    if (!text) return std::unexpected(std::move(text.error()));
    context.emplace(*text);
  }
  std::vector<std::string> settings;
  if (with_settings) {
    auto read = decode_settings(*members.find("settings"));
    if (!read) return std::unexpected(std::move(read.error()));
    settings = std::move(*read);
  }

  auto recipe = Recipe::checked(std::string(*transaction_id), std::move(statements),
                                std::move(outcomes), std::move(context));
  if (!recipe) return std::unexpected(refused(recipe.error()));
  // Called with an empty list as well, so every checked recipe takes the same path; the recipe is
  // moved through it and comes back inside the result.
  auto with = Recipe::with_settings(std::move(*recipe), std::move(settings));
  if (!with) return std::unexpected(refused(with.error()));
  return std::move(*with);
}

// Walks the bytes once, in the sorted order of the members, and gives none at the first mismatch,
// without a reason and without putting the cursor back. `decode_recipe_value` is the way to a
// refusal with a text.
std::optional<Recipe> read_recipe(CanonicalCursor& in) {
  std::string scratch;
  if (!in.literal("{")) return std::nullopt;
  // A checked recipe starts with its context; a legacy one has none.
  const bool checked = in.literal("\"context\":");
  std::optional<std::string> context;
  std::vector<std::string> settings;
  if (checked) {
    if (!in.null()) {
      const auto text = in.string(scratch);
      if (!text || text->empty()) return std::nullopt;
      context.emplace(*text);
    }
    if (!in.literal(",\"format\":")) return std::nullopt;
    // As in the tree decoder, having no integer compares unequal to the format number, so one test
    // covers both a wrong type and a wrong version.
    if (in.integer() != kCheckedRecipeFormat) return std::nullopt;
    if (in.literal(",\"settings\":[")) {
      // Never written empty.
      do {
        // The loop body runs before any test for `]`, so an empty list fails here: the cursor
        // stands at `]`, where no string starts.
        const auto setting = in.string(scratch);
        if (!setting) return std::nullopt;
        settings.emplace_back(*setting);
      } while (in.literal(","));
      if (!in.literal("]")) return std::nullopt;
    }
    // This comma exists only after the checked members; in the plain form "statements" follows the
    // opening brace directly. Taking it here lets both forms share the literal below.
    if (!in.literal(",")) return std::nullopt;
  }
  if (!in.literal("\"statements\":[")) return std::nullopt;
  std::vector<Statement> statements;
  std::vector<StatementOutcome> outcomes;
  // An empty list is let through at this point, unlike one of settings; whether a recipe may have
  // no statements is left to the `Recipe` factories.
  if (!in.literal("]")) {
    do {
      if (checked) {
        if (!in.literal("{\"outcome\":")) return std::nullopt;
        auto outcome = outcome_wire::read_outcome(in, scratch);
        // The comma after the outcome is taken here, so that both forms stand at "params" for the
        // shared part below.
        if (!outcome || !in.literal(",")) return std::nullopt;
        outcomes.push_back(std::move(*outcome));
      } else if (!in.literal("{")) {
        return std::nullopt;
      }
      if (!in.literal("\"params\":")) return std::nullopt;
      const auto params_text = in.string(scratch);
      if (!params_text) return std::nullopt;
      // The params are decoded before the SQL is read, because both strings use `scratch` and the
      // second read may overwrite the first.
      auto params = wire::decode_standard_base64(*params_text);
      if (!params || !in.literal(",\"sql\":")) return std::nullopt;
      const auto sql = in.string(scratch);
      if (!sql || !in.literal("}")) return std::nullopt;
      statements.push_back(Statement{std::string(*sql), std::move(*params)});
    } while (in.literal(","));
    if (!in.literal("]")) return std::nullopt;
  }
  if (!in.literal(",\"transaction_id\":")) return std::nullopt;
  const auto transaction_id = in.string(scratch);
  // The closing brace is part of the match, so the cursor ends just past the recipe, ready for
  // whatever separates it from the next one.
  if (!transaction_id || transaction_id->empty() || !in.literal("}")) return std::nullopt;

  if (!checked) {
    auto recipe = Recipe::create(std::string(*transaction_id), std::move(statements));
    if (!recipe) return std::nullopt;
    return std::move(*recipe);
  }
  auto recipe = Recipe::checked(std::string(*transaction_id), std::move(statements),
                                std::move(outcomes), std::move(context));
  if (!recipe) return std::nullopt;
  auto with = Recipe::with_settings(std::move(*recipe), std::move(settings));
  if (!with) return std::nullopt;
  return std::move(*with);
}

WireError recipe_text_not_utf8() {
  return invalid("recipe text is not valid UTF-8");
}

WireResult<void> check_recipe_text(const Recipe& recipe) {
  // A recipe without a context passes that part. Params are not looked at, since they are written
  // as Base64, which is plain ASCII whatever bytes they hold.
  bool valid = is_valid_utf8(recipe.transaction_id()) &&
               (!recipe.context() || is_valid_utf8(*recipe.context()));
  // A transaction of many statements repeats a few texts (a bulk insert and
  // its change summaries): a text equal to one just found valid is valid,
  // and comparing costs less than checking it again.
  std::array<std::string_view, 4> checked{};
  // The slots are used in turn, 0, 1, 2, 3 and then 0 again, so a fifth distinct text replaces the
  // first. A replaced text that comes back is merely checked again.
  std::size_t next_checked = 0;
  for (const Statement& statement : recipe.statements()) {
    if (!valid) break;
    const std::string_view sql = statement.sql;
    // The slots start as empty views, so an empty SQL is found at once and skipped, which is right
    // because empty text is valid UTF-8.
    if (std::find(checked.begin(), checked.end(), sql) != checked.end()) continue;
    valid = is_valid_utf8(sql);
    // An invalid text is stored too, but it is never matched: the loop stops at its top before the
    // next search.
    checked[next_checked] = sql;
    next_checked = (next_checked + 1) % checked.size();
  }
  if (!valid) return std::unexpected(recipe_text_not_utf8());
  return {};
}

bool unique_recipe_ids(std::span<const Recipe> recipes) {
  // The set holds views of the recipes' own IDs rather than copies, so the recipes must stay
  // unchanged while it is in use.
  std::unordered_set<std::string_view> seen;
  seen.reserve(recipes.size());
  for (const Recipe& recipe : recipes) {
    // `insert` reports false for an ID already in the set, so the search ends at the first repeat.
    // An empty list counts as unique.
    if (!seen.insert(recipe.transaction_id()).second) return false;
  }
  return true;
}

WireResult<std::vector<std::uint8_t>> encode_recipes(std::span<const Recipe> recipes) {
  // Both checks run over the whole list before the first byte is written, so a refusal never
  // leaves half an array behind.
  if (!unique_recipe_ids(recipes))
    return std::unexpected(invalid("transaction IDs must be unique"));
  for (const Recipe& recipe : recipes) {
    auto checked = check_recipe_text(recipe);
    if (!checked) return std::unexpected(std::move(checked.error()));
  }
  std::vector<std::uint8_t> out;
  JsonStream stream(out);
  stream.begin_array();
  // `write_recipe` does not check its text and cannot report a failure; it relies on the loop
  // above having passed every recipe.
  for (const Recipe& recipe : recipes) write_recipe(recipe, stream);
  stream.end_array();
  return out;
}

WireResult<std::vector<Recipe>> decode_recipe_array(const WireValue& value) {
  auto elements = array(value, "recipes");
  if (!elements) return std::unexpected(std::move(elements.error()));
  // The label passed to the callback is ignored, as `decode_recipe_value` names its own parts in a
  // refusal. Repeated transaction IDs are not noticed here; a caller that needs them unique must
  // check, as `decode_recipes` does.
  return read_elements(**elements, "recipe", [](const WireValue& element, std::string_view) {
    return decode_recipe_value(element);
  });
}

WireResult<std::vector<Recipe>> decode_recipes(std::span<const std::uint8_t> bytes) {
  auto parsed = parse(bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto recipes = decode_recipe_array(*parsed);
  if (!recipes) return recipes;
  // Uniqueness is checked on the decoded recipes, so a malformed recipe is reported before a
  // repeated ID. This mirrors the rule in `encode_recipes`: a list that could not be written is
  // not read either.
  if (!unique_recipe_ids(*recipes))
    return std::unexpected(invalid("transaction IDs must be unique"));
  return recipes;
}

}  // namespace tessoradb::runtime::wire_records
