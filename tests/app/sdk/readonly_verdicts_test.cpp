#include "app/sdk/readonly_verdicts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tessoradb::app {
namespace {

TEST(ReadonlyVerdicts, KeepsOnlyTextsWhoseKindDecidesTheVerdict) {
  const struct {
    std::string_view sql;
    bool kept;
  } rows[] = {
      {"INSERT INTO t VALUES (?1)", true},
      {"  /* note */ insert into t values (1)", true},
      {"SELECT * FROM t", true},
      {"WITH a AS (SELECT 1) SELECT * FROM a", true},
      {"VALUES (1)", true},
      {"UPDATE t SET a = 1", true},
      {"DELETE FROM t", true},
      {"REPLACE INTO t VALUES (1)", true},
      // Their verdict depends on more than the keyword, or they are not kept.
      {"PRAGMA user_version", false},
      {"EXPLAIN INSERT INTO t VALUES (1)", false},
      {"CREATE TABLE u (a)", false},
      {"INSERTS", false},
      {"", false},
  };
  for (const auto& row : rows) {
    ReadonlyVerdicts verdicts;
    verdicts.remember(row.sql, false);
    EXPECT_EQ(verdicts.find(row.sql).has_value(), row.kept) << row.sql;
  }
}

TEST(ReadonlyVerdicts, AnswersTheVerdictOfExactlyTheSameText) {
  ReadonlyVerdicts verdicts;
  verdicts.remember("SELECT 1", true);
  verdicts.remember("INSERT INTO t VALUES (1)", false);
  EXPECT_EQ(verdicts.find("SELECT 1"), std::optional<bool>(true));
  EXPECT_EQ(verdicts.find("INSERT INTO t VALUES (1)"), std::optional<bool>(false));
  EXPECT_FALSE(verdicts.find("SELECT 2"));
  EXPECT_FALSE(verdicts.find("select 1"));
  EXPECT_FALSE(verdicts.find("SELECT 1 "));
  // A text too long to keep is asked every time.
  const std::string longest = "SELECT '" + std::string(5000, 'x') + "'";
  verdicts.remember(longest, true);
  EXPECT_FALSE(verdicts.find(longest));
}

TEST(ReadonlyVerdicts, ForgetsTheOldestOnceFull) {
  ReadonlyVerdicts verdicts;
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

}  // namespace
}  // namespace tessoradb::app
