// A database's synchronisation hook calling back into the interface: the
// hook runs on the database's sync driver, which a close of that database
// stops while it holds the database's entry lock, so a call on the same
// database is refused at once, while other databases stay usable.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/abi/abi_test_support.hpp"
#include "support/scratch_directory.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi_test {
namespace {

struct HookCalls {
  std::uint64_t own = 0;
  // Set once the hook has begun: it then gives a close of its database on
  // another thread time to take the database's lock before calling back.
  std::atomic<bool> entered{false};
  std::uint64_t other = 0;
  std::mutex mutex;
  std::condition_variable seen;
  std::optional<ReportedError> own_close;
  std::optional<int> other_close;
};

void on_sync(void* user_data, TessoraDbSyncResultV1* result) {
  auto& calls = *static_cast<HookCalls*>(user_data);
  tessoradb_sync_result_release_v1(result);
  if (calls.entered.exchange(true)) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard lock(calls.mutex);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  if (tessoradb_database_close_v1(calls.own, &error) == 1) {
    calls.own_close = take_reported(error);
  } else {
    calls.own_close = ReportedError{};
  }
  calls.other_close = tessoradb_database_close_v1(calls.other, &error);
  tessoradb_error_release_v1(&error);
  calls.seen.notify_all();
}

TEST(OwnerHook, AHookIsRefusedItsOwnDatabaseButMayCloseAnother) {
  test::ScratchDirectory dir;
  const std::string bucket = (dir.path() / "bucket").string();
  const std::string synced = (dir.path() / "synced").string();
  const std::string local = (dir.path() / "local").string();
  std::filesystem::create_directories(bucket);
  auto slice = [](const std::string& text) {
    return TessoraDbSliceV1{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  };

  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t remote = 0;
  ASSERT_EQ(tessoradb_remote_from_directory_v1(slice(bucket), nullptr, &remote, &error), 0)
      << take_reported(error).message;
  HookCalls calls;
  ASSERT_EQ(tessoradb_open_v1(slice(local), 0, nullptr, &calls.other, &error), 0)
      << take_reported(error).message;

  TessoraDbOpenOptionsV1 options;
  tessoradb_open_options_init_v1(&options);
  options.sync_policy.mode = TESSORADB_SYNC_AUTOMATIC_V1;
  options.on_sync = on_sync;
  options.on_sync_user_data = &calls;
  {
    // The hook may run as soon as the database opens.
    std::lock_guard lock(calls.mutex);
    ASSERT_EQ(tessoradb_open_v1(slice(synced), remote, &options, &calls.own, &error), 0)
        << take_reported(error).message;
  }
  // While the hook runs, close the database on another thread: the close
  // holds the database's lock and waits for the hook to finish.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!calls.entered.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(calls.entered.load()) << "the hook never ran";
  auto closing = std::async(std::launch::async, [&] {
    TessoraDbErrorV1 close_error;
    tessoradb_error_init_v1(&close_error);
    const int closed = tessoradb_database_close_v1(calls.own, &close_error);
    tessoradb_error_release_v1(&close_error);
    return closed;
  });
  if (closing.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "the close and the hook wait for each other";
    std::_Exit(1);
  }
  EXPECT_EQ(closing.get(), 0);
  {
    std::unique_lock lock(calls.mutex);
    ASSERT_TRUE(calls.seen.wait_for(lock, std::chrono::seconds(30),
                                    [&] { return calls.own_close.has_value(); }));
    EXPECT_EQ(calls.own_close->message,
              "a database cannot be used from inside its own synchronisation hook");
    EXPECT_EQ(calls.own_close->code, "invalid_state");
    EXPECT_EQ(calls.own_close->error_class, 1u);
    EXPECT_EQ(calls.other_close, 0);
  }

  EXPECT_EQ(tessoradb_remote_close_v1(remote, &error), 0) << take_reported(error).message;
  EXPECT_EQ(tessoradb_database_release_v1(calls.own, &error), 0);
  EXPECT_EQ(tessoradb_database_release_v1(calls.other, &error), 0);
  EXPECT_EQ(tessoradb_remote_release_v1(remote, &error), 0);
}

}  // namespace
}  // namespace tessoradb::app::abi_test
