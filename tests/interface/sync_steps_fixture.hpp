// The sessions of a stepwise-sync test: each over its own directory, all
// sharing one bucket directory through one exchange; rows are written and
// read through an extra connection of each session.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "interface/option_records.hpp"
#include "interface/session_opening.hpp"
#include "interface/sessions.hpp"
#include "interface/sync_registries.hpp"
#include "interface/sync_steps.hpp"
#include "support/scratch_directory.hpp"
#include "support/session_root.hpp"
#include "support/test_support.hpp"

namespace tessoradb::interface::sync_steps_test {

// Copies the text out by its stated length before giving up the buffer token, since the bytes
// belong to that token. The record is then initialised again, so the same variable can go into the
// next call.
inline std::string message_of(TessoraDbRuntimeErrorV1& error) {
  std::string text(reinterpret_cast<const char*>(error.message.data), error.message.length);
  tessoradb_runtime_buffer_release_v1(error.message.token, nullptr);
  tessoradb_runtime_error_init_v1(&error);
  return text;
}

// Tests go through the helpers in order: `open_session` fills the three containers, `execute` and
// `query` find the session's extra connection through `writers_`, and `prepare` gives the token
// that `publish` sends to the shared exchange. A test that releases a handle itself takes it off
// these lists.
class SyncSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(scratch_ / "bucket");
    TessoraDbRuntimeExchangeOptionsV1 options;
    tessoradb_runtime_exchange_options_init_v1(&options);
    const std::string root = (scratch_ / "bucket").string();
    // Only points into `root`, which therefore has to stay alive until the open call returns.
    TessoraDbRuntimeBytesV1 view{reinterpret_cast<const std::uint8_t*>(root.data()), root.size()};
    ASSERT_EQ(tessoradb_runtime_exchange_open_filesystem_v1(&options, &view, &exchange_, nullptr),
              0);
    tessoradb_runtime_error_init_v1(&error_);
  }
  // Closes from the inside out: connections, then their sessions, then the exchange they shared.
  // Results for the first two are dropped because a test may already have closed them; the
  // exchange must still close and release without error.
  void TearDown() override {
    for (auto connection : connections_) static_cast<void>(close_connection(connection));
    for (auto session : sessions_) {
      static_cast<void>(close_session(session));
      static_cast<void>(release_session(session));
    }
    EXPECT_EQ(tessoradb_runtime_exchange_close_v1(exchange_, nullptr), 0);
    EXPECT_EQ(tessoradb_runtime_exchange_release_v1(exchange_, nullptr), 0);
  }

  // A session with one extra connection to write through.
  std::uint64_t open_session(const std::string& name) {
    const test::SessionRoot root(scratch_.path(), name, name);
    auto plan = parse_open_options(root.record);
    EXPECT_TRUE(plan.has_value());
    auto token = open_local_session(*plan, nullptr);
    EXPECT_TRUE(token.has_value()) << token.error().debug_string();
    sessions_.push_back(*token);
    auto connection = connect_session(*token, {});
    EXPECT_TRUE(connection.has_value()) << connection.error().debug_string();
    connections_.push_back(*connection);
    writers_[*token] = *connection;
    return *token;
  }

  void execute(std::uint64_t session, const std::string& sql) {
    static_cast<void>(query(session, sql));
  }

  runtime::SqliteRows query(std::uint64_t session, const std::string& sql) {
    auto entry = connections().lookup(writers_.at(session));
    EXPECT_TRUE(entry.has_value());
    if (!entry) return {};
    // Held until the rows are returned, so the statement runs entirely under the connection's
    // lifecycle lock.
    auto guard = (*entry)->lifecycle.lock();
    auto rows = (*entry)->connection->execute(sql, runtime::SqliteBindings());
    EXPECT_TRUE(rows.has_value()) << rows.error().debug_string();
    return rows ? std::move(*rows) : runtime::SqliteRows{};
  }

  std::uint64_t prepare(std::uint64_t session, std::uint64_t count = kEveryPendingCommit) {
    // Starts at a non-zero value so that the 0 tests expect when nothing is pending must have been
    // written by the call.
    std::uint64_t prepared = 99;
    EXPECT_EQ(tessoradb_runtime_session_prepare_sync_v1(session, count, &prepared, &error_), 0)
        << message_of(error_);
    return prepared;
  }

  // Checks only that the call succeeded. A lost race also returns 0 and shows up as kind 2, so
  // callers check `kind` themselves; the outcome token, and a conflict's reason buffer, are theirs
  // to release.
  TessoraDbRuntimeSyncOutcomeV1 publish(std::uint64_t prepared) {
    TessoraDbRuntimeSyncOutcomeV1 outcome;
    tessoradb_runtime_sync_outcome_init_v1(&outcome);
    EXPECT_EQ(tessoradb_runtime_exchange_execute_v1(exchange_, prepared, &outcome,
                                                    sizeof(outcome), &error_),
              0)
        << message_of(error_);
    return outcome;
  }

  // Expects code 18 with `text`.
  void expect_misuse(std::int32_t code, const std::string& text) {
    EXPECT_EQ(code, 18);
    // Reading the message also resets `error_`, which lets several refusals be checked in a row.
    EXPECT_EQ(message_of(error_), text);
  }

  test::ScratchDirectory scratch_;
  std::uint64_t exchange_ = 0;
  std::vector<std::uint64_t> sessions_;
  std::vector<std::uint64_t> connections_;
  std::map<std::uint64_t, std::uint64_t> writers_;
  TessoraDbRuntimeErrorV1 error_;
};

}  // namespace tessoradb::interface::sync_steps_test
