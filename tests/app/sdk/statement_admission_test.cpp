#include "app/sdk/statement_admission.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessoradb::app {
namespace {

using integrator::Error;
using integrator::StatementPragma;

// An owner whose statement answers are scripted; it records which calls were
// made, in order.
class ScriptedOwner final : public SqlOwner {
 public:
  integrator::Result<bool> readonly = true;
  integrator::Result<std::uint32_t> parameters = 0u;
  integrator::Result<std::optional<StatementPragma>> pragma = std::nullopt;
  std::vector<std::string> columns = {"a", "b"};
  std::vector<std::string> calls;

  integrator::Result<void> initialize_busy_timeout_raw(std::uint64_t) override {
    calls.emplace_back("busy_timeout");
    return {};
  }
  integrator::Result<bool> in_transaction_raw() override {
    calls.emplace_back("in_transaction");
    return false;
  }
  integrator::Result<integrator::SqliteRows> execute_raw(std::string_view,
                                                         const integrator::Bindings&) override {
    calls.emplace_back("execute");
    return integrator::SqliteRows{};
  }
  integrator::Result<integrator::MutationResult> execute_mutation_raw(
      std::string_view, const integrator::Bindings&) override {
    calls.emplace_back("execute_mutation");
    return integrator::MutationResult{};
  }
  integrator::Result<bool> statement_readonly_raw(std::string_view) override {
    calls.emplace_back("readonly");
    return readonly;
  }
  integrator::Result<integrator::StatementInfo> statement_info_raw(std::string_view) override {
    calls.emplace_back("info");
    // This asks whether the scripted Result holds a value, not whether the statement is read-only:
    // a scripted false passes on to the next line. When both answers are failures, the read-only
    // one is returned.
    if (!readonly) return std::unexpected(readonly.error());
    if (!parameters) return std::unexpected(parameters.error());
    return integrator::StatementInfo{*readonly, *parameters};
  }
  integrator::Result<std::optional<StatementPragma>> statement_pragma_raw(
      std::string_view) override {
    calls.emplace_back("pragma");
    return pragma;
  }
  integrator::Result<integrator::StatementMetadata> statement_metadata_raw(
      std::string_view) override {
    calls.emplace_back("metadata");
    if (!readonly) return std::unexpected(readonly.error());
    integrator::StatementMetadata metadata;
    metadata.readonly = *readonly;
    // A failed parameter answer turns into 0 here, whereas statement_info_raw returns it as an
    // error. To script a failing metadata call, set readonly instead.
    metadata.parameter_count = parameters.value_or(0);
    metadata.result_columns.columns = columns;
    return metadata;
  }
};

using Calls = std::vector<std::string>;

// Builds a failure with code 20 and the same SQLite result in both remaining fields. The primary
// value steers the translation: 1 comes out as sqlite_error, while 5 and 6 come out as
// database_busy.
std::unexpected<Error> sqlite_failure(std::int32_t primary,
                                      std::string message = "SQLite says no") {
  return std::unexpected(Error{std::move(message), 20, primary, primary});
}

TEST(StatementAdmission, QueryOrExecuteTable) {
  const struct {
    std::string_view sql;
    std::optional<StatementPragma> pragma;
    bool readonly;
    bool query;
    Calls calls;
  } rows[] = {
      {"SELECT 1", std::nullopt, true, true, {"readonly"}},
      {"DELETE FROM t", std::nullopt, false, false, {"readonly"}},
      {"EXPLAIN DELETE FROM t", std::nullopt, false, true, {"readonly"}},
      {"explain query plan SELECT 1", std::nullopt, true, true, {"readonly"}},
      {"EXPLAIN ATTACH 'x.db' AS x", std::nullopt, true, true, {"readonly"}},
      // SQLite calls these read-only; they are executes all the same, and
      // SQLite is not asked.
      {"ATTACH 'x.db' AS x", std::nullopt, true, false, {}},
      {"DETACH x", std::nullopt, true, false, {}},
      {"PRAGMA wal_checkpoint", StatementPragma{"wal_checkpoint", false}, true, false, {"pragma"}},
      {"PRAGMA user_version = 3", StatementPragma{"user_version", true}, true, false, {"pragma"}},
      {"PRAGMA foreign_keys = ON", StatementPragma{"foreign_keys", true}, true, false, {"pragma"}},
      // Read-only pragmas leave the verdict to SQLite.
      {"PRAGMA user_version",
       StatementPragma{"user_version", false},
       true,
       true,
       {"pragma", "readonly"}},
      {"PRAGMA Table_Info(t)",
       StatementPragma{"Table_Info", true},
       true,
       true,
       {"pragma", "readonly"}},
      {"PRAGMA table_info(t)",
       StatementPragma{"table_info", true},
       false,
       false,
       {"pragma", "readonly"}},
      // A PRAGMA statement the runtime names no PRAGMA for is unidentified.
      {"PRAGMA x", std::nullopt, true, false, {"pragma"}},
      {"EXPLAIN PRAGMA wal_checkpoint", std::nullopt, true, true, {"readonly"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sql);
    // A new owner for each row keeps the recorded calls of one statement out of the next
    // comparison.
    ScriptedOwner owner;
    owner.pragma = row.pragma;
    owner.readonly = row.readonly;
    EXPECT_EQ(statement_is_query(owner, row.sql), row.query);
    EXPECT_EQ(owner.calls, row.calls);
  }
}

TEST(StatementAdmission, TransactionControlIsRefusedBeforeTheRuntimeIsAsked) {
  // The samples cover a leading space and semicolon as well as lower and mixed case, so the
  // refusal cannot rest on an exact match at the start of the text.
  for (const std::string_view sql : {"BEGIN", " ;begin", "Rollback", "SAVEPOINT s"}) {
    SCOPED_TRACE(sql);
    ScriptedOwner owner;
    EXPECT_EQ(statement_is_query(owner, sql).error().code, "transaction_control_sql");
    EXPECT_EQ(statement_info(owner, sql).error().code, "transaction_control_sql");
    EXPECT_EQ(statement_admission(owner, sql).error().code, "transaction_control_sql");
    EXPECT_EQ(statement_metadata(owner, sql).error().code, "transaction_control_sql");
    // One check after the four functions is enough, since a call made by any of them would still
    // be in the record.
    EXPECT_TRUE(owner.calls.empty());
  }
  ScriptedOwner owner;
  // A quoted word is no keyword, so the text passes the refusal and the owner's default read-only
  // answer makes it a query. SQLite never sees it here, so it need not be valid SQL.
  EXPECT_EQ(statement_is_query(owner, "\"begin\""), true);
}

TEST(StatementAdmission, UnpreparablePragmaIsMutatingButABusyOneFails) {
  const struct {
    std::string_view name;
    std::unexpected<Error> failure;
    // Empty means the failure is absorbed into a mutating verdict; otherwise this is the
    // translated code that the three functions must return.
    std::optional<std::string_view> code;
  } rows[] = {
      {"SQLite error", sqlite_failure(1), std::nullopt},
      {"SQLite constraint", sqlite_failure(19), std::nullopt},
      {"busy", sqlite_failure(5), "database_busy"},
      {"locked", sqlite_failure(6), "database_busy"},
      {"storage", std::unexpected(Error{"gone", 4, 0, 0}), "temporarily_unavailable"},
      {"contract", std::unexpected(Error{"closed", 18, 0, 0}), "invalid_state"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedOwner owner;
    owner.pragma = row.failure;
    const auto query = statement_is_query(owner, "PRAGMA user_version");
    const auto info = statement_info(owner, "PRAGMA user_version");
    const auto admission = statement_admission(owner, "PRAGMA user_version");
    if (row.code) {
      ASSERT_FALSE(query);
      EXPECT_EQ(query.error().code, *row.code);
      EXPECT_EQ(query.error().message, row.failure.error().message);
      EXPECT_EQ(info.error().code, *row.code);
      EXPECT_EQ(admission.error().code, *row.code);
    } else {
      EXPECT_EQ(query, false);
      // The zero is the owner's default parameter count: the failed observation changes the
      // verdict but not the count.
      EXPECT_EQ(info, (StatementInfo{false, 0}));
      EXPECT_EQ(admission, StatementAdmission(SpecialMutating{}));
    }
  }
}

TEST(StatementAdmission, RuntimeFailuresAreTranslatedWithTheirMessage) {
  ScriptedOwner owner;
  // The read-only answer also feeds statement_info_raw and statement_metadata_raw, so this one
  // setting makes the four functions below fail, whichever owner call they use.
  owner.readonly = sqlite_failure(1, "near \"SELEC\": syntax error");
  const auto query = statement_is_query(owner, "SELEC 1");
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().code, "sqlite_error");
  EXPECT_EQ(query.error().message, "near \"SELEC\": syntax error");
  EXPECT_EQ(statement_info(owner, "SELEC 1").error().code, "sqlite_error");
  EXPECT_EQ(statement_admission(owner, "SELEC 1").error().code, "sqlite_error");
  EXPECT_EQ(statement_metadata(owner, "SELEC 1").error().code, "sqlite_error");
}

TEST(StatementAdmission, InfoCarriesTheRuntimesParameterCount) {
  ScriptedOwner owner;
  owner.readonly = false;
  owner.parameters = 3u;
  EXPECT_EQ(statement_info(owner, "INSERT INTO t VALUES (?, ?, ?)"), (StatementInfo{false, 3}));
  EXPECT_EQ(owner.calls, Calls{"info"});

  owner.calls.clear();
  owner.pragma = StatementPragma{"table_info", true};
  owner.readonly = true;
  owner.parameters = 1u;
  EXPECT_EQ(statement_info(owner, "PRAGMA table_info(?)"), (StatementInfo{true, 1}));
  EXPECT_EQ(owner.calls, (Calls{"info", "pragma"}));

  owner.calls.clear();
  owner.pragma = StatementPragma{"user_version", true};
  // The scripted read-only answer is still true, so the false comes from the observation:
  // user_version with an argument is a write. The count of 1 is left from the step above and shows
  // that it is passed through rather than counted in the text.
  EXPECT_EQ(statement_info(owner, "PRAGMA user_version = 1"), (StatementInfo{false, 1}));
}

TEST(StatementAdmission, AdmissionAsksForInfoOnlyForRegularStatements) {
  ScriptedOwner owner;
  EXPECT_EQ(statement_admission(owner, "ATTACH 'x.db' AS x"),
            StatementAdmission(SpecialMutating{}));
  EXPECT_TRUE(owner.calls.empty());

  owner.pragma = StatementPragma{"journal_mode", true};
  EXPECT_EQ(statement_admission(owner, "PRAGMA journal_mode = WAL"),
            StatementAdmission(SpecialMutating{}));
  EXPECT_EQ(owner.calls, Calls{"pragma"});

  owner.calls.clear();
  owner.pragma = StatementPragma{"journal_mode", false};
  owner.parameters = 0u;
  EXPECT_EQ(statement_admission(owner, "PRAGMA journal_mode"),
            StatementAdmission(StatementInfo{true, 0}));
  // The regular path repeats the info steps from the start.
  EXPECT_EQ(owner.calls, (Calls{"pragma", "info", "pragma"}));

  owner.calls.clear();
  owner.readonly = false;
  owner.parameters = 2u;
  EXPECT_EQ(statement_admission(owner, "UPDATE t SET a = ? WHERE b = ?"),
            StatementAdmission(StatementInfo{false, 2}));
  EXPECT_EQ(owner.calls, Calls{"info"});
}

// Every row gets the same two scripted columns and one parameter, so an empty column list shows
// that they were dropped because of the verdict. The verdict may differ from the read-only answer
// both ways: EXPLAIN INSERT is scripted false yet keeps its columns, ATTACH is scripted true yet
// loses them. The parameter count survives in either case.
TEST(StatementAdmission, MetadataKeepsColumnsOnlyForQueries) {
  const struct {
    std::string_view sql;
    std::optional<StatementPragma> pragma;
    bool readonly;
    StatementMetadata expected;
  } rows[] = {
      {"INSERT INTO t VALUES (?)", std::nullopt, false, {false, 1, {}}},
      {"SELECT a, b FROM t WHERE c = ?", std::nullopt, true, {true, 1, {"a", "b"}}},
      {"EXPLAIN INSERT INTO t VALUES (?)", std::nullopt, false, {true, 1, {"a", "b"}}},
      {"ATTACH ? AS x", std::nullopt, true, {false, 1, {}}},
      {"PRAGMA wal_checkpoint(?)", StatementPragma{"wal_checkpoint", true}, true, {false, 1, {}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sql);
    ScriptedOwner owner;
    owner.pragma = row.pragma;
    owner.readonly = row.readonly;
    owner.parameters = 1u;
    EXPECT_EQ(statement_metadata(owner, row.sql), row.expected);
  }

  // A failed observation drops the metadata already fetched.
  ScriptedOwner owner;
  owner.pragma = sqlite_failure(5, "database is locked");
  const auto failed = statement_metadata(owner, "PRAGMA user_version");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "database_busy");
  EXPECT_EQ(owner.calls, (Calls{"metadata", "pragma"}));
}

}  // namespace
}  // namespace tessoradb::app
