/*
 * Checks which statements the analytical engine is allowed to run, a decision made from the
 * statement type DuckDB reports and, for EXPLAIN, from the SQL text as well. A table of statements
 * goes through the real library and through both forms of the check, which have to agree. The
 * other tests need no library: they pass type constants directly, or call the lexer helpers that
 * find words, gaps and quoted parts in the text.
 */
#include "analytics/admission.hpp"

#include <gtest/gtest.h>

#include <string>

#include "analytics/loader.hpp"
#include "real_duckdb.hpp"

namespace tessoradb::analytics {
namespace {

// The one message expected for each refused case, whether the type or the text caused it.
constexpr const char* kRefusal =
    "query accepts only read-only SQL, and the analytical engine accepts only SELECT and "
    "EXPLAIN; EXPLAIN ANALYZE is refused because it runs the statement it explains";

TEST(AdmissionTest, DecidesFromTheTypeTheEngineReportsAndTheExplainText) {
  // An unset library path fails this test, where the analytical fixture skips its tests.
  const std::string library = testing::real_duckdb_library_path();
  ASSERT_FALSE(library.empty()) << "TESSORADB_DUCKDB_LIBRARY is not set";
  auto api = acquire_api(library);
  ASSERT_TRUE(api.has_value()) << api.error().message();
  testing::RealDuckDb engine(*api);

  struct Case {
    const char* sql;
    bool admitted;
  };
  // ANALYZE counts only as a bare word of its own: inside quotes, between dollar tags or within a
  // longer token such as ANALYZE_X or 1ANALYZE it is harmless. Option lists that never close, or
  // that hold an unexpected character, are refused even without ANALYZE in them. The no-break
  // space case splits its literal because the A of ANALYZE is a hex digit and would otherwise join
  // the escape.
  const Case cases[] = {
      {"SELECT 1", true},
      {"select 'EXPLAIN ANALYZE'", true},
      {"CREATE TABLE t (a INTEGER)", false},
      {"SET threads = 2", false},
      {"EXPLAIN SELECT 1", true},
      {"EXPLAIN", true},
      {"EXPLAIN ANALYZE SELECT 1", false},
      {"explain analyse SELECT 1", false},
      {"eXpLaIn AnAlYzE SELECT 1", false},
      {" ;; /* lead */ ; -- line\n EXPLAIN ANALYZE SELECT 1", false},
      {"EXPLAIN /* gap */ ANALYZE SELECT 1", false},
      {"EXPLAIN\xc2\xa0" "ANALYZE SELECT 1", false},  // no-break space
      {"EXPLAIN\xe3\x80\x80(ANALYZE) SELECT 1", false},  // ideographic space
      {"EXPLAINANALYZE SELECT 1", true},
      {"EXPLAIN (FORMAT json, ANALYZE) SELECT 1", false},
      {"EXPLAIN (ANALYZE) SELECT 1", false},
      {"EXPLAIN (FORMAT json, (analyse)) SELECT 1", false},
      {"EXPLAIN (a (b (ANALYZE)) c) SELECT 1", false},
      {"EXPLAIN ((FORMAT json)) SELECT 1", true},
      {"EXPLAIN (FORMAT json) SELECT 1", true},
      {"EXPLAIN (FORMAT 'ANALYZE') SELECT 1", true},
      {"EXPLAIN (FORMAT \"ANALYZE\") SELECT 1", true},
      {"EXPLAIN (FORMAT 'it''s ANALYZE') SELECT 1", true},
      {"EXPLAIN (FORMAT E'\\' ANALYZE') SELECT 1", true},
      {"EXPLAIN (FORMAT $$ANALYZE$$) SELECT 1", true},
      {"EXPLAIN (FORMAT $t$ ANALYZE $x$ $t$) SELECT 1", true},
      {"EXPLAIN (FORMAT $1) SELECT 1", true},
      {"EXPLAIN (ANALYZE_X, XANALYZE, ANALYZE1, 1ANALYZE) SELECT 1", true},
      {"EXPLAIN (FORMAT -1.5e+3) SELECT 1", true},
      {"EXPLAIN (FORMAT json", false},
      {"EXPLAIN (FORMAT 'json) SELECT 1", false},
      {"EXPLAIN (FORMAT E'json\\') SELECT 1", false},
      {"EXPLAIN (FORMAT $t$json) SELECT 1", false},
      {"EXPLAIN (FORMAT /* json) SELECT 1", false},
      {"EXPLAIN (FORMAT -- json) SELECT 1", false},
      {"EXPLAIN (FORMAT $ json) SELECT 1", false},
      {"EXPLAIN (FORMAT = json) SELECT 1", false},
      {"EXPLAIN (FORMAT; json) SELECT 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Texts the engine cannot prepare still exercise the lexer: they are
    // decided as EXPLAIN statements.
    const std::int32_t type = engine.statement_type(c.sql).value_or(kExplainStatementType);
    // The plain answer and the one that carries an error are checked side by side, so they cannot
    // drift apart.
    EXPECT_EQ(statement_admitted(type, c.sql), c.admitted);
    auto admission = admit_statement(type, c.sql);
    EXPECT_EQ(admission.has_value(), c.admitted);
    if (!admission) {
      EXPECT_EQ(admission.error().message(), kRefusal);
      EXPECT_TRUE(admission.error().contract());
      EXPECT_EQ(admission.error().to_runtime_error().kind(), runtime::ErrorKind::ContractViolation);
    }
  }
  EXPECT_EQ(engine.statement_type("SELECT 1"), kSelectStatementType);
  EXPECT_EQ(engine.statement_type("EXPLAIN SELECT 1"), kExplainStatementType);
  // The engine reports the same type with and without ANALYZE, which is why the text has to be
  // read at all.
  EXPECT_EQ(engine.statement_type("EXPLAIN ANALYZE SELECT 1"), kExplainStatementType);
}

TEST(AdmissionTest, ReadsTheTextOnlyForExplain) {
  // The engine's word is final for SELECT; for EXPLAIN a text that does not
  // start with EXPLAIN has nothing to analyse.
  EXPECT_TRUE(statement_admitted(kSelectStatementType, "EXPLAIN ANALYZE SELECT 1"));
  EXPECT_TRUE(statement_admitted(kExplainStatementType, "SELECT 1"));
  // A SELECT text does not help a statement whose type is neither SELECT nor EXPLAIN.
  EXPECT_FALSE(statement_admitted(kSelectStatementType + 1, "SELECT 1"));
  EXPECT_FALSE(statement_admitted(0, ""));
}

TEST(AdmissionLexerTest, SkipsGapsAndLiterals) {
  using namespace admission_lexer;
  EXPECT_EQ(skip_gap(" \t\r\n\v\f x"), "x");
  EXPECT_EQ(skip_gap("-- a\n-- b\nx"), "x");
  EXPECT_EQ(skip_gap("/* a /* b */ x */"), "x */");
  EXPECT_EQ(skip_gap("/* open"), "");
  EXPECT_EQ(skip_gap("-- open"), "");
  EXPECT_EQ(skip_gap("\xe2\x80\xa8\xe2\x80\x83x"), "x");  // line separator, em space
  // Shares its first two bytes with the em space above, so the whole sequence has to be judged.
  EXPECT_EQ(skip_gap("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not white
  EXPECT_EQ(take_word("ab_9$c d"), (std::pair<std::string_view, std::string_view>{"ab_9", "$c d"}));
  // A token runs on through `$` and non-ASCII bytes, where `take_word` stops at the `$`.
  EXPECT_EQ(take_token("ab_9$c\xc3\xa9 d"),
            (std::pair<std::string_view, std::string_view>{"ab_9$c\xc3\xa9", " d"}));
  EXPECT_EQ(skip_quoted("'a''b' rest", false), " rest");
  // The flag turns on backslash escapes. Without it the quote after the backslash closes the
  // literal; with it, as on the next line, the literal runs on to the following quote and only x
  // is left.
  EXPECT_EQ(skip_quoted("'a\\' rest", false), " rest");
  EXPECT_EQ(skip_quoted("'a\\' rest'x", true), "x");
  // The text ends right after the backslash, so there is no escaped character to step over. An
  // unclosed literal gives nullopt, which differs from a closed one with nothing after it.
  EXPECT_EQ(skip_quoted("'a\\", true), std::nullopt);
  EXPECT_EQ(skip_quoted("\"a", false), std::nullopt);
}

}  // namespace
}  // namespace tessoradb::analytics
