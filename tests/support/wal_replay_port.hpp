// A replay port over one WAL connection of a hand-built session and its
// branch: the least a connection owner does to replay a recipe. It arms the
// transaction id, runs the statements through captured execution with the
// commit guard on every one but the last, and rolls back what stays open;
// an initializer, when given, runs first as the connection's set-up.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/branch/branch_access.hpp"
#include "runtime/capture/wal_vfs.hpp"
#include "runtime/sql/captured_execution.hpp"
#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"
#include "runtime/sync/rebase/replay_port.hpp"

namespace tessoradb::test {

using namespace runtime;

// execute_replay only runs the recipe. Recording the outcome on the branch is a separate step,
// left to the caller through complete_replay_commit, satisfy_replay_without_commit or
// quarantine_replay.
class WalReplayPort final : public ReplayPort {
 public:
  // The connection and the VFS are held by reference and must outlive the port.
  WalReplayPort(BranchAccess access, SqliteConnection& sql, RegisteredWalVfs& vfs,
                std::optional<std::string> initializer = std::nullopt)
      : access_(std::move(access)), sql_(sql), vfs_(vfs), initializer_(std::move(initializer)) {}

  // Transaction IDs in the order tried, including repeats and attempts that failed.
  std::vector<std::string> executed;

  Result<std::optional<RebaseState>> rebase_state() override {
    return access_.read([](const LocalBranch& branch) { return branch.rebase_state(); });
  }
  Result<std::optional<ReplayItem>> next_replay() override {
    // An empty queue gives an empty optional, not an error. The explicit return type lets the
    // error, nullopt and item returns share one Result.
    return access_.read([](const LocalBranch& branch) -> Result<std::optional<ReplayItem>> {
      auto queue = branch.replay_queue();
      if (!queue) return std::unexpected(std::move(queue.error()));
      if (queue->empty()) return std::nullopt;
      return queue->front();
    });
  }
  Result<bool> has_pending_transaction(const TransactionId& transaction) override {
    return access_.read([&transaction](const LocalBranch& branch) {
      return branch.has_pending_transaction(transaction);
    });
  }
  // Failures take two routes. Set-up, ID, arming and rollback errors come back as the Result's
  // error; an error from a statement or its bindings goes into execution.failure inside a
  // successful Result.
  Result<ReplayExecution> execute_replay(const ReplayItem& item) override {
    executed.emplace_back(item.recipe.transaction_id());
    SqliteConnection& sql = sql_;
    // Getting the connection ready: a failure here is not the recipe's.
    if (initializer_) {
      // Runs on every replay, not just the first, and before the transaction ID is armed.
      auto ran = execute_captured(sql, vfs_, *initializer_, SqliteBindings());
      if (!ran) return std::unexpected(std::move(ran.error()));
    }
    auto transaction = TransactionId::parse(item.recipe.transaction_id());
    if (!transaction) return fail(ErrorKind::Integrity, "replay transaction ID is invalid");
    if (auto armed = vfs_.capture().arm_transaction_id(*transaction); !armed) {
      return std::unexpected(std::move(armed.error()));
    }

    ReplayExecution execution;
    const RecipeValues<Statement> statements = item.recipe.statements();
    for (std::size_t at = 0; at < statements.size(); ++at) {
      // With three statements the guard is on for the first two and off for the third, so only the
      // last may commit.
      sql.set_replay_guard(at + 1 < statements.size());
      auto bindings = decode_bindings(statements[at].params);
      Result<SqliteRows> ran = bindings ? execute_captured(sql, vfs_, statements[at].sql, *bindings)
                                        : Result<SqliteRows>(std::unexpected(bindings.error()));
      // Cleared before the failure check, so breaking out of the loop leaves no guard set for the
      // rollback or later use of the connection.
      sql.set_replay_guard(false);
      if (!ran) {
        execution.failure = std::move(ran.error());
        break;
      }
    }
    auto open = sql.in_transaction();
    if (!open) return std::unexpected(std::move(open.error()));
    // Either sign alone calls for a rollback: a transaction open on the connection or a capture
    // still active.
    if (*open || vfs_.capture().active()) {
      if (auto rolled_back = rollback_captured(sql, vfs_); !rolled_back) {
        return std::unexpected(std::move(rolled_back.error()));
      }
      // True only when every statement ran and something still had to be rolled back; after a
      // failed statement, execution.failure alone reports the outcome.
      execution.left_open = !execution.failure;
    }
    return execution;
  }
  Result<TransactionId> complete_replay_commit() override {
    return access_.call([](LocalBranch& branch) { return branch.complete_replay_commit(); });
  }
  Result<TransactionId> satisfy_replay_without_commit() override {
    return access_.call([](LocalBranch& branch) { return branch.satisfy_replay_without_commit(); });
  }
  Result<QuarantineRecord> quarantine_replay(std::optional<std::int32_t> code, std::string name,
                                             std::string message) override {
    return access_.call([&](LocalBranch& branch) {
      return branch.quarantine_replay(std::move(name), std::move(message), code);
    });
  }

 private:
  BranchAccess access_;
  SqliteConnection& sql_;
  RegisteredWalVfs& vfs_;
  std::optional<std::string> initializer_;
};

}  // namespace tessoradb::test
