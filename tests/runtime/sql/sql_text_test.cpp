/*
 * Table-driven checks of the functions that classify SQL text by scanning its bytes: which
 * transaction command it opens with, which keywords lead it, whether it holds nothing but trivia
 * and whether it reads as a query. The tables pin the awkward inputs, such as comments, a UTF-8
 * byte order mark, vertical tabs and words that merely begin with a keyword. The tests share no
 * state.
 */
#include "runtime/sql/sql_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessoradb::runtime {
namespace {

// SAVEPOINT is grouped with BEGIN, and END with COMMIT, while RELEASE and ROLLBACK TO give None. A
// None result therefore does not mean that the text is free of transaction statements.
TEST(TransactionCommand, FollowsTheLeadingKeywords) {
  struct Case {
    std::string sql;
    TransactionCommand expected;
  };
  // TO has to be a whole word to turn a rollback into None: "ROLLBACK TOO" is still a Rollback. In
  // "BEGIN; COMMIT" the first statement alone decides the result.
  const std::vector<Case> cases = {
      {"/* c */ -- line\n begin immediate", TransactionCommand::Begin},
      {"BEGIN", TransactionCommand::Begin},
      {"SAVEPOINT sp1", TransactionCommand::Begin},
      {"COMMIT TRANSACTION", TransactionCommand::Commit},
      {"end", TransactionCommand::Commit},
      {"RELEASE sp1", TransactionCommand::None},
      {"ROLLBACK", TransactionCommand::Rollback},
      {"ROLLBACK TRANSACTION", TransactionCommand::Rollback},
      {"rollback transaction sp1", TransactionCommand::Rollback},
      {"ROLLBACK TO sp1", TransactionCommand::None},
      {"ROLLBACK TRANSACTION TO sp1", TransactionCommand::None},
      {"ROLLBACK /* x */ TO sp1", TransactionCommand::None},
      {"rollback to sp1", TransactionCommand::None},
      {"Rollback Transaction To sp1", TransactionCommand::None},
      {"ROLLBACK TOO", TransactionCommand::Rollback},
      {"COMMITS", TransactionCommand::None},
      {"BEGI", TransactionCommand::None},
      {";;; BEGIN", TransactionCommand::Begin},
      {"\"BEGIN\"", TransactionCommand::None},
      {"\xEF\xBB\xBF"
       "COMMIT",
       TransactionCommand::Commit},
      // A vertical tab is white space only after another white-space byte.
      {"\vBEGIN", TransactionCommand::None},
      {" \vBEGIN", TransactionCommand::Begin},
      {"", TransactionCommand::None},
      {"SELECT 1", TransactionCommand::None},
      {"INSERT INTO t VALUES (1)", TransactionCommand::None},
      {"savepoint a", TransactionCommand::Begin},
      {"commit", TransactionCommand::Commit},
      {"Rollback", TransactionCommand::Rollback},
      {"rollbacks", TransactionCommand::None},
      {"[BEGIN]", TransactionCommand::None},
      {"_BEGIN", TransactionCommand::None},
      {"BEGIN; COMMIT", TransactionCommand::Begin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(transaction_command(c.sql), c.expected);
  }
}

TEST(LeadingKeywords, StopAtTheFirstByteThatIsNotAKeywordByte) {
  struct Case {
    std::string sql;
    std::size_t max;
    std::vector<std::string> expected;
  };
  // In the last case the slash after the opening slash-star does not close the comment, so the
  // scan skips to the real end and yields A and C. Non-ASCII bytes belong to a word and keep their
  // value, and a digit or a dollar sign may start one.
  const std::vector<Case> cases = {
      {"select a from t", 2, {"SELECT", "A"}},
      {"select a from t", 10, {"SELECT", "A", "FROM", "T"}},
      {"  insert into\"t\"", 5, {"INSERT", "INTO"}},
      {"begin;commit", 5, {"BEGIN"}},
      {"$x 1abc _y", 5, {"$X", "1ABC", "_Y"}},
      {"caf\xC3\xA9 x", 5, {"CAF\xC3\xA9", "X"}},
      {"BEGIN\v COMMIT", 5, {"BEGIN"}},
      {"/* unterminated BEGIN", 5, {}},
      {"-- only a comment", 5, {}},
      {"a/*/ b */c", 5, {"A", "C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(leading_keywords(c.sql, c.max), c.expected);
    // The allocation-free scan finds the same words, as written.
    std::vector<std::string_view> views(c.max);
    // The vector's size is the limit on the number of words, so it starts at max and then shrinks
    // to the count found.
    views.resize(leading_words(c.sql, views));
    // A mismatch has to end the test here, because the loop indexes expected by the size of views
    // and could run past its end.
    ASSERT_EQ(views.size(), c.expected.size());
    for (std::size_t i = 0; i < views.size(); ++i) {
      EXPECT_TRUE(is_keyword(views[i], c.expected[i])) << views[i];
    }
  }
}

TEST(LeadingKeywords, IsKeywordUpperCasesAsciiLettersOnly) {
  struct Case {
    std::string_view word;
    std::string_view upper;
    bool expected;
  };
  // Lengths must match exactly, so neither a longer nor a shorter word passes, and an empty word
  // matches just an empty keyword.
  const std::vector<Case> cases = {
      {"vacuum", "VACUUM", true},   {"VaCuUm", "VACUUM", true}, {"VACUUMS", "VACUUM", false},
      {"VACUU", "VACUUM", false},   {"", "TO", false},          {"", "", true},
      {"caf\xC3\xA9", "CAF\xC3\xA9", true}, {"caf\xC3\xA9", "CAFE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(is_keyword(c.word, c.upper), c.expected);
  }
}

TEST(OnlySqlTrivia, AgreesWithSqliteOnWhereAStatementEnds) {
  struct Case {
    std::string text;
    bool trivia;
  };
  // A bare slash-star at the end of the text is not trivia, since SQLite reads it as two
  // operators; with at least one more byte it is an unterminated comment, which is.
  const std::vector<Case> cases = {
      {"", true},
      {" ", true},
      {";", true},
      {"-- comment", true},
      {"/* unterminated", true},
      {";\n/* c */;", true},
      {"\xEF\xBB\xBF;", true},
      {" \v\t", true},
      {"/*", false},
      {" /*", false},
      {"\v", false},
      {"x", false},
      {"; SELECT 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(only_sql_trivia(c.text), c.trivia);
  }
}

// What may pass a synchronisation step as a plain read is decided by the
// first keyword alone; SQLite then says whether the statement is read-only.
TEST(ReadsAsQuery, LooksAtTheFirstKeywordOnly) {
  struct Case {
    std::string_view sql;
    bool query;
  };
  // The keyword must be complete: an underscore continues the word, so "SELECT_x" is no SELECT.
  const Case cases[] = {
      {"SELECT 1", true},
      {"  select x FROM t", true},
      {"/* note */ WITH c AS (SELECT 1) SELECT * FROM c", true},
      {"-- note\nVALUES (1)", true},
      {"SELECTED", false},
      {"SELECT_x", false},
      {"INSERT INTO t SELECT 1", false},
      {"BEGIN", false},
      {"", false},
      {"/* only a comment */", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(reads_as_query(c.sql), c.query);
  }
}

}  // namespace
}  // namespace tessoradb::runtime
