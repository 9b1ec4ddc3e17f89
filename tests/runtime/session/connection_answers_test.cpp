/*
 * Checks what can be answered about a connection from remembered facts: whether a statement text
 * is read-only, and whether a transaction is open. Publishing sets the transaction state and
 * whether SQLite is attached, forgetting makes both unknown, and verdicts are given out only while
 * the connection is known to be attached.
 */
#include "runtime/session/connection_answers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessoradb::runtime {
namespace connection_answers_test {

TEST(ConnectionAnswers, RemembersRecentVerdictsOfTextualStatementsOnly) {
  ConnectionAnswers answers;
  // The first argument is the transaction state, the second whether SQLite is attached.
  answers.publish(false, true);
  EXPECT_EQ(answers.readonly_verdict("SELECT 1"), std::nullopt);
  answers.remember_readonly_verdict("SELECT 1", true);
  answers.remember_readonly_verdict("INSERT INTO t VALUES (1)", false);
  answers.remember_readonly_verdict("PRAGMA user_version", true);
  // At 5008 characters the text is too long to be remembered, although it is an ordinary SELECT.
  answers.remember_readonly_verdict(std::string(5000, ' ') + "SELECT 2", true);
  EXPECT_EQ(answers.readonly_verdict("SELECT 1"), true);
  EXPECT_EQ(answers.readonly_verdict("INSERT INTO t VALUES (1)"), false);
  EXPECT_EQ(answers.readonly_verdict("PRAGMA user_version"), std::nullopt);
  EXPECT_EQ(answers.readonly_verdict(std::string(5000, ' ') + "SELECT 2"), std::nullopt);
  EXPECT_EQ(answers.readonly_verdict("SELECT 1 "), std::nullopt) << "texts match exactly";
  EXPECT_EQ(answers.readonly_verdict(""), std::nullopt);

  // The oldest verdicts make room for new ones.
  for (int k = 0; k < 15; ++k) {
    answers.remember_readonly_verdict("SELECT " + std::to_string(100 + k), true);
  }
  // Two verdicts were held before the loop and fifteen were added. Of these seventeen only the
  // oldest is gone, so sixteen fit.
  EXPECT_EQ(answers.readonly_verdict("SELECT 1"), std::nullopt);
  EXPECT_EQ(answers.readonly_verdict("INSERT INTO t VALUES (1)"), false);
  EXPECT_EQ(answers.readonly_verdict("SELECT 114"), true);

  // Without SQLite attached a prepare would fail before any verdict.
  answers.forget();
  EXPECT_EQ(answers.readonly_verdict("SELECT 114"), std::nullopt);
  // The verdict returns without being remembered again: forget hides verdicts but does not erase
  // them.
  answers.publish(true, true);
  EXPECT_EQ(answers.readonly_verdict("SELECT 114"), true);
}

TEST(ConnectionAnswers, TheTransactionStateIsUnknownUntilPublished) {
  ConnectionAnswers answers;
  EXPECT_EQ(answers.in_transaction(), std::nullopt);
  answers.publish(true, true);
  EXPECT_EQ(answers.in_transaction(), true);
  // The transaction state is answered even when SQLite is not attached, unlike the verdicts.
  answers.publish(false, false);
  EXPECT_EQ(answers.in_transaction(), false);
  answers.forget();
  EXPECT_EQ(answers.in_transaction(), std::nullopt);
}

}  // namespace connection_answers_test
}  // namespace tessoradb::runtime
