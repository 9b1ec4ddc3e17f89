// Databases over one Remote, through the application model: publishing,
// meeting a conflict, resolving it and pulling; what needs a Remote and what
// does not; and the Remote held open by the databases that borrow it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "app/sdk/database.hpp"
#include "app/sdk/remote.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::app {
namespace {

class DatabaseRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    auto remote = Remote::from_directory((scratch_ / "bucket").string());
    ASSERT_TRUE(remote) << remote.error().message;
    remote_.emplace(std::move(*remote));
  }

  std::unique_ptr<Database> open(const std::string& name) {
    OpenOptions options;
    // Explicit syncs only: no driver publishes behind the test's back.
    options.sync_policy = SyncPolicy::manual();
    auto database = Database::open_with_remote_and_options(scratch_ / name, *remote_, options);
    EXPECT_TRUE(database) << database.error().message;
    return database ? std::move(*database) : nullptr;
  }

  static void run(Database& database, const std::string& sql) {
    auto done = database.execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

  static std::optional<Revision> base_of(Database& database) {
    auto status = database.status();
    EXPECT_TRUE(status) << status.error().message;
    return status ? status->base_revision : std::nullopt;
  }

  test::ScratchDirectory scratch_;
  std::optional<Remote> remote_;
};

// Nothing was ever published to a new bucket, so a resolution there has no
// conflict to settle: the caller is told to synchronise, which publishes.
TEST_F(DatabaseRemote, ResolvingWithoutAConflictOverANewBucketAsksForASync) {
  auto a = open("a");
  ASSERT_TRUE(a);
  run(*a, "CREATE TABLE t(v INTEGER)");
  auto resolved = a->resolve_conflict();
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message, "remote history has no retained head for resync");
  EXPECT_EQ(resolved.error().code, "invalid_state");
  EXPECT_EQ(resolved.error().error_class, 0);
  EXPECT_EQ(resolved.error().hint,
            "There is no conflict to resolve: synchronize to publish the pending commits.");
  auto published = a->sync();
  ASSERT_TRUE(published) << published.error().message;
  EXPECT_TRUE(std::holds_alternative<SyncResult::Published>(published->outcome));
}

// The directory of an open database is its own until it closes: a second
// open is the caller's to settle, and succeeds once the first closes.
TEST_F(DatabaseRemote, ASecondOpenOfAHeldDirectoryIsRefusedUntilTheFirstCloses) {
  auto a = open("a");
  ASSERT_TRUE(a);
  OpenOptions options;
  options.sync_policy = SyncPolicy::manual();
  auto second = Database::open_with_remote_and_options(scratch_ / "a", *remote_, options);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            "local directory is already open by another database or snapshot");
  EXPECT_EQ(second.error().code, "invalid_state");
  EXPECT_EQ(second.error().error_class, 0);
  ASSERT_TRUE(a->close());
  auto third = Database::open_with_remote_and_options(scratch_ / "a", *remote_, options);
  EXPECT_TRUE(third) << third.error().message;
}

TEST_F(DatabaseRemote, TwoDatabasesPublishConflictResolveAndPull) {
  auto a = open("a");
  auto b = open("b");
  ASSERT_TRUE(a && b);
  run(*a, "CREATE TABLE t(v INTEGER)");
  run(*a, "INSERT INTO t VALUES (1)");
  auto first = a->sync();
  ASSERT_TRUE(first) << first.error().message;
  const auto* published = std::get_if<SyncResult::Published>(&first->outcome);
  ASSERT_NE(published, nullptr);
  auto head = (*remote_->require_open())->current_revision();
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(*head, std::optional<Revision>(published->revision));

  run(*b, "CREATE TABLE u(w INTEGER)");
  run(*b, "INSERT INTO u VALUES (2)");
  auto lost = b->sync();
  ASSERT_TRUE(lost) << lost.error().message;
  ASSERT_TRUE(std::holds_alternative<SyncResult::Conflict>(lost->outcome));
  auto resolution = b->resolve_conflict();
  ASSERT_TRUE(resolution) << resolution.error().message;
  EXPECT_EQ(std::optional<Revision>(resolution->revision), base_of(*b));
  auto second = b->sync();
  ASSERT_TRUE(second) << second.error().message;
  const auto* republished = std::get_if<SyncResult::Published>(&second->outcome);
  ASSERT_NE(republished, nullptr);

  auto pulled = a->sync();
  ASSERT_TRUE(pulled) << pulled.error().message;
  const auto* pull = std::get_if<SyncResult::Pulled>(&pulled->outcome);
  ASSERT_NE(pull, nullptr);
  EXPECT_EQ(pull->revision, republished->revision);
  auto rows = a->query("SELECT w FROM u");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->size(), 1u);

  auto current = a->sync();
  ASSERT_TRUE(current) << current.error().message;
  EXPECT_EQ(current->outcome,
            (decltype(SyncResult::outcome){SyncResult::UpToDate{republished->revision}}));
  auto cleared = a->clear_quarantine_records();
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_EQ(*cleared, 0u);

  // The Remote stays open while either database borrows it.
  ASSERT_TRUE(a->close());
  auto refused = remote_->close();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "remote still has open databases or snapshots");
  ASSERT_TRUE(b->close());
  EXPECT_TRUE(remote_->close());
  EXPECT_TRUE(remote_->close());
}

TEST_F(DatabaseRemote, WithoutARemoteOnlyPolicyAndQuarantineAreAccepted) {
  auto local = Database::open_with_options(scratch_ / "local", OpenOptions{});
  ASSERT_TRUE(local) << local.error().message;
  auto sync = (*local)->sync();
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().code, "remote_required");
  EXPECT_EQ(sync.error().hint, "Open the database with a Remote before synchronizing.");
  auto resolve = (*local)->resolve_conflict();
  ASSERT_FALSE(resolve);
  EXPECT_EQ(resolve.error().code, "remote_required");
  EXPECT_EQ(resolve.error().hint, "Open the database with a Remote before resolving conflicts.");
  auto policy = (*local)->set_sync_policy(SyncPolicy::manual());
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_FALSE(policy->closed);
  auto cleared = (*local)->clear_quarantine_records();
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_EQ(*cleared, 0u);

  ASSERT_TRUE((*local)->close());
  for (const auto& error : {(*local)->sync().error(), (*local)->resolve_conflict().error(),
                            (*local)->set_sync_policy(SyncPolicy::manual()).error(),
                            (*local)->clear_quarantine_records().error()}) {
    EXPECT_EQ(error.code, "database_closed");
  }
}

TEST_F(DatabaseRemote, AClosedRemoteIsRefusedAtOpen) {
  ASSERT_TRUE(remote_->close());
  auto database =
      Database::open_with_remote_and_options(scratch_ / "late", *remote_, OpenOptions{});
  ASSERT_FALSE(database);
  EXPECT_EQ(database.error().code, "remote_closed");
}

// One of two automatic databases whose sync hooks use each other: the
// first run of each hook waits until the other database is known, gives the
// test time to start its racing calls, then runs `use` on it once.
struct CrossedHook {
  std::atomic<bool> entered{false};
  std::atomic<Database*> other{nullptr};
  std::atomic<int> answered{-1};
};

using CrossedUse = bool (*)(Database&);

// Opens the pair as `root`0 and `root`1 over `remote`, both hooks running by
// the time it returns.
void open_crossed_pair(std::array<CrossedHook, 2>& hooks,
                       std::array<std::unique_ptr<Database>, 2>& databases,
                       const std::filesystem::path& root, Remote& remote, CrossedUse use) {
  for (std::size_t i = 0; i < 2; ++i) {
    OpenOptions options;
    options.on_sync = std::make_shared<SyncHook>([&hook = hooks[i], use](const SyncResult&) {
      if (hook.entered.exchange(true)) return;
      while (hook.other.load() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Time for both racing calls to begin.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      hook.answered = use(*hook.other.load()) ? 1 : 0;
    });
    auto opened =
        Database::open_with_remote_and_options(root.string() + std::to_string(i), remote, options);
    ASSERT_TRUE(opened) << opened.error().message;
    databases[i] = std::move(*opened);
  }
  hooks[0].other = databases[1].get();
  hooks[1].other = databases[0].get();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(hooks[0].entered && hooks[1].entered) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(hooks[0].entered && hooks[1].entered) << "a hook never ran";
}

// Two automatic databases whose hooks read each other's status, closed at
// the same time: each close waits for its own hook, so it must not hold what
// the other database's hook waits for meanwhile.
TEST_F(DatabaseRemote, TwoDatabasesWhoseHooksReadEachOtherCloseAtTheSameTime) {
  std::array<CrossedHook, 2> hooks;
  std::array<std::unique_ptr<Database>, 2> databases;
  ASSERT_NO_FATAL_FAILURE(open_crossed_pair(hooks, databases, scratch_ / "crossed", *remote_,
                                            [](Database& other) {
                                              return other.status().has_value();
                                            }));
  auto closing = std::async(std::launch::async, [&] {
    auto first = std::async(std::launch::async, [&] { return databases[0]->close(); });
    auto second = databases[1]->close();
    return first.get() && second;
  });
  if (closing.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "the closes hung";
    std::_Exit(1);
  }
  EXPECT_TRUE(closing.get());
  EXPECT_EQ(hooks[0].answered.load(), 1);
  EXPECT_EQ(hooks[1].answered.load(), 1);
  for (auto& database : databases) {
    auto status = database->status();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_TRUE(status->closed);
  }
}

// The same crossing through the policy: turning manual stops the driver,
// which waits for its hook, here busy with the other database's operation
// lock, which the other policy change holds.
TEST_F(DatabaseRemote, TwoDatabasesWhoseHooksUseEachOtherTurnManualAtTheSameTime) {
  std::array<CrossedHook, 2> hooks;
  std::array<std::unique_ptr<Database>, 2> databases;
  ASSERT_NO_FATAL_FAILURE(open_crossed_pair(hooks, databases, scratch_ / "turning", *remote_,
                                            [](Database& other) {
                                              return other.clear_quarantine_records().has_value();
                                            }));
  auto turning = std::async(std::launch::async, [&] {
    auto first = std::async(std::launch::async,
                            [&] { return databases[0]->set_sync_policy(SyncPolicy::manual()); });
    auto second = databases[1]->set_sync_policy(SyncPolicy::manual());
    auto first_answer = first.get();
    return first_answer && second && first_answer->state == "manual" &&
           second->state == "manual";
  });
  if (turning.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "the policy changes hung";
    std::_Exit(1);
  }
  EXPECT_TRUE(turning.get());
  EXPECT_EQ(hooks[0].answered.load(), 1);
  EXPECT_EQ(hooks[1].answered.load(), 1);
  for (auto& database : databases) EXPECT_TRUE(database->close());
}

// The same crossing through an explicit sync, which pauses the driver and
// so waits for its hook, here writing into the other database (its
// operation lock, then a wake of its driver), which the other sync holds.
TEST_F(DatabaseRemote, TwoDatabasesWhoseHooksWriteIntoEachOtherSyncAtTheSameTime) {
  std::array<CrossedHook, 2> hooks;
  std::array<std::unique_ptr<Database>, 2> databases;
  ASSERT_NO_FATAL_FAILURE(open_crossed_pair(
      hooks, databases, scratch_ / "syncing", *remote_,
      [](Database& other) { return other.execute("CREATE TABLE hooked(v)").has_value(); }));
  auto syncing = std::async(std::launch::async, [&] {
    auto first = std::async(std::launch::async, [&] { return databases[0]->sync(); });
    auto second = databases[1]->sync();
    return first.get().has_value() && second.has_value();
  });
  if (syncing.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "the syncs hung";
    std::_Exit(1);
  }
  EXPECT_TRUE(syncing.get());
  EXPECT_EQ(hooks[0].answered.load(), 1);
  EXPECT_EQ(hooks[1].answered.load(), 1);
  for (auto& database : databases) EXPECT_TRUE(database->close());
}

}  // namespace
}  // namespace tessoradb::app
