// Explicit SQL transactions on one owner of SQL (a database's session or a
// further connection), driven by SQL text: the runtime keeps no transaction
// object and captures each statement like any other. BEGIN, COMMIT and
// ROLLBACK bypass statement admission; everything run inside a transaction
// goes through it like any query or execute.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "app/sdk/sql_owner.hpp"
#include "app/sdk/tessoradb_error.hpp"

namespace tessoradb::app {

// Mode indexes as the application interface passes them: 0 deferred,
// 1 immediate, 2 exclusive.
inline constexpr std::uint32_t kTransactionModeCount = 3;

// The BEGIN text of `mode`; invalid_argument for an index past the modes.
Result<std::string_view> transaction_begin_sql(std::uint32_t mode);

// Runs the mode's BEGIN on `owner`.
Result<void> begin_transaction(SqlOwner& owner, std::uint32_t mode);
// Runs "ROLLBACK" on `owner`.
Result<void> rollback_transaction(SqlOwner& owner);
// The invalid_state refusal of a transaction SQLite has already rolled back.
TessoraDBError rolled_back_transaction();

struct Committed {
  bool operator==(const Committed&) const = default;
};
// SQLite is outside the transaction: it ended by itself or was rolled back
// after the failed commit reported here.
struct Ended {
  TessoraDBError error;
  bool operator==(const Ended&) const = default;
};
// The commit failed and so did the rollback after it (its message appended):
// the SQLite transaction may still be open until an explicit rollback.
struct RollbackFailed {
  TessoraDBError error;
  bool operator==(const RollbackFailed&) const = default;
};
using CommitOutcome = std::variant<Committed, Ended, RollbackFailed>;

// Commits what `owner` holds. A failed COMMIT is never left behind as an
// open transaction unless rolling it back fails too.
CommitOutcome commit_transaction(SqlOwner& owner);

// A transaction begun on an owner, which must outlive it. Once found rolled
// back it stays rolled back without asking SQLite again.
class Transaction {
 public:
  explicit Transaction(SqlOwner& owner) noexcept : owner_(&owner) {}

  // Success while SQLite is inside the transaction; the rolled-back refusal
  // once it is not. A failure to ask changes nothing.
  Result<void> require_live();
  bool rolled_back() const noexcept { return rolled_back_; }
  SqlOwner& owner() const noexcept { return *owner_; }

 private:
  SqlOwner* owner_;
  bool rolled_back_ = false;
};

}  // namespace tessoradb::app
