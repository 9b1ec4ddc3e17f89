#include "app/sdk/statement_lexer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tessoradb::app {
namespace {

TEST(StatementLexer, GapsTable) {
  const struct {
    std::string_view text;
    std::string_view rest;
  } rows[] = {
      {"", ""},
      {"  \n\t\r\fSELECT", "SELECT"},
      {"\t\v\vSELECT", "SELECT"},
      // A vertical tab cannot start a run.
      {"\vSELECT", "\vSELECT"},
      {"-- note\nSELECT", "SELECT"},
      {"-- only a comment", ""},
      {"--", ""},
      {"/* a */SELECT", "SELECT"},
      {"/* a /* b */ SELECT */", "SELECT */"},
      {"/* unterminated", ""},
      {"/*/", ""},
      {"/*", "/*"},
      {"/**/", ""},
      {"\xEF\xBB\xBFSELECT", "SELECT"},
      {"/* a */\xEF\xBB\xBF -- b\n\xEF\xBB\xBF\xEF\xBB\xBF SELECT", "SELECT"},
      // A truncated mark and non-ASCII white space end the gap.
      {"\xEF\xBB", "\xEF\xBB"},
      {"\xC2\xA0SELECT", "\xC2\xA0SELECT"},
      {"; SELECT", "; SELECT"},
      {"- 1", "- 1"},
      {"/ 1", "/ 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(skip_sql_gap(row.text), row.rest);
  }
}

// An identifier may contain digits, underscores and dollar signs after its first letter, and bytes
// outside ASCII count as part of it, so the two bytes of an accented letter are not split. A
// quote, a parenthesis or empty text yields nothing.
TEST(StatementLexer, IdentifiersTable) {
  const struct {
    std::string_view text;
    std::optional<std::string_view> identifier;
    // Compared only when an identifier is expected; in the other rows it is a filler.
    std::string_view rest;
  } rows[] = {
      {"select 1", "select", " 1"},
      {"t_1$x(", "t_1$x", "("},
      {"caf\xC3\xA9 x", "caf\xC3\xA9", " x"},
      {"\xE8\xA1\xA8;", "\xE8\xA1\xA8", ";"},
      {"\"begin\"", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"(x)", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto taken = take_identifier(row.text);
    // Fatal on a mismatch, because the block below dereferences both optionals after testing just
    // one.
    ASSERT_EQ(taken.has_value(), row.identifier.has_value());
    if (taken) {
      EXPECT_EQ(taken->first, *row.identifier);
      EXPECT_EQ(taken->second, row.rest);
    }
  }
}

// Gaps and semicolons in front of the statement are skipped in any mixture, and text without an
// unquoted word gives an empty keyword. Case folding covers ASCII letters alone: in the SeLeCt row
// the two bytes of the accented capital stay as they are while the letters before them become
// lower case.
TEST(StatementLexer, FirstKeywordTable) {
  const struct {
    std::string_view text;
    std::string_view keyword;
  } rows[] = {
      {"  \n-- c\n/* b */;;SELECT 1", "select"},
      {"\vSELECT 1", ""},
      {"\t\vSELECT 1", "select"},
      {"-- only a comment", ""},
      {"/* unterminated SELECT", ""},
      {"/*", ""},
      {"; ; ;", ""},
      {"/* a */\xEF\xBB\xBFInsert into t values (1)", "insert"},
      {"\"begin\" ", ""},
      {"`begin`", ""},
      {"[begin]", ""},
      {"SeLeCt\xC3\x89 1", "select\xC3\x89"},
      {"WITH x AS (SELECT 1) SELECT * FROM x", "with"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(first_keyword(row.text), row.keyword);
    // The head the admission lexes once finds the same word, as written.
    const StatementHead head(row.text);
    EXPECT_EQ(head.keyword.empty(), row.keyword.empty());
    if (!row.keyword.empty()) {
      // The expected keyword is in lower case while the head holds it as written, so for Insert
      // this passes only if the comparison ignores case.
      EXPECT_TRUE(head.is(row.keyword));
    }
  }
}

// No value and an empty value mean different things: the first says the statement does not begin
// with EXPLAIN, the second that nothing follows it. QUERY PLAN is removed only as a pair, and
// gaps, even comments, may stand between the words.
TEST(StatementLexer, ExplainTable) {
  const struct {
    std::string_view text;
    std::optional<std::string_view> rest;
  } rows[] = {
      {"EXPLAIN DELETE FROM t", "DELETE FROM t"},
      {"explain query plan SELECT 1", "SELECT 1"},
      {" ;Explain /* c */ Query\n-- d\nPlan  SELECT 1", "SELECT 1"},
      // QUERY without PLAN is just the explained text.
      {"EXPLAIN QUERY SELECT 1", "QUERY SELECT 1"},
      {"EXPLAIN", ""},
      {"EXPLAINX SELECT 1", std::nullopt},
      {"EXPLAI SELECT 1", std::nullopt},
      {"SELECT 1", std::nullopt},
      {"\"EXPLAIN\" SELECT 1", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(after_explain(row.text), row.rest);
    // The head must agree on whether there is an EXPLAIN, including the lone EXPLAIN row, where
    // the rest is empty but present.
    EXPECT_EQ(StatementHead(row.text).explain(), row.rest.has_value());
  }
}

// The first keyword is compared as a whole word, so beginning is accepted. EXPLAIN BEGIN is
// accepted too, because its first word is EXPLAIN and it starts no transaction.
TEST(StatementLexer, TransactionControlIsRefusedBeforeAnythingElse) {
  const struct {
    std::string_view text;
    bool refused;
  } rows[] = {
      {"BEGIN", true},     {";begin immediate", true}, {"Rollback", true},
      {"COMMIT", true},    {"end transaction", true},  {"SAVEPOINT a", true},
      {"release a", true}, {"\"begin\"", false},       {"EXPLAIN BEGIN", false},
      {"", false},         {"beginning", false},       {"SELECT 1", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto verdict = reject_transaction_control(row.text);
    // The verdict holds a value when the statement is accepted, hence the negation.
    ASSERT_EQ(!verdict.has_value(), row.refused);
    if (!verdict) {
      EXPECT_EQ(verdict.error().code, "transaction_control_sql");
      EXPECT_EQ(verdict.error().error_class, 0);
      EXPECT_EQ(verdict.error().message, "query and execute do not accept transaction-control SQL");
      EXPECT_EQ(verdict.error().hint,
                "Use transaction() so tessoradb can manage commit and rollback.");
    }
  }
}

TEST(StatementLexer, SpecialMutatingIntentTable) {
  using Pragma = std::optional<PragmaObservation>;
  const struct {
    std::string_view text;
    Pragma pragma;
    bool mutating;
  } rows[] = {
      {"ATTACH 'x.db' AS x", std::nullopt, true},
      {"detach x", std::nullopt, true},
      {"EXPLAIN ATTACH 'x.db' AS x", std::nullopt, false},
      {"EXPLAIN PRAGMA wal_checkpoint", std::nullopt, false},
      {"SELECT 1", std::nullopt, false},
      {"DELETE FROM t", std::nullopt, false},
      // A PRAGMA the runtime could not identify.
      {"PRAGMA nonsense", std::nullopt, true},
      {"PRAGMA table_info(t)", PragmaObservation{"table_info", true}, false},
      {"PRAGMA Table_Info(t)", PragmaObservation{"Table_Info", true}, false},
      {"PRAGMA main.table_info(t)", PragmaObservation{"table_info", true}, false},
      {"PRAGMA user_version", PragmaObservation{"user_version", false}, false},
      {"PRAGMA user_version = 3", PragmaObservation{"user_version", true}, true},
      {"PRAGMA foreign_keys = ON", PragmaObservation{"foreign_keys", true}, true},
      {"PRAGMA foreign_keys", PragmaObservation{"foreign_keys", false}, false},
      {"PRAGMA wal_checkpoint", PragmaObservation{"wal_checkpoint", false}, true},
      {"PRAGMA integrity_check(5)", PragmaObservation{"integrity_check", true}, false},
      {"PRAGMA optimize", PragmaObservation{"optimize", false}, true},
      // Exact names only: no prefixes or substrings.
      {"PRAGMA table_inf", PragmaObservation{"table_inf", true}, true},
      {"PRAGMA user_versions", PragmaObservation{"user_versions", false}, true},
      {"PRAGMA stat", PragmaObservation{"stat", false}, true},
      {"PRAGMA writable_schema", PragmaObservation{"writable_schema", false}, false},
      {"PRAGMA analysis_limit", PragmaObservation{"analysis_limit", false}, false},
      // The keyword decides; the observation alone does not.
      {"SELECT 1", PragmaObservation{"wal_checkpoint", false}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(special_mutating_intent(row.text, row.pragma), row.mutating);
  }
}

}  // namespace
}  // namespace tessoradb::app
