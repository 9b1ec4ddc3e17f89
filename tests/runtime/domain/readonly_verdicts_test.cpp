/*
 * Checks a small cache that remembers, by exact statement text, whether a statement is read-only.
 * A text is stored only if its leading keyword settles the answer, and a lookup without an entry
 * returns no value, so the caller has to ask again. When the cache is full, a new text replaces
 * the oldest.
 */
#include "runtime/domain/readonly_verdicts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tessoradb::runtime {
namespace readonly_verdicts_test {

// Only kinds whose verdict the text decides are kept: a PRAGMA's or a DDL
// statement's could change with the schema or the connection.
TEST(ReadonlyVerdicts, KeepsOnlyTextsWhoseKindDecidesTheVerdict) {
  // The keyword counts in any letter case and after spaces or closed comments, but it must be a
  // whole word: INSERTS, select_1 and SELECT1 are refused.
  const struct {
    std::string_view sql;
    bool kept;
  } rows[] = {
      {"INSERT INTO t VALUES (?1)", true},
      {"  /* note */ insert into t values (1)", true},
      {"-- a comment\n\tInsert INTO t VALUES (1)", true},
      {"SELECT * FROM t", true},
      {"  select x FROM t", true},
      {"WITH a AS (SELECT 1) SELECT * FROM a", true},
      {"VALUES (1)", true},
      {"UPDATE t SET a = 1", true},
      {"DELETE FROM t", true},
      {"REPLACE INTO t VALUES (1)", true},
      {"PRAGMA user_version", false},
      {"EXPLAIN INSERT INTO t VALUES (1)", false},
      {"CREATE TABLE u (a)", false},
      {"ATTACH 'x' AS y", false},
      {"BEGIN", false},
      {"INSERTS", false},
      {"select_1", false},
      {"SELECT1", false},
      {"", false},
      {"/* never closed SELECT 1", false},
      {"-- only a comment", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sql);
    EXPECT_EQ(readonly_verdict_follows_from_text(row.sql), row.kept);
    ReadonlyVerdicts<8> verdicts;
    verdicts.remember(row.sql, false);
    // The cache has to apply the same rule itself: remember is called for each text, and those
    // that do not qualify must leave nothing behind.
    EXPECT_EQ(verdicts.find(row.sql).has_value(), row.kept);
  }
}

TEST(ReadonlyVerdicts, AnswersTheVerdictOfExactlyTheSameText) {
  ReadonlyVerdicts<8> verdicts;
  verdicts.remember("SELECT 1", true);
  verdicts.remember("INSERT INTO t VALUES (1)", false);
  EXPECT_EQ(verdicts.find("SELECT 1"), std::optional<bool>(true));
  EXPECT_EQ(verdicts.find("INSERT INTO t VALUES (1)"), std::optional<bool>(false));
  // Another letter case or a trailing space makes a different text, even where SQL would treat
  // both alike.
  EXPECT_FALSE(verdicts.find("SELECT 2"));
  EXPECT_FALSE(verdicts.find("select 1"));
  EXPECT_FALSE(verdicts.find("SELECT 1 "));
  // A text too long to keep is asked every time.
  const std::string longest = "SELECT '" + std::string(5000, 'x') + "'";
  verdicts.remember(longest, true);
  EXPECT_FALSE(verdicts.find(longest));
}

TEST(ReadonlyVerdicts, ForgetsTheOldestOnceFull) {
  ReadonlyVerdicts<8> verdicts;
  // Nine texts go into eight places, so SELECT 0 is pushed out and 1 to 8 remain, with true for
  // the even numbers.
  for (int n = 0; n < 9; ++n) {
    verdicts.remember("SELECT " + std::to_string(n), n % 2 == 0);
  }
  EXPECT_FALSE(verdicts.find("SELECT 0"));
  for (int n = 1; n < 9; ++n) {
    EXPECT_EQ(verdicts.find("SELECT " + std::to_string(n)), std::optional<bool>(n % 2 == 0)) << n;
  }
  // Remembering a kept text again does not push another out.
  verdicts.remember("SELECT 1", false);
  EXPECT_TRUE(verdicts.find("SELECT 2"));
  EXPECT_EQ(verdicts.find("SELECT 1"), std::optional<bool>(false));
}

}  // namespace readonly_verdicts_test
}  // namespace tessoradb::runtime
