#include "runtime/domain/wire_records/recipes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recipe_fixtures.hpp"
#include "record_test_support.hpp"
#include "runtime/domain/wire_records/field_readers.hpp"

namespace tessoradb::runtime::wire_records {
namespace {

using test::bytes_of;
using test_records::expect_invalid_record;
using test_records::json_of;
using test_records::parsed;
using test_records::text_of;
using namespace test_recipes;

const std::string kCheckedWithSettingsJson =
    R"({"context":"import","format":2,"settings":["PRAGMA foreign_keys='1'","PRAGMA temp.cache_size='-2000'"],)" +
    checked_statements_json() + R"(,"transaction_id":"tx-3"})";

TEST(RecipeValue, EachFormHasItsOneByteForm) {
  const struct {
    Recipe recipe;
    std::string json;
  } cases[] = {
      {legacy_recipe(), kLegacyJson},
      {checked_recipe(), kCheckedJson},
      {checked_recipe("tx-3", "import",
                      {"PRAGMA foreign_keys='1'", "PRAGMA temp.cache_size='-2000'"}),
       kCheckedWithSettingsJson},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_of(recipe_value(c.recipe)), c.json);
    auto decoded = decode_recipe_value(parsed(c.json));
    ASSERT_TRUE(decoded) << decoded.error().debug_string();
    EXPECT_EQ(*decoded, c.recipe);
  }
}

TEST(RecipeValue, StatementValueAndEmptyTexts) {
  const Statement statement{"", {}};
  EXPECT_EQ(json_of(statement_value(statement)), R"({"params":"","sql":""})");
  // An empty SQL text and empty params are accepted when reading.
  EXPECT_EQ(decode_statement(parsed(R"({"params":"","sql":""})")), statement);
}

TEST(RecipeValue, StatementRefusals) {
  const struct {
    std::string json;
    std::string refusal;
  } cases[] = {
      {"[]", "statement must be an object"},
      {R"({"sql":"x"})", "statement has an invalid object shape"},
      {R"({"outcome":null,"params":"","sql":"x"})", "statement has an invalid object shape"},
      {R"({"params":1,"sql":"x"})", "statement params must be a string"},
      {R"({"params":"","sql":null})", "statement SQL must be a string"},
      {R"({"params":"YWI","sql":"x"})", "statement params are not canonical base64"},
      {R"({"params":"YWJ=","sql":"x"})", "statement params are not canonical base64"},
      {R"({"params":"YW I=","sql":"x"})", "statement params are not canonical base64"},
      {R"({"params":"YW-=","sql":"x"})", "statement params are not canonical base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    expect_invalid_record(decode_statement(parsed(c.json)), c.refusal);
  }
}

TEST(RecipeValue, RecipeRefusals) {
  const std::string legacy_statement = R"({"params":"","sql":"x"})";
  const std::string observed = std::string(R"({"outcome":{"observation":)") +
                               std::string(kStepOkJson) +
                               R"(,"tag":"observed"},"params":"","sql":"x"})";
  const std::string commit =
      std::string(R"({"outcome":)") + std::string(kCommitJson) + R"(,"params":"","sql":"x"})";
  const std::string checked_statements = "[" + observed + "," + commit + "]";
  const auto checked = [&](std::string_view before, std::string_view statements,
                           std::string_view id = R"("t")") {
    return "{" + std::string(before) + R"("statements":)" + std::string(statements) +
           R"(,"transaction_id":)" + std::string(id) + "}";
  };
  const struct {
    std::string json;
    std::string refusal;
  } cases[] = {
      {"null", "recipe must be an object"},
      {R"({"statements":[]})", "recipe has an invalid object shape"},
      // Without "format" the legacy shape is expected, so legacy members
      // beside checked ones are a shape fault.
      {R"({"context":null,"statements":[],"transaction_id":"t"})",
       "recipe has an invalid object shape"},
      {R"({"settings":["PRAGMA query_only='1'"],"statements":[],"transaction_id":"t"})",
       "recipe has an invalid object shape"},
      {R"({"format":2,"statements":[],"transaction_id":"t"})",
       "recipe has an invalid object shape"},
      {R"({"statements":{},"transaction_id":"t"})", "recipe statements must be an array"},
      {R"({"statements":[1],"transaction_id":"t"})", "statement must be an object"},
      {R"({"statements":[)" + observed + R"(],"transaction_id":"t"})",
       "statement has an invalid object shape"},
      {R"({"statements":[],"transaction_id":"t"})", "recipe statements cannot be empty"},
      {R"({"statements":[)" + legacy_statement + R"(],"transaction_id":""})",
       "transaction_id must be a non-empty string"},
      {R"({"statements":[)" + legacy_statement + R"(],"transaction_id":7})",
       "transaction_id must be a string"},
      // Checked recipes.
      {checked(R"("context":null,"format":2,)", "[" + legacy_statement + "]"),
       "checked statement has an invalid object shape"},
      {checked(R"("context":null,"format":2,)",
               R"([{"outcome":{"tag":"x"},"params":"","sql":"x"}])"),
       "unknown statement predicate"},
      {checked(R"("context":null,"format":2,)",
               R"([{"outcome":{"tag":"physical_commit"},"params":"YWI","sql":"x"}])"),
       "statement params are not canonical base64"},
      {checked(R"("context":null,"format":2,)", checked_statements, R"("")"),
       "transaction_id must be a non-empty string"},
      {checked(R"("context":null,"format":3,)", checked_statements),
       "unsupported checked recipe version"},
      {checked(R"("context":null,"format":"2",)", checked_statements),
       "unsupported checked recipe version"},
      {checked(R"("context":"","format":2,)", checked_statements),
       "context must be a non-empty string"},
      {checked(R"("context":1,"format":2,)", checked_statements), "context must be a string"},
      {checked(R"("context":null,"format":2,"settings":[],)", checked_statements),
       "recipe settings are written only when present"},
      {checked(R"("context":null,"format":2,"settings":"PRAGMA query_only='1'",)",
               checked_statements),
       "recipe settings must be an array"},
      {checked(R"("context":null,"format":2,"settings":["PRAGMA query_only='1'",1],)",
               checked_statements),
       "recipe setting must be a string"},
      {checked(R"("context":null,"format":2,"settings":["PRAGMA journal_mode='wal'"],)",
               checked_statements),
       "invalid recipe connection settings"},
      {checked(R"("context":null,"format":2,"settings":["PRAGMA query_only = 1"],)",
               checked_statements),
       "invalid recipe connection settings"},
      // The constructors' own rules: the commit must come last, once.
      {checked(R"("context":null,"format":2,)", "[" + commit + "," + observed + "]"),
       "invalid checked recipe predicates"},
      {checked(R"("context":null,"format":2,)", "[" + observed + "]"),
       "invalid checked recipe predicates"},
      {checked(R"("context":null,"format":2,)", "[]"), "recipe statements cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    expect_invalid_record(decode_recipe_value(parsed(c.json)), c.refusal);
  }
}

TEST(RecipeValue, CheckedRecipeWithContextAndNoSettingsRoundTrips) {
  const Recipe recipe = checked_recipe("tx-9", "batch import");
  const std::string expected = R"({"context":"batch import","format":2,)" +
                               checked_statements_json() + R"(,"transaction_id":"tx-9"})";
  EXPECT_EQ(json_of(recipe_value(recipe)), expected);
  EXPECT_EQ(decode_recipe_value(parsed(expected)), recipe);
}

TEST(RecipeValue, StreamingWriterWritesTheTreesBytes) {
  for (const Recipe& recipe : varied_recipes()) {
    SCOPED_TRACE(recipe.transaction_id());
    ASSERT_TRUE(check_recipe_text(recipe));
    std::vector<std::uint8_t> streamed;
    JsonStream stream(streamed);
    write_recipe(recipe, stream);
    EXPECT_EQ(text_of(streamed), json_of(recipe_value(recipe)));
    EXPECT_EQ(decode_recipe_value(parsed(text_of(streamed))), recipe);
  }
}

// The writer that checks texts as it writes them accepts exactly what the
// separate check accepts, and then writes the same bytes as the plain writer.
TEST(RecipeValue, CheckedWriterAgreesWithTheTextCheck) {
  const auto one = [](std::string id, std::string sql) {
    return *Recipe::create(std::move(id), {Statement{std::move(sql), {}}});
  };
  const auto many = [](std::vector<std::string> texts) {
    std::vector<Statement> statements;
    for (std::string& text : texts) statements.push_back(Statement{std::move(text), {}});
    return *Recipe::create("tx", std::move(statements));
  };
  struct Case {
    std::string name;
    Recipe recipe;
  };
  std::vector<Case> cases = {
      {"two-byte letter", one("tx", "SELECT 'caf\xC3\xA9'")},
      {"four-byte letter at the end", one("tx", "SELECT 1 -- \xF0\x9F\x98\x80")},
      {"escapes around letters", one("tx", "a\"\\\t\x01\xC3\xA9\n\xE2\x82\xAC")},
      {"long plain text", one("tx", std::string(100, 'x') + "\xC3\xA9" + std::string(9, 'y'))},
      {"bad byte in sql", one("tx", "SELECT '\xff'")},
      {"cut sequence at the end", one("tx", "SELECT 1 \xE2\x82")},
      {"overlong sequence", one("tx", "\xC0\xAF")},
      {"surrogate", one("tx", "\xED\xA0\x80")},
      {"bad byte after an escape", one("tx", "a\"\n\xff")},
      {"bad byte past a plain word", one("tx", "01234567\x80")},
      {"bad transaction id", one("tx-\xC3", "SELECT 1")},
      {"bad context", checked_recipe("tx", "caf\xC3")},
      {"good context", checked_recipe("tx", "caf\xC3\xA9")},
      {"bad third of many", many({"a", "b", "\xff", "a"})},
      {"bad after repeats", many({"a", "b", "a", "b", "c", "d", "e", "a", "\xC3"})},
      {"good repeats", many({"a", "b", "a", "b", "\xC3\xA9", "a"})},
  };
  for (const Recipe& recipe : varied_recipes())
    cases.push_back({std::string(recipe.transaction_id()), recipe});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> checked;
    JsonStream checked_stream(checked);
    const bool accepted = write_checked_recipe(c.recipe, checked_stream);
    EXPECT_EQ(accepted, check_recipe_text(c.recipe).has_value());
    if (!accepted) continue;
    std::vector<std::uint8_t> plain;
    JsonStream plain_stream(plain);
    write_recipe(c.recipe, plain_stream);
    EXPECT_EQ(text_of(checked), text_of(plain));
  }
}

TEST(RecipeList, EncodesTheCanonicalArray) {
  const std::vector<Recipe> recipes = {legacy_recipe(), checked_recipe()};
  const std::string expected = "[" + kLegacyJson + "," + kCheckedJson + "]";
  auto bytes = encode_recipes(recipes);
  ASSERT_TRUE(bytes) << bytes.error().debug_string();
  EXPECT_EQ(text_of(*bytes), expected);
  EXPECT_EQ(decode_recipes(bytes_of(expected)), recipes);

  auto empty = encode_recipes({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(text_of(*empty), "[]");
  EXPECT_EQ(decode_recipes(bytes_of("[]")), std::vector<Recipe>{});
}

TEST(RecipeList, RefusesDuplicateTransactionIds) {
  const std::vector<Recipe> twice = {legacy_recipe("same"), checked_recipe("same")};
  EXPECT_FALSE(unique_recipe_ids(twice));
  EXPECT_TRUE(unique_recipe_ids(std::vector<Recipe>{legacy_recipe("a"), legacy_recipe("b")}));
  expect_invalid_record(encode_recipes(twice), "transaction IDs must be unique");

  std::string legacy_same = kLegacyJson;
  legacy_same.replace(legacy_same.find("tx-1"), 4, "same");
  std::string checked_same = kCheckedJson;
  checked_same.replace(checked_same.find("tx-2"), 4, "same");
  expect_invalid_record(decode_recipes(bytes_of("[" + legacy_same + "," + checked_same + "]")),
                        "transaction IDs must be unique");
}

TEST(RecipeList, ReadingRefusals) {
  expect_invalid_record(decode_recipes(bytes_of(kLegacyJson)), "recipes must be an array");
  expect_invalid_record(decode_recipes(bytes_of("[1]")), "recipe must be an object");
  // The canonical reader comes first.
  const auto spaced = decode_recipes(bytes_of("[ ]"));
  ASSERT_FALSE(spaced);
  EXPECT_NE(spaced.error().variant(), WireError::Variant::InvalidRecord);
}

TEST(RecipeList, RefusesTextWithoutAJsonForm) {
  // Bytes that are not UTF-8 could be written but never read back.
  auto recipe = Recipe::create("tx", {Statement{"SELECT '\xff'", {}}});
  ASSERT_TRUE(recipe);
  const std::vector<Recipe> recipes = {*recipe};
  expect_invalid_record(encode_recipes(recipes), "recipe text is not valid UTF-8");
  expect_invalid_record(check_recipe_text(*recipe), "recipe text is not valid UTF-8");
  EXPECT_TRUE(check_recipe_text(checked_recipe("tx", "caf\xC3\xA9")));

  // Repeated texts are checked once; a bad text among them is still found,
  // whether it comes after several good ones or once they were forgotten.
  const Statement good{"INSERT INTO t VALUES (?1)", {}};
  const Statement summary{"SELECT total_changes()", {}};
  const Statement bad{"INSERT INTO t VALUES ('\xC3')", {}};
  const std::vector<std::vector<Statement>> cases = {
      {good, summary, good, summary, good},
      {good, summary, good, bad, good},
      {good, summary, Statement{"a", {}}, Statement{"b", {}}, Statement{"c", {}}, good, bad},
      {bad, bad},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE(index);
    auto repeated = Recipe::create("tx", cases[index]);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(check_recipe_text(*repeated).has_value(), index == 0);
  }
}

}  // namespace
}  // namespace tessoradb::runtime::wire_records

namespace tessoradb::runtime::wire_records {
namespace {

// A transaction of mutations, each between its two change summaries, held
// both ways: with every summary an entry of its own, and with the
// summaries' places marked. `mutations` beyond 21 cross the marks' first
// 64 places.
struct BothForms {
  Recipe listed;
  Recipe marked;
};

BothForms transaction_of(std::size_t mutations) {
  const StatementOutcome ok = StatementOutcome::observed(test::stepped(0));
  std::vector<Statement> all{{"BEGIN", {}}};
  std::vector<StatementOutcome> all_outcomes{ok};
  std::vector<Statement> stored = all;
  std::vector<StatementOutcome> stored_outcomes = all_outcomes;
  SummaryMarks marks;
  auto summary = [&](ChangeSummary which) {
    marks.mark(all.size(), which);
    all.push_back(change_summary_statement(which));
    all_outcomes.push_back(change_summary_outcome());
  };
  auto statement = [&](Statement value, StatementOutcome outcome) {
    all.push_back(value);
    all_outcomes.push_back(outcome);
    stored.push_back(std::move(value));
    stored_outcomes.push_back(std::move(outcome));
  };
  for (std::size_t i = 0; i < mutations; ++i) {
    summary(ChangeSummary::Total);
    statement({"INSERT INTO t VALUES (" + std::to_string(i) + ")", {}},
              i % 5 == 4 ? StatementOutcome::non_replayable(test::stepped(19), "constraint") : ok);
    summary(ChangeSummary::ChangesAndTotal);
  }
  statement({"COMMIT", {}}, StatementOutcome::physical_commit());
  return {*Recipe::checked("tx-1", all, all_outcomes, "import"),
          *Recipe::checked_taking("tx-1", stored, stored_outcomes, marks, "import", {})};
}

// Read in place, compared and written, a recipe whose summaries are marks is
// the recipe holding them as entries: replay, the local commit record and
// the publication see the same statements and bytes.
TEST(MarkedChangeSummaries, ReadAndWriteAsTheListedRecipe) {
  for (const std::size_t mutations : {1, 2, 21, 22, 43, 200}) {
    SCOPED_TRACE(mutations);
    const BothForms recipe = transaction_of(mutations);
    const auto listed = recipe.listed.statements();
    const auto marked = recipe.marked.statements();
    ASSERT_EQ(marked.size(), listed.size());
    for (std::size_t place = 0; place < listed.size(); ++place) {
      ASSERT_EQ(marked[place], listed[place]) << place;
      ASSERT_EQ((*recipe.marked.outcomes())[place], (*recipe.listed.outcomes())[place]) << place;
    }
    EXPECT_TRUE(std::equal(marked.begin(), marked.end(), listed.begin(), listed.end()));
    EXPECT_EQ(marked.end() - marked.begin(), static_cast<std::ptrdiff_t>(listed.size()));
    EXPECT_EQ(marked.back().sql, "COMMIT");
    EXPECT_EQ(marked.summary_at(1), ChangeSummary::Total);
    EXPECT_EQ(marked.summary_at(3), ChangeSummary::ChangesAndTotal);
    EXPECT_EQ(marked.summary_at(2), std::nullopt);
    EXPECT_EQ(recipe.marked, recipe.listed);

    EXPECT_EQ(json_of(recipe_value(recipe.marked)), json_of(recipe_value(recipe.listed)));
    std::vector<std::uint8_t> streamed;
    JsonStream stream(streamed);
    write_recipe(recipe.marked, stream);
    EXPECT_EQ(text_of(streamed), json_of(recipe_value(recipe.listed)));
    std::vector<std::uint8_t> checked;
    JsonStream checked_stream(checked);
    ASSERT_TRUE(write_checked_recipe(recipe.marked, checked_stream));
    EXPECT_EQ(checked, streamed);
    const auto marked_bytes = encode_recipes(std::vector{recipe.marked});
    const auto listed_bytes = encode_recipes(std::vector{recipe.listed});
    ASSERT_TRUE(marked_bytes.has_value() && listed_bytes.has_value());
    EXPECT_EQ(*marked_bytes, *listed_bytes);
  }
}

TEST(MarkedChangeSummaries, ASummaryCannotEndTheTransaction) {
  std::vector<Statement> stored{{"BEGIN", {}}};
  std::vector<StatementOutcome> outcomes{StatementOutcome::physical_commit()};
  SummaryMarks marks;
  marks.mark(1, ChangeSummary::ChangesAndTotal);
  const Validated<Recipe> refused =
      Recipe::checked_taking("tx-1", stored, outcomes, marks, std::nullopt, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().field, "outcomes");
  // Refused, it takes nothing.
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_EQ(marks.count(), 1u);
}

}  // namespace
}  // namespace tessoradb::runtime::wire_records
