// Recipes shared by the record codec tests, with their canonical wire forms
// written out by hand (never produced by the encoder under test).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/domain/local_commit.hpp"
#include "support/execution_observations.hpp"

namespace tessoradb::runtime::test_recipes {

// "SVB1" and four zero bytes, and its Base64 (computed with base64(1)).
inline const std::vector<std::uint8_t> kEmptyBindings = {'S', 'V', 'B', '1', 0, 0, 0, 0};
constexpr std::string_view kEmptyBindingsBase64 = "U1ZCMQAAAAA=";

inline const ExecutionObservation kStepOk = test::stepped(0);
constexpr std::string_view kStepOkJson =
    R"({"extended":0,"in_transaction":1,"phase":"step","primary":0,"readonly":0,"step_entered":1})";
constexpr std::string_view kCommitJson = R"({"tag":"physical_commit"})";

inline Statement insert_statement() {
  return {"INSERT INTO t DEFAULT VALUES", kEmptyBindings};
}
inline Statement commit_statement() {
  return {"COMMIT", {'a', 'b'}};
}

inline Recipe legacy_recipe(std::string id = "tx-1") {
  return *Recipe::create(std::move(id), {insert_statement(), commit_statement()});
}

inline Recipe checked_recipe(std::string id = "tx-2",
                             std::optional<std::string> context = std::nullopt,
                             std::vector<std::string> settings = {}) {
  auto recipe =
      Recipe::checked(std::move(id), {insert_statement(), commit_statement()},
                      {StatementOutcome::observed(kStepOk), StatementOutcome::physical_commit()},
                      std::move(context));
  return *Recipe::with_settings(std::move(*recipe), std::move(settings));
}

// Hand-written canonical forms of the recipes above.
inline const std::string kLegacyJson =
    std::string(R"({"statements":[{"params":")") + std::string(kEmptyBindingsBase64) +
    R"(","sql":"INSERT INTO t DEFAULT VALUES"},{"params":"YWI=","sql":"COMMIT"}],"transaction_id":"tx-1"})";

inline std::string checked_statements_json() {
  return std::string(R"("statements":[{"outcome":{"observation":)") + std::string(kStepOkJson) +
         R"(,"tag":"observed"},"params":")" + std::string(kEmptyBindingsBase64) +
         R"(","sql":"INSERT INTO t DEFAULT VALUES"},{"outcome":)" + std::string(kCommitJson) +
         R"(,"params":"YWI=","sql":"COMMIT"}])";
}

inline const std::string kCheckedJson =
    R"({"context":null,"format":2,)" + checked_statements_json() + R"(,"transaction_id":"tx-2"})";
// Recipes of every form with texts that exercise each escape, for checking
// one writer against another: legacy and checked, with and without context
// and settings, every outcome kind, empty and binary params, an empty SQL
// text, quotes, backslashes, control characters, DEL, non-ASCII text and a
// transaction of many statements.
inline std::vector<Recipe> varied_recipes() {
  const ExecutionObservation prepared = test::prepare_refused();
  const ExecutionObservation bound = test::bind_refused();
  const std::string awkward = "q\"uote\\back/slash\b\f\n\r\t\x01\x1f\x7f caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
  std::vector<std::uint8_t> binary;
  for (int byte = 0; byte < 256; ++byte) binary.push_back(static_cast<std::uint8_t>(byte));

  std::vector<Recipe> recipes;
  recipes.push_back(legacy_recipe("legacy-plain"));
  recipes.push_back(*Recipe::create("legacy-texts", {Statement{"", {}}, Statement{awkward, binary},
                                                     Statement{"SELECT 1", {0}},
                                                     Statement{"SELECT 2", {0, 1}}}));
  // One text run again with other parameters, empty ones included.
  recipes.push_back(*Recipe::create(
      "legacy-repeats", {Statement{"SELECT ?", {1}}, Statement{"SELECT ?", {}},
                         Statement{"SELECT ?", {1, 2, 3, 4}}, Statement{"SELECT ?", {1}},
                         Statement{"SELECT ?", binary}}));
  // One statement each: the writer's path for a transaction that cannot
  // repeat an entry.
  recipes.push_back(*Recipe::create("legacy-one", {Statement{awkward, binary}}));
  recipes.push_back(*Recipe::checked("checked-one", {Statement{awkward, binary}},
                                     {StatementOutcome::physical_commit()}, awkward));
  recipes.push_back(*Recipe::with_settings(
      *Recipe::checked("checked-one-settings", {Statement{"INSERT INTO t DEFAULT VALUES", {}}},
                       {StatementOutcome::physical_commit()}, std::nullopt),
      {"PRAGMA foreign_keys='1'"}));
  recipes.push_back(checked_recipe("checked-no-context"));
  recipes.push_back(checked_recipe("checked-context", awkward));
  recipes.push_back(checked_recipe("checked-settings", "import",
                                   {"PRAGMA foreign_keys='1'", "PRAGMA temp.cache_size='-2000'",
                                    "PRAGMA main.query_only='ON'"}));
  recipes.push_back(*Recipe::checked(
      "checked-outcomes",
      {Statement{awkward, binary}, Statement{"UPDATE t SET v = ?", {'x'}},
       Statement{"COMMIT", {}}},
      {StatementOutcome::non_replayable(prepared, awkward),
       StatementOutcome::non_replayable(bound, "bind refused"), StatementOutcome::physical_commit()},
      "ctx"));
  std::vector<Statement> many;
  std::vector<StatementOutcome> outcomes;
  for (int i = 0; i < 40; ++i) {
    many.push_back(Statement{"INSERT INTO t VALUES (" + std::to_string(i) + ")",
                             std::vector<std::uint8_t>(static_cast<std::size_t>(i % 7), 0xAB)});
    outcomes.push_back(i == 39 ? StatementOutcome::physical_commit()
                               : StatementOutcome::observed(i % 3 == 0 ? test::stepped(0)
                                                                        : test::stepped(19, 2067)));
  }
  recipes.push_back(*Recipe::checked("checked-many", std::move(many), std::move(outcomes),
                                     std::nullopt));
  // An application transaction: statements with their change summaries, so
  // that entries repeat, beside entries that differ from a repeated one in a
  // single part (parameters, text, one flag of the observation, a reason).
  const Statement total{"SELECT total_changes()", {}};
  const Statement counts{"SELECT changes(), total_changes()", {}};
  ExecutionObservation read = test::stepped(0);
  read.readonly = true;
  ExecutionObservation outside = read;
  outside.in_transaction = false;
  const StatementOutcome summary = StatementOutcome::observed(read);
  const StatementOutcome write = StatementOutcome::observed(test::stepped(0));
  std::vector<Statement> repeated;
  std::vector<StatementOutcome> repeated_outcomes;
  auto add = [&](Statement statement, StatementOutcome outcome) {
    repeated.push_back(std::move(statement));
    repeated_outcomes.push_back(std::move(outcome));
  };
  for (std::uint8_t i = 0; i < 7; ++i) {
    add(total, summary);
    add(Statement{"INSERT INTO t VALUES (?1)", {'S', 'V', 'B', '1', i}}, write);
    add(counts, summary);
  }
  add(Statement{"INSERT INTO t VALUES (?2)", {'S', 'V', 'B', '1', 6}}, write);
  add(Statement{"INSERT INTO t VALUES (?1)", {'S', 'V', 'B', '1', 6}},
      StatementOutcome::observed(read));
  add(total, StatementOutcome::non_replayable(read, "first"));
  add(total, StatementOutcome::non_replayable(outside, "first"));
  add(total, StatementOutcome::non_replayable(read, "second"));
  add(total, summary);
  add(Statement{"COMMIT", {}}, StatementOutcome::physical_commit());
  recipes.push_back(*Recipe::checked("checked-repeats", std::move(repeated),
                                     std::move(repeated_outcomes), std::nullopt));
  // A long run of one statement with other parameters, broken by an entry
  // that differs from it in its outcome alone, in its text alone (a text
  // equal to the run's but held apart is the run's), by a legacy-looking
  // empty parameter list, and resumed after each.
  std::vector<Statement> run;
  std::vector<StatementOutcome> run_outcomes;
  auto step = [&](std::string sql, std::vector<std::uint8_t> params, StatementOutcome outcome) {
    run.push_back(Statement{std::move(sql), std::move(params)});
    run_outcomes.push_back(std::move(outcome));
  };
  const std::string insert = "INSERT INTO t VALUES (?1)";
  for (std::uint8_t i = 0; i < 5; ++i) step(insert, {'S', 'V', 'B', '1', i}, write);
  step(insert, {'S', 'V', 'B', '1', 5}, StatementOutcome::observed(read));
  step(insert, {'S', 'V', 'B', '1', 6}, write);
  step("INSERT INTO t VALUES (?2)", {'S', 'V', 'B', '1', 7}, write);
  step(insert, {'S', 'V', 'B', '1', 8}, write);
  step(insert, {}, write);
  step(insert, {'S', 'V', 'B', '1', 9}, StatementOutcome::non_replayable(read, "refused"));
  step(insert, binary, write);
  step("COMMIT", {}, StatementOutcome::physical_commit());
  recipes.push_back(
      *Recipe::checked("checked-runs", std::move(run), std::move(run_outcomes), std::nullopt));
  return recipes;
}

}  // namespace tessoradb::runtime::test_recipes
