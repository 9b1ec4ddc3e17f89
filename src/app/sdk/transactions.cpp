/*
 * Drives a transaction on an SQL owner with plain BEGIN, COMMIT and ROLLBACK text, translating the
 * owner's errors into SDK errors. Begin and rollback hand a failure straight back, while commit
 * asks whether SQLite is still inside the transaction, before COMMIT and again after a failed one,
 * to choose its outcome. The liveness check asks the same question and remembers a negative
 * answer.
 */
#include "app/sdk/transactions.hpp"

#include <array>
#include <string>

#include "app/sdk/error_translation.hpp"
#include "app/sdk/sdk_errors.hpp"
#include "runtime/domain/message_format.hpp"

namespace tessoradb::app {
namespace {

// Indexed by mode number, so the order must match the modes: 1 gives BEGIN IMMEDIATE.
constexpr std::array<std::string_view, kTransactionModeCount> kBeginSql = {
    "BEGIN DEFERRED", "BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"};
constexpr std::string_view kCommitSql = "COMMIT";
constexpr std::string_view kRollbackSql = "ROLLBACK";
constexpr std::string_view kRollbackStep = "transaction rollback";

Result<void> run_control(SqlOwner& owner, std::string_view sql) {
  auto ran = owner.execute_raw(sql, integrator::Bindings());
  if (!ran) return std::unexpected(translate(std::move(ran.error())));
  return {};
}

}  // namespace

Result<std::string_view> transaction_begin_sql(std::uint32_t mode) {
  // Keeps the index inside the table: 2 is the last mode accepted, 3 the first refused.
  if (mode >= kTransactionModeCount) {
    return std::unexpected(errors::invalid_argument(
        runtime::format_message(
            "transaction mode {} is not 0 (deferred), 1 (immediate) or 2 (exclusive)",
            std::to_string(mode)),
        "Pass a transaction mode from 0 to 2."));
  }
  return kBeginSql[mode];
}

Result<void> begin_transaction(SqlOwner& owner, std::uint32_t mode) {
  auto sql = transaction_begin_sql(mode);
  if (!sql) return std::unexpected(std::move(sql.error()));
  return run_control(owner, *sql);
}

Result<void> rollback_transaction(SqlOwner& owner) {
  return run_control(owner, kRollbackSql);
}

TessoraDBError rolled_back_transaction() {
  return errors::transaction_rolled_back();
}

CommitOutcome commit_transaction(SqlOwner& owner) {
  // Failing to ask is no reason not to try the commit.
  if (auto inside = owner.in_transaction_raw(); inside && !*inside) {
    return Ended{rolled_back_transaction()};
  }
  auto committed = owner.execute_raw(kCommitSql, integrator::Bindings());
  if (committed) return Committed{};
  TessoraDBError error = translate(std::move(committed.error()));
  // A failed COMMIT may already have ended the transaction; a ROLLBACK would then fail too and
  // wrongly yield RollbackFailed. If the question itself fails, the rollback is still tried.
  if (auto inside = owner.in_transaction_raw(); inside && !*inside) return Ended{std::move(error)};
  auto rolled_back = owner.execute_raw(kRollbackSql, integrator::Bindings());
  if (rolled_back) return Ended{std::move(error)};
  attach_cleanup_failure(error, kRollbackStep, translate(std::move(rolled_back.error())));
  return RollbackFailed{std::move(error)};
}

Result<void> Transaction::require_live() {
  if (rolled_back_) return std::unexpected(rolled_back_transaction());
  auto inside = owner_->in_transaction_raw();
  if (!inside) return std::unexpected(translate(std::move(inside.error())));
  if (*inside) return {};
  // Latched so that a later BEGIN on the same owner cannot make this ended transaction look live
  // again.
  rolled_back_ = true;
  return std::unexpected(rolled_back_transaction());
}

}  // namespace tessoradb::app
