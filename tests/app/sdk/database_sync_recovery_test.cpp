// A collection whose collector was killed half-way leaves the bucket's head
// in its cleaning tenure. Databases that sync through a Remote over that
// bucket end the tenure themselves when its collector is gone, and keep
// deferring to one that is still alive.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/sdk/database.hpp"
#include "app/sdk/remote.hpp"
#include "runtime/domain/wire_records/cells.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::app {
namespace {

using runtime::HeadState;

// Compared for equality with the errors of a refused sync and a refused resolution, so it must
// match the SDK's text to the letter.
constexpr std::string_view kCleaningMessage = "remote head is in a cleaning tenure";

// The one bucket directory is reached in two ways: the databases go through a Remote, while
// `bucket_` opens the same directory at the storage level. Through `bucket_` a test plays the
// collector and reads the head without any database taking part.
class AbandonedCollection : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_ = open_remote();
    auto bucket = runtime::FilesystemBucketStorage::open(scratch_ / "bucket");
    ASSERT_TRUE(bucket) << bucket.error().message();
    bucket_ = std::move(*bucket);
  }

  // Separate calls give separate Remotes over the same directory, which is how a test gets a
  // second client. Null, with a recorded failure, when the open fails.
  std::unique_ptr<Remote> open_remote() {
    auto remote = Remote::from_directory((scratch_ / "bucket").string());
    EXPECT_TRUE(remote) << remote.error().message;
    return remote ? std::make_unique<Remote>(std::move(*remote)) : nullptr;
  }

  // Manual policy: no driver may end a tenure or publish before the call that a test wants to see
  // doing it.
  std::unique_ptr<Database> open(const Remote& remote, const std::string& name) {
    OpenOptions options;
    options.sync_policy = SyncPolicy::manual();
    auto database = Database::open_with_remote_and_options(scratch_ / name, remote, options);
    EXPECT_TRUE(database) << database.error().message;
    return database ? std::move(*database) : nullptr;
  }

  std::unique_ptr<Database> open_automatic(const Remote& remote, const std::string& name) {
    OpenOptions options;
    options.sync_policy = SyncPolicy::automatic_with(1, 5, 5, 1, 20).value();
    auto database = Database::open_with_remote_and_options(scratch_ / name, remote, options);
    EXPECT_TRUE(database) << database.error().message;
    return database ? std::move(*database) : nullptr;
  }

  // Polls the head for up to ten seconds until `done` holds.
  template <class Done>
  bool head_comes_to(Done done) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      // A head that can't be read counts as not there yet and is tried again. The ten seconds are
      // the sleeps alone, 1000 times 10 ms; the reads and `done` come on top.
      auto bytes = bucket_->head_get();
      if (bytes && done(runtime::wire_records::decode_head(bytes.value()).value())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static void run(Database& database, const std::string& sql) {
    auto done = database.execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

  // Counts the rows of the result, so callers select plain columns: a SELECT count(*) would give 1
  // whatever the table holds. A failed query gives -1, which no expected count equals.
  static std::int64_t count_rows(Database& database, const std::string& sql) {
    auto rows = database.query(sql);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message;
    return rows ? static_cast<std::int64_t>(rows->rows().size()) : -1;
  }

  runtime::Head head() {
    auto bytes = bucket_->head_get();
    EXPECT_TRUE(bytes) << bytes.error().message();
    return runtime::wire_records::decode_head(bytes.value()).value();
  }

  // What a collector does before it goes on to delete: with its liveness
  // lock held, swaps the head into the cleaning state. Returns the lock and
  // the cleaning head.
  std::pair<std::unique_ptr<runtime::CollectorLivenessLock>, runtime::Head> claim_tenure() {
    // The lock comes before the swap, so that the cleaning state is never visible without a live
    // holder. In the other order a syncing database could take the new tenure for an abandoned
    // one.
    auto attempt = bucket_->try_lock_collector_liveness();
    EXPECT_TRUE(attempt) << attempt.error().message();
    auto* held = std::get_if<std::unique_ptr<runtime::CollectorLivenessLock>>(&attempt.value());
    EXPECT_NE(held, nullptr) << "the lock is free";
    // The bytes are kept as read, because the swap below takes them together with the new ones.
    const runtime::Bytes open_bytes = bucket_->head_get().value();
    runtime::Head cleaning = runtime::wire_records::decode_head(open_bytes).value();
    // Nothing but the state changes. The returned head keeps the epoch and revision from before
    // the claim, and the tests measure later changes against those.
    cleaning.state = HeadState::Cleaning;
    const runtime::Bytes cleaning_bytes = runtime::wire_records::encode_head(cleaning).value();
    EXPECT_TRUE(
        bucket_->head_swap(std::span<const std::uint8_t>(open_bytes), cleaning_bytes).value());
    return {held ? std::move(*held) : nullptr, cleaning};
  }

  // A collector killed after its claim: the kernel drops its lock.
  runtime::Head abandon_collection() { return claim_tenure().second; }

  // With a claimed epoch of 4, the head must now be open at exactly 5; a second recovery would
  // show as 6. The revision is left out, since the sync that ended the tenure may also have
  // published.
  void expect_ended(const runtime::Head& cleaning) {
    runtime::Head reopened = cleaning;
    reopened.state = HeadState::Open;
    reopened.epoch = cleaning.epoch + 1;
    const runtime::Head now = head();
    EXPECT_EQ(now.state, HeadState::Open);
    EXPECT_EQ(now.epoch, reopened.epoch) << "ended once, by one recovery";
  }

  // Declared first and so destroyed last, after the Remote and the bucket that work inside it.
  test::ScratchDirectory scratch_;
  std::unique_ptr<Remote> remote_;
  std::unique_ptr<runtime::FilesystemBucketStorage> bucket_;
};

TEST_F(AbandonedCollection, PublishingResolvingAndPullingEachEndItAndGoOn) {
  auto a = open(*remote_, "a");
  auto b = open(*remote_, "b");
  ASSERT_TRUE(a && b);
  run(*a, "CREATE TABLE t(v INTEGER)");
  // Puts A's table at the head, so that B, which has pulled nothing, later has a history to
  // conflict with.
  ASSERT_TRUE(std::holds_alternative<SyncResult::Published>(a->sync().value().outcome));

  SCOPED_TRACE("publishing");
  runtime::Head cleaning = abandon_collection();
  run(*a, "INSERT INTO t VALUES (1)");
  auto published = a->sync();
  ASSERT_TRUE(published) << published.error().message;
  const auto* first = std::get_if<SyncResult::Published>(&published->outcome);
  ASSERT_NE(first, nullptr);
  expect_ended(cleaning);
  EXPECT_EQ(head().revision.bytes(), first->revision);

  SCOPED_TRACE("resolving");
  run(*b, "CREATE TABLE u(w INTEGER)");
  run(*b, "INSERT INTO u VALUES (2)");
  // The conflict is met before the next claim, so that the resolution, not this sync, is what runs
  // into the tenure.
  ASSERT_TRUE(std::holds_alternative<SyncResult::Conflict>(b->sync().value().outcome));
  cleaning = abandon_collection();
  auto resolved = b->resolve_conflict();
  ASSERT_TRUE(resolved) << resolved.error().message;
  // The two databases wrote different tables, so B's commits can be replayed over A's with none
  // set aside.
  EXPECT_TRUE(resolved->quarantined_transaction_ids.empty());
  expect_ended(cleaning);
  auto second = b->sync();
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_TRUE(std::holds_alternative<SyncResult::Published>(second->outcome));

  SCOPED_TRACE("pulling");
  // Claimed after B published and with nothing pending in A, so A's sync has a revision to pull
  // and none to publish.
  cleaning = abandon_collection();
  auto pulled = a->sync();
  ASSERT_TRUE(pulled) << pulled.error().message;
  EXPECT_TRUE(std::holds_alternative<SyncResult::Pulled>(pulled->outcome));
  expect_ended(cleaning);
  EXPECT_EQ(count_rows(*a, "SELECT w FROM u"), 1);
  // B made no pull of its own; it has A's row from the resolution.
  EXPECT_EQ(count_rows(*b, "SELECT v FROM t"), 1);
}

TEST_F(AbandonedCollection, ALiveCollectorKeepsTheSyncDeferredWithAHintNamingTheRecovery) {
  auto a = open(*remote_, "a");
  ASSERT_TRUE(a);
  run(*a, "CREATE TABLE t(v INTEGER)");
  ASSERT_TRUE(a->sync());
  auto [lock, cleaning] = claim_tenure();
  ASSERT_TRUE(lock);
  run(*a, "INSERT INTO t VALUES (1)");
  // An unexpected success becomes a default error, which then fails the comparisons below instead
  // of `error()` being read from a result that has none.
  const auto refusal = [](const auto& outcome) {
    return outcome ? TessoraDBError{} : outcome.error();
  };
  // Both calls run here, in the order listed, while `lock` is still held.
  const std::pair<const char*, TessoraDBError> deferred[] = {
      {"publishing", refusal(a->sync())}, {"resolving", refusal(a->resolve_conflict())}};
  for (const auto& [step, error] : deferred) {
    SCOPED_TRACE(step);
    EXPECT_EQ(error.message, kCleaningMessage);
    EXPECT_EQ(error.code, "temporarily_unavailable");
    EXPECT_EQ(error.error_class, kClassRetryLater);
    EXPECT_NE(error.hint.find("tessoradb_remote_recover_abandoned_collection_v1"),
              std::string_view::npos)
        << error.hint;
  }
  // Compares the whole head, so neither refused call may have touched its state, epoch or
  // revision.
  EXPECT_EQ(head(), cleaning) << "a live tenure is never ended";

  // The collector dies: the next sync ends its tenure.
  lock.reset();
  // The insert refused above is still pending, so this one sync both ends the tenure and
  // publishes.
  auto published = a->sync();
  ASSERT_TRUE(published) << published.error().message;
  EXPECT_TRUE(std::holds_alternative<SyncResult::Published>(published->outcome));
  expect_ended(cleaning);
}

// The automatic cycles meet the tenure too: they leave a live collector's
// alone and end it once its collector is gone, then publish.
TEST_F(AbandonedCollection, AutomaticSyncEndsItOnlyOnceItsCollectorIsGone) {
  auto a = open_automatic(*remote_, "a");
  ASSERT_TRUE(a);
  run(*a, "CREATE TABLE t(v INTEGER)");
  // Everything published, so no cycle of its own races the claim below.
  ASSERT_TRUE(head_comes_to([&](const runtime::Head& now) {
    // A failed status counts as not yet, and the base is checked for presence before it is
    // dereferenced, as a database that has published nothing has none.
    auto status = a->status();
    return status && status->pending_commit_count == 0 && status->base_revision &&
           *status->base_revision == now.revision.bytes();
  })) << "first publication";
  auto [lock, cleaning] = claim_tenure();
  ASSERT_TRUE(lock);

  run(*a, "INSERT INTO t VALUES (1)");
  // Leaves the driver time to meet the held tenure; checked at once, the head could be unchanged
  // merely because no cycle had run.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(head(), cleaning) << "a live tenure is never ended";

  lock.reset();
  ASSERT_TRUE(head_comes_to([&](const runtime::Head& now) {
    // An open state alone could be seen between the end of the tenure and the publication, so the
    // revision must have moved too.
    return now.state == HeadState::Open && now.revision != cleaning.revision;
  })) << "the insert is published once the collector is gone";
  EXPECT_EQ(head().epoch, cleaning.epoch + 1) << "ended once";

  // A fresh database has no local copy of the row, so finding it shows that the insert reached the
  // bucket.
  auto reader = open(*remote_, "reader");
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->sync());
  EXPECT_EQ(count_rows(*reader, "SELECT v FROM t"), 1);
}

// Two clients, each with its own Remote over the bucket, meet the abandoned
// tenure at once: one ends it, the other sees it ended; both publish.
TEST_F(AbandonedCollection, TwoClientsMeetingItAtOnceBothPublish) {
  auto a = open(*remote_, "a");
  ASSERT_TRUE(a);
  run(*a, "CREATE TABLE t(client TEXT, v INTEGER)");
  ASSERT_TRUE(a->sync());
  std::unique_ptr<Remote> other_remote = open_remote();
  ASSERT_TRUE(other_remote);
  auto b = open(*other_remote, "b");
  ASSERT_TRUE(b);
  // Opened at the head, so it starts from the table.
  ASSERT_TRUE(b->sync());
  // Both inserts rest on the same base, so whichever client publishes second has to resolve first,
  // however the threads are scheduled.
  run(*a, "INSERT INTO t VALUES ('a', 1)");
  run(*b, "INSERT INTO t VALUES ('b', 2)");
  const runtime::Head cleaning = abandon_collection();

  // Counts one arrival per client, so neither syncs before both are ready.
  std::latch start(2);
  const auto publish = [&start](Database& database, std::string& failure) {
    start.arrive_and_wait();
    // The client that loses the race typically gets a conflict in round 0, resolves it, and
    // publishes in round 1. The bound turns endless losing into a failure instead of a hang.
    for (int round = 0; round < 4; ++round) {
      auto synced = database.sync();
      if (!synced) {
        failure = synced.error().message;
        return;
      }
      if (std::holds_alternative<SyncResult::Published>(synced->outcome)) return;
      auto resolved = database.resolve_conflict();
      if (!resolved) {
        failure = resolved.error().message;
        return;
      }
    }
    failure = "never published";
  };
  std::string a_failure;
  std::string b_failure;
  std::thread other([&] { publish(*b, b_failure); });
  publish(*a, a_failure);
  // Joined before `b_failure` is read, since the other thread writes it.
  other.join();
  EXPECT_EQ(a_failure, "");
  EXPECT_EQ(b_failure, "");
  // Had both clients ended the tenure, the epoch would be two above the claimed one.
  expect_ended(cleaning);

  for (Database* database : {a.get(), b.get()}) {
    // The client that published first still lacks the other's row and pulls it here.
    ASSERT_TRUE(database->sync());
    EXPECT_EQ(count_rows(*database, "SELECT client FROM t WHERE client = 'a'"), 1);
    EXPECT_EQ(count_rows(*database, "SELECT client FROM t WHERE client = 'b'"), 1);
  }
  // The whole retained history still verifies: a collection reads it all.
  auto collected = remote_->collect(RetentionPolicy::bounded(10, 11).value());
  ASSERT_TRUE(collected) << collected.error().message;
  // A collection can return without error and yet be deferred, so success alone would not show
  // that it ran.
  EXPECT_FALSE(collected->deferred);
}

}  // namespace
}  // namespace tessoradb::app
