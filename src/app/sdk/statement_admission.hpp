// Which of the SDK's two entry points a statement belongs to: `query` (it
// only reads) or `execute` (it may change the database). The lexer's verdict
// on the text combines with what the runtime says of the prepared statement
// (SQLite's read-only flag, its parameters, the PRAGMA it names): EXPLAIN of
// anything is a query; ATTACH, DETACH and PRAGMAs outside the read-only lists
// are executes whatever SQLite says; otherwise SQLite decides. Transaction
// control is refused before the runtime is asked anything.
//
// Callers hold the owner's operation lock and have settled the owner. No
// function here changes the owner's state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/sdk/sql_owner.hpp"
#include "app/sdk/statement_lexer.hpp"
#include "app/sdk/tessoradb_error.hpp"

namespace tessoradb::app {

struct StatementInfo {
  // True: a query; false: an execute.
  bool query = false;
  std::uint32_t parameter_count = 0;

  bool operator==(const StatementInfo&) const = default;
};

// ATTACH, DETACH or a PRAGMA that may write: an execute, whose parameters the
// runtime was not asked for.
struct SpecialMutating {
  bool operator==(const SpecialMutating&) const = default;
};

using StatementAdmission = std::variant<SpecialMutating, StatementInfo>;

struct StatementMetadata {
  bool query = false;
  std::uint32_t parameter_count = 0;
  // The result columns of a query; none for an execute.
  std::vector<std::string> columns;

  bool operator==(const StatementMetadata&) const = default;
};

// The PRAGMA a PRAGMA statement (not an EXPLAIN of one) names, as the runtime
// observed it; none for any other statement, and none when the runtime cannot
// prepare the PRAGMA for a reason other than a busy or locked database.
Result<std::optional<PragmaObservation>> observe_pragma(SqlOwner& owner, std::string_view sql);
// The same with the statement's head already lexed.
Result<std::optional<PragmaObservation>> observe_pragma(SqlOwner& owner, std::string_view sql,
                                                        const StatementHead& head);

Result<bool> statement_is_query(SqlOwner& owner, std::string_view sql);
Result<StatementInfo> statement_info(SqlOwner& owner, std::string_view sql);
Result<StatementAdmission> statement_admission(SqlOwner& owner, std::string_view sql);
Result<StatementMetadata> statement_metadata(SqlOwner& owner, std::string_view sql);

}  // namespace tessoradb::app
