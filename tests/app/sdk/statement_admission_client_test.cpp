/*
 * Checks how SQL statements are sorted into queries and executes when a real SQLite-backed session
 * supplies the answers. The fixture opens a session in a scratch directory, creates table t and
 * wraps the session in an owner, which the tests hand to the classification functions. Table t has
 * to exist first, because SQLite must be able to prepare the statements that name it. One test
 * puts the same kind of question through a connection taken from the session, and the last looks
 * at the errors that come back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "app/integrator/connection.hpp"
#include "app/integrator/session.hpp"
#include "app/sdk/runtime_options.hpp"
#include "app/sdk/statement_admission.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::app {
namespace {

// The verdicts on a real session of the runtime, whose SQLite answers the
// read-only, parameter and PRAGMA questions.
class StatementAdmissionThroughClient : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = integrator::Session::open(scratch_ / "db", "client-a",
                                            runtime_options(OpenOptions{}, false));
    // A fatal failure here ends SetUp and keeps the test body from running, so neither the
    // dereference below nor a test sees a session that did not open.
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    session_ = std::move(*opened);
    ASSERT_TRUE(session_->execute_mutation("CREATE TABLE t(a, b)", integrator::Bindings{}));
    owner_ = std::make_unique<ClientSqlOwner<integrator::Session>>(*session_);
  }

  // Members are destroyed in reverse order, so the owner goes before the session it was built on,
  // and the session before the directory that holds its database.
  test::ScratchDirectory scratch_;
  std::unique_ptr<integrator::Session> session_;
  std::unique_ptr<ClientSqlOwner<integrator::Session>> owner_;
};

TEST_F(StatementAdmissionThroughClient, QueryOrExecuteTable) {
  const struct {
    std::string_view sql;
    bool query;
  } rows[] = {
      {"SELECT a FROM t", true},
      {"INSERT INTO t VALUES (1, 2)", false},
      {"EXPLAIN DELETE FROM t", true},
      {"explain query plan SELECT * FROM t", true},
      {"PRAGMA user_version", true},
      {"PRAGMA user_version = 3", false},
      {"PRAGMA wal_checkpoint", false},
      {"PRAGMA table_info(t)", true},
      {"PRAGMA Table_Info(t)", true},
      {"PRAGMA main.table_info(t)", true},
      {"PRAGMA foreign_keys = ON", false},
      {"ATTACH ':memory:' AS x", false},
      {"DETACH x", false},
      // No PRAGMA SQLite knows: unidentified, so an execute.
      {"PRAGMA no_such_pragma", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sql);
    const auto query = statement_is_query(*owner_, row.sql);
    ASSERT_TRUE(query.has_value()) << query.error().message;
    EXPECT_EQ(*query, row.query);
    // Admission agrees without asking the runtime about library-owned
    // PRAGMAs, which it refuses to describe.
    const auto admission = statement_admission(*owner_, row.sql);
    ASSERT_TRUE(admission.has_value()) << admission.error().message;
    // The pointer is null when admission chose SpecialMutating, which counts as not being a query.
    // ATTACH therefore gives false through the null test, while INSERT gives false through
    // info->query.
    const auto* info = std::get_if<StatementInfo>(&*admission);
    EXPECT_EQ(info != nullptr && info->query, row.query);
  }
}

TEST_F(StatementAdmissionThroughClient, AdmissionAndMetadataCarryTheParameters) {
  // SpecialMutating has no parameter count, so the placeholder in this ATTACH leaves no trace in
  // the verdict; the UPDATE below reports its two.
  EXPECT_EQ(statement_admission(*owner_, "ATTACH ? AS x"), StatementAdmission(SpecialMutating{}));
  EXPECT_EQ(statement_admission(*owner_, "UPDATE t SET a = ? WHERE b = ?"),
            StatementAdmission(StatementInfo{false, 2}));
  EXPECT_EQ(statement_metadata(*owner_, "INSERT INTO t VALUES (?, 1)"),
            (StatementMetadata{false, 1, {}}));
  // Columns are reported under their result names, so b appears as its alias c.
  EXPECT_EQ(statement_metadata(*owner_, "SELECT a, b AS c FROM t WHERE a = ?"),
            (StatementMetadata{true, 1, {"a", "c"}}));
}

TEST_F(StatementAdmissionThroughClient, AConnectionAnswersAsItsSessionDoes) {
  auto connection = session_->connect();
  ASSERT_TRUE(connection.has_value()) << connection.error().message;
  ClientSqlOwner<integrator::Connection> owner(**connection);
  EXPECT_EQ(statement_info(owner, "SELECT a FROM t WHERE b = ?"), (StatementInfo{true, 1}));
  EXPECT_EQ(statement_is_query(owner, "DELETE FROM t"), false);
  EXPECT_EQ(statement_is_query(owner, "PRAGMA user_version = 1"), false);
}

TEST_F(StatementAdmissionThroughClient, SqliteErrorsArriveTranslated) {
  const auto misspelt = statement_is_query(*owner_, "SELEC 1");
  ASSERT_FALSE(misspelt);
  EXPECT_EQ(misspelt.error().code, "sqlite_error");
  EXPECT_EQ(misspelt.error().error_class, 0);
  EXPECT_NE(misspelt.error().message.find("syntax error"), std::string::npos)
      << misspelt.error().message;
  // The text is refused as transaction control, so the code differs from the sqlite_error that a
  // statement rejected by SQLite gets.
  EXPECT_EQ(statement_is_query(*owner_, "COMMIT").error().code, "transaction_control_sql");
}

}  // namespace
}  // namespace tessoradb::app
