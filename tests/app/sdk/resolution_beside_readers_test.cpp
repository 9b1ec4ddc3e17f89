// A conflict resolution on a database whose host keeps reading, through
// every handle and inside read transactions, back to back: the resolution
// waits for the transactions open when it begins to end (new ones wait
// behind it) instead of being refused, and no read fails meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/sdk/connection.hpp"
#include "app/sdk/database.hpp"
#include "app/sdk/remote.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::app {
namespace resolution_beside_readers_test {
namespace {

void run(Database& database, const std::string& sql) {
  auto done = database.execute(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

// One read transaction of a handle (a database or a further connection):
// begin, query, commit; the first failure's message, if any.
template <class Handle>
std::optional<std::string> read_transaction(Handle& handle) {
  if (auto begun = handle.application_transaction_begin(0); !begun) return begun.error().message;
  auto rows = handle.application_transaction_query("SELECT count(*) FROM t",
                                                   integrator::Bindings(), QueryEngine::Sqlite);
  auto committed = handle.application_transaction_commit();
  if (!rows) return rows.error().message;
  if (!committed) return committed.error().message;
  return std::nullopt;
}

// Threads that each repeat one read until dropped, counting failures.
class Readers {
 public:
  void add(std::function<std::optional<std::string>()> read) {
    threads_.emplace_back([this, read = std::move(read)] {
      while (!stop_.load()) {
        if (auto failure = read()) {
          const std::lock_guard guard(mutex_);
          if (failures_.empty()) first_ = *failure;
          failures_.push_back(std::move(*failure));
        }
        reads_.fetch_add(1);
      }
    });
  }
  void stop() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }
  ~Readers() { stop(); }
  std::uint64_t reads() const { return reads_.load(); }
  std::size_t failures() {
    const std::lock_guard guard(mutex_);
    return failures_.size();
  }
  std::string first_failure() {
    const std::lock_guard guard(mutex_);
    return first_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> reads_{0};
  std::mutex mutex_;
  std::vector<std::string> failures_;  // guarded by `mutex_`
  std::string first_;                  // guarded by `mutex_`
  std::vector<std::thread> threads_;
};

class ResolutionBesideReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto remote = Remote::from_directory((scratch_ / "bucket").string());
    ASSERT_TRUE(remote) << remote.error().message;
    remote_.emplace(std::move(*remote));
  }

  std::unique_ptr<Database> open(const std::string& name) {
    OpenOptions options;
    options.sync_policy = SyncPolicy::manual();
    auto database = Database::open_with_remote_and_options(scratch_ / name, *remote_, options);
    EXPECT_TRUE(database) << database.error().message;
    return database ? std::move(*database) : nullptr;
  }

  test::ScratchDirectory scratch_;
  std::optional<Remote> remote_;
};

// Three rounds, each a conflict met and resolved while four threads read
// B back to back: queries on the database handle and on a further
// connection, and read transactions on each. Every resolution succeeds on
// its first call and no read fails.
TEST_F(ResolutionBesideReaders, SucceedsOnItsFirstCallWhileReadTransactionsComeAndGo) {
  auto a = open("a");
  auto b = open("b");
  ASSERT_TRUE(a && b);
  run(*a, "CREATE TABLE t(v INTEGER)");
  run(*a, "INSERT INTO t VALUES (0)");
  ASSERT_TRUE(std::holds_alternative<SyncResult::Published>(a->sync().value().outcome));
  ASSERT_TRUE(std::holds_alternative<SyncResult::Pulled>(b->sync().value().outcome));
  auto connection = b->connect();
  ASSERT_TRUE(connection) << connection.error().message;

  Readers readers;
  readers.add([&]() -> std::optional<std::string> {
    auto rows = b->query("SELECT count(*) FROM t");
    if (!rows) return rows.error().message;
    return std::nullopt;
  });
  readers.add([&]() -> std::optional<std::string> {
    auto rows = (*connection)->query("SELECT max(v) FROM t");
    if (!rows) return rows.error().message;
    return std::nullopt;
  });
  readers.add([&] { return read_transaction(*b); });
  readers.add([&] { return read_transaction(**connection); });

  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    run(*a, "INSERT INTO t VALUES (" + std::to_string(round) + ")");
    ASSERT_TRUE(std::holds_alternative<SyncResult::Published>(a->sync().value().outcome));
    for (int i = 0; i < 3; ++i) run(*b, "INSERT INTO t VALUES (" + std::to_string(-round) + ")");
    auto lost = b->sync();
    ASSERT_TRUE(lost) << lost.error().message;
    ASSERT_TRUE(std::holds_alternative<SyncResult::Conflict>(lost->outcome));

    auto resolved = b->resolve_conflict();
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_TRUE(resolved->quarantined_transaction_ids.empty());
  }
  const std::uint64_t reads = readers.reads();
  readers.stop();
  EXPECT_EQ(readers.failures(), 0u) << "of " << reads << "; the first: "
                                    << readers.first_failure();

  auto published = b->sync();
  ASSERT_TRUE(published) << published.error().message;
  EXPECT_TRUE(std::holds_alternative<SyncResult::Published>(published->outcome));
  // Nothing lost: A's four rows and B's nine, on both sides.
  ASSERT_TRUE(std::holds_alternative<SyncResult::Pulled>(a->sync().value().outcome));
  for (Database* database : {a.get(), b.get()}) {
    auto rows = database->query("SELECT v FROM t");
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(rows->rows().size(), 13u);
  }
  auto closed = (*connection)->close();
  EXPECT_TRUE(closed) << closed.error().message;
}

// A read transaction open on B when a sync starts, and a plain query of
// another thread on the same handle, which runs inside that transaction:
// the sync waits for the transaction, and the query (whose read-only check
// is answered from what the connection published) and the commit pass the
// waiting sync rather than queueing behind it. Queued, the query held the
// handle's lock that the commit needs until the sync gave up, on the
// database handle and on a further connection alike.
TEST_F(ResolutionBesideReaders, CallsInsideATransactionPassASyncWaitingForIt) {
  auto b = open("b");
  ASSERT_TRUE(b);
  run(*b, "CREATE TABLE t(v INTEGER)");
  auto connection = b->connect();
  ASSERT_TRUE(connection) << connection.error().message;
  Connection& extra = **connection;
  struct Case {
    const char* handle;
    std::function<Result<void>()> begin;
    std::function<Result<Rows>(const std::string&)> query;
    std::function<Result<void>()> commit;
  };
  const std::vector<Case> cases = {
      {"database handle", [&] { return b->application_transaction_begin(0); },
       [&](const std::string& sql) { return b->query(sql); },
       [&] { return b->application_transaction_commit(); }},
      {"further connection", [&] { return extra.application_transaction_begin(0); },
       [&](const std::string& sql) { return extra.query(sql); },
       [&] { return extra.application_transaction_commit(); }},
  };
  int row = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.handle);
    run(*b, "INSERT INTO t VALUES (" + std::to_string(++row) + ")");
    ASSERT_TRUE(each.begin());
    ASSERT_TRUE(each.query("SELECT count(*) FROM t"));
    std::optional<Result<SyncResult>> synced;
    std::thread sync([&] { synced.emplace(b->sync()); });
    // Long enough for the sync to be waiting for the transaction; had it
    // not started yet, the calls below simply go first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::optional<Result<Rows>> rows;
    // A text not judged before, so that its read-only check is asked for.
    std::thread reader(
        [&] { rows.emplace(each.query("SELECT max(v) FROM t WHERE v < " + std::to_string(row))); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto committed = each.commit();
    reader.join();
    sync.join();
    ASSERT_TRUE(rows && *rows) << (rows ? rows->error().message : "no result");
    EXPECT_TRUE(committed) << committed.error().message;
    ASSERT_TRUE(synced && *synced) << (synced ? synced->error().message : "no result");
    EXPECT_TRUE(std::holds_alternative<SyncResult::Published>((*synced)->outcome));
  }
  auto closed = extra.close();
  EXPECT_TRUE(closed) << closed.error().message;
}

// Connections opened back to back while a conflict is resolved: each opens
// and reads the database as it was before the resolution or as it is
// after, never a part of it, and each is brought over by the resolution
// (reading the resolved database afterwards) whenever it was opened.
TEST_F(ResolutionBesideReaders, ConnectionsOpenedDuringItReadOneSideAndEndOnTheResolvedDatabase) {
  auto a = open("a");
  auto b = open("b");
  ASSERT_TRUE(a && b);
  run(*a, "CREATE TABLE t(v INTEGER)");
  ASSERT_TRUE(std::holds_alternative<SyncResult::Published>(a->sync().value().outcome));
  ASSERT_TRUE(std::holds_alternative<SyncResult::Pulled>(b->sync().value().outcome));
  run(*a, "INSERT INTO t VALUES (0)");
  ASSERT_TRUE(std::holds_alternative<SyncResult::Published>(a->sync().value().outcome));
  constexpr std::size_t kPending = 300;
  for (std::size_t row = 1; row <= kPending; ++row) {
    run(*b, "INSERT INTO t VALUES (" + std::to_string(row) + ")");
  }
  auto lost = b->sync();
  ASSERT_TRUE(lost) << lost.error().message;
  ASSERT_TRUE(std::holds_alternative<SyncResult::Conflict>(lost->outcome));

  std::atomic<bool> resolved_yet{false};
  std::vector<std::unique_ptr<Connection>> opened;
  std::vector<std::string> failures;
  std::thread opener([&] {
    while (!resolved_yet.load()) {
      auto connection = b->connect();
      if (!connection) {
        failures.push_back("connect: " + connection.error().message);
        continue;
      }
      auto rows = (*connection)->query("SELECT v FROM t");
      if (!rows) {
        failures.push_back("query: " + rows.error().message);
      } else if (rows->rows().size() != kPending && rows->rows().size() != kPending + 1) {
        failures.push_back("rows: " + std::to_string(rows->rows().size()));
      }
      opened.push_back(std::move(*connection));
    }
  });
  auto resolved = b->resolve_conflict();
  resolved_yet = true;
  opener.join();
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_TRUE(resolved->quarantined_transaction_ids.empty());
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures; the first: " << failures[0];
  EXPECT_FALSE(opened.empty());
  for (const auto& connection : opened) {
    auto rows = connection->query("SELECT v FROM t");
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(rows->rows().size(), kPending + 1);
    auto closed = connection->close();
    EXPECT_TRUE(closed) << closed.error().message;
  }
}

}  // namespace
}  // namespace resolution_beside_readers_test
}  // namespace tessoradb::app
