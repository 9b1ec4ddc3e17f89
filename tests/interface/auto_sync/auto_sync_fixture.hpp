// Sessions bound to one exchange over a host bucket (a directory behind a
// scripted bucket, so tests can fail or hold its calls), written through the
// session SQL export and synchronised by the automatic-sync exports.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "interface/exchange_handles.hpp"
#include "interface/forwarding_hosts.hpp"
#include "interface/lib/export_call_support.hpp"
#include "interface/option_records.hpp"
#include "interface/session_opening.hpp"
#include "interface/sessions.hpp"
#include "runtime/branch/local_branch/branch_open_options.hpp"
#include "runtime/session/session_spawn.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "support/scratch_directory.hpp"
#include "support/scripted_bucket.hpp"
#include "support/session_root.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface::auto_sync_fixture {

using export_calls::Error;
using export_calls::view;

// The status record with its buffers copied out and released.
struct Status {
  // After take_status the buffer members inside this copy refer to released memory, so texts and
  // details are read from the three members below. The plain number fields stay usable.
  TessoraDbRuntimeAutoSyncStatusV1 record{};
  std::string error;
  std::string conflict_reason;
  std::vector<std::uint8_t> pull_details;
};

// Copies all three buffers before releasing any of them, because their data pointers belong to the
// buffers behind the tokens. An absent text has token zero, and releasing it is expected to
// succeed too, so no buffer is skipped. A record may be taken once; its tokens are spent
// afterwards.
inline Status take_status(TessoraDbRuntimeAutoSyncStatusV1& record) {
  Status status{record, {}, {}, {}};
  auto text = [](const TessoraDbRuntimeBufferV1& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
  };
  status.error = text(record.error);
  status.conflict_reason = text(record.conflict_reason);
  status.pull_details.assign(record.pull_details.data,
                             record.pull_details.data + record.pull_details.length);
  for (const auto* buffer : {&record.error, &record.conflict_reason, &record.pull_details}) {
    EXPECT_EQ(tessoradb_runtime_buffer_release_v1(buffer->token, nullptr), 0);
  }
  return status;
}

// Gives each test its own bucket directory and one exchange. Sessions opened here are registered
// for clean-up, changed through execute, moved along by drive and inspected by status. Time passes
// for the scheduler as the numbers handed to drive, so the tests need no sleeping to reach a due
// time.
class BoundSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The initialiser of scripted_ has already opened a bucket at this path by now; creating a
    // directory that exists is not an error.
    std::filesystem::create_directories(scratch_ / "bucket");
    TessoraDbRuntimeExchangeOptionsV1 options;
    tessoradb_runtime_exchange_options_init_v1(&options);
    const auto table = host_.table();
    ASSERT_EQ(tessoradb_runtime_exchange_open_with_bucket_v1(&options, &table, &exchange_, nullptr),
              0);
  }

  // Sessions go before the exchange they are attached to. Their results are dropped because a test
  // may have closed one already, while the exchange must close and release without error.
  void TearDown() override {
    for (auto session : sessions_) {
      static_cast<void>(close_session(session));
      static_cast<void>(release_session(session));
    }
    EXPECT_EQ(tessoradb_runtime_exchange_close_v1(exchange_, nullptr), 0);
    EXPECT_EQ(tessoradb_runtime_exchange_release_v1(exchange_, nullptr), 0);
  }

  // A full session over its own directory, bound to the exchange (or not).
  std::uint64_t open_session(const std::string& name, bool bound = true) {
    const test::SessionRoot root(scratch_.path(), name, name);
    auto plan = parse_open_options(root.record).value();
    // Directory, budgets, key and profile all come from the one parsed plan, and the SQLite open
    // below is given the same profile, so the branch and the database agree.
    runtime::DirectoryStoreOpener opener{
        .directory = runtime::platform::Path(plan.root),
        .options = runtime::BranchOpenOptions{.client_id = plan.client_id,
                                              .local_budget_bytes = plan.local_budget_bytes,
                                              .minimum_local_budget_bytes =
                                                  plan.minimum_local_budget_bytes,
                                              .quarantine_diagnostic_limit =
                                                  plan.quarantine_diagnostics_limit,
                                              .encryption_key = plan.encryption_key,
                                              .engine_profile = plan.engine_profile},
    };
    auto runtime = runtime::SqliteSession::open(
        std::move(opener), runtime::SqliteConfig{plan.database_path, std::nullopt},
        plan.engine_profile);
    EXPECT_TRUE(runtime.has_value()) << runtime.error().debug_string();
    std::optional<ExchangeAttachment> attachment;
    // Without an attachment the session is inserted unbound, which the status later reports as
    // state 2.
    if (bound) attachment.emplace(attach_to_exchange(exchange_).value());
    auto token = insert_session_with_attachment(
        std::move(*runtime), default_connection_settings(plan, false, std::nullopt),
        std::move(attachment));
    EXPECT_TRUE(token.has_value()) << token.error().debug_string();
    // Recorded so that TearDown closes and releases it; a test need not do so itself.
    sessions_.push_back(*token);
    return *token;
  }

  // A failing statement is reported with its SQL and error text but does not end the test. The row
  // buffer is turned into rows by take_rows.
  runtime::SqliteRows execute(std::uint64_t session, const std::string& sql) {
    const auto text = view(sql);
    const auto none = view("");
    TessoraDbRuntimeBufferV1 rows{};
    Error error;
    EXPECT_EQ(tessoradb_runtime_session_execute_v1(session, &text, &none, &rows, &error.record), 0)
        << sql << ": " << error.message();
    return export_calls::take_rows(rows);
  }

  // elapsed_ms is the time since the previous drive, not a total: with 30 ms left, two drives of
  // 10 leave 10.
  Status drive(std::uint64_t session, std::uint64_t elapsed_ms) {
    TessoraDbRuntimeAutoSyncStatusV1 record;
    tessoradb_runtime_auto_sync_status_init_v1(&record);
    Error error;
    EXPECT_EQ(tessoradb_runtime_session_drive_auto_sync_v1(session, elapsed_ms, &record,
                                                           sizeof(record), &error.record),
              0)
        << error.message();
    return take_status(record);
  }

  // Reads the same record as drive but passes no time and starts no cycle, so it can be called
  // between drives without moving a timer.
  Status status(std::uint64_t session) {
    TessoraDbRuntimeAutoSyncStatusV1 record;
    tessoradb_runtime_auto_sync_status_init_v1(&record);
    Error error;
    EXPECT_EQ(tessoradb_runtime_session_auto_sync_status_v1(session, &record, sizeof(record),
                                                            &error.record),
              0)
        << error.message();
    return take_status(record);
  }

  // Declaration order matters from here: the bucket opens a path inside the scratch directory and
  // the host wraps that bucket, so each member needs the ones above it, and destruction runs in
  // reverse.
  test::ScratchDirectory scratch_;
  // Shared with host_, so a test can still script failures here after the exchange has been opened
  // over the host.
  std::shared_ptr<test::ScriptedBucket> scripted_ = std::make_shared<test::ScriptedBucket>(
      runtime::FilesystemBucketStorage::open(scratch_ / "bucket").value());
  test_hosts::BucketHost host_{scripted_};
  std::uint64_t exchange_ = 0;
  std::vector<std::uint64_t> sessions_;
};

}  // namespace tessoradb::interface::auto_sync_fixture
