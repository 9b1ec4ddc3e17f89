// Databases over one bucket directory under automatic synchronisation, as a
// host meets them with its real driver: reads of a database whose driver
// keeps pulling what another database writes; a database that read (and so
// made its own first commit) before its first pull; and a database whose
// bucket lost the revision it rests on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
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
#include "app/sdk/sync_result.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::app {
namespace database_auto_sync_test {
namespace {

using Clock = std::chrono::steady_clock;

// Timers of a millisecond, so that the drivers publish and pull many times
// while a test runs.
SyncPolicy eager_policy() {
  auto policy = SyncPolicy::automatic_with(1, 1, 1, 1, 10);
  EXPECT_TRUE(policy) << policy.error().message;
  return policy ? *policy : SyncPolicy{};
}

OpenOptions eager_options() {
  OpenOptions options;
  options.sync_policy = eager_policy();
  return options;
}

std::string hex_of(const Revision& revision) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : revision) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

// Polls `ready` (yielding) for at most two minutes.
bool eventually(const std::function<bool()>& ready) {
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What a database's automatic synchronisation reported, shared with its hook.
struct Reports {
  std::atomic<int> pulled{0};
  std::mutex mutex;
  std::vector<SyncResult> results;  // guarded by `mutex`

  std::shared_ptr<SyncHook> hook() {
    return std::make_shared<SyncHook>([this](const SyncResult& result) {
      if (std::holds_alternative<SyncResult::Pulled>(result.outcome)) ++pulled;
      std::lock_guard guard(mutex);
      results.push_back(result);
    });
  }

  std::optional<SyncResult::Conflict> last_conflict() {
    std::lock_guard guard(mutex);
    for (auto it = results.rbegin(); it != results.rend(); ++it) {
      if (const auto* conflict = std::get_if<SyncResult::Conflict>(&it->outcome)) return *conflict;
    }
    return std::nullopt;
  }
};

// Keeps inserting into `t` of `database` from its own thread until dropped.
class Writer {
 public:
  explicit Writer(Database& database)
      : thread_([this, &database] {
          for (std::int64_t v = 0; !stop_.load(); ++v) {
            auto done = database.execute(
                "INSERT INTO t VALUES (?)",
                integrator::Bindings::positional({integrator::SqlValue::integer(v)}));
            if (!done) failures_.fetch_add(1);
          }
        }) {}
  ~Writer() {
    stop_ = true;
    thread_.join();
  }
  int failures() const { return failures_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  std::thread thread_;
};

class DatabasesUnderAutomaticSync : public ::testing::Test {
 protected:
  void SetUp() override { remote_ = open_remote("bucket"); }

  std::optional<Remote> open_remote(const std::string& name) {
    auto remote = Remote::from_directory((scratch_ / name).string());
    EXPECT_TRUE(remote) << remote.error().message;
    if (!remote) return std::nullopt;
    return std::move(*remote);
  }

  std::unique_ptr<Database> open(const std::string& name, const OpenOptions& options,
                                 const Remote* remote = nullptr) {
    auto database = Database::open_with_remote_and_options(
        scratch_ / name, remote != nullptr ? *remote : *remote_, options);
    EXPECT_TRUE(database) << database.error().message;
    return database ? std::move(*database) : nullptr;
  }

  static void run(Database& database, const std::string& sql) {
    auto done = database.execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

  static DatabaseStatus status_of(Database& database) {
    auto status = database.status();
    EXPECT_TRUE(status) << status.error().message;
    return status ? *status : DatabaseStatus{};
  }

  // A publishes its table of one row; the revision it published.
  Revision publish_table(Database& a) {
    run(a, "CREATE TABLE t(v INTEGER)");
    run(a, "INSERT INTO t VALUES (-1)");
    auto published = a.sync();
    EXPECT_TRUE(published) << published.error().message;
    const auto* form = published ? std::get_if<SyncResult::Published>(&published->outcome)
                                 : nullptr;
    EXPECT_NE(form, nullptr);
    return form != nullptr ? form->revision : Revision{};
  }

  // A database that published its table, then publishes on its own.
  std::unique_ptr<Database> open_publisher() {
    OpenOptions manual;
    manual.sync_policy = SyncPolicy::manual();
    auto a = open("a", manual);
    if (!a) return nullptr;
    publish_table(*a);
    auto automatic = a->set_sync_policy(eager_policy());
    EXPECT_TRUE(automatic) << automatic.error().message;
    return a;
  }

  // Waits until `reader`'s driver has pulled A's table, before any SQL of
  // its own.
  void await_first_pull(Database& reader) {
    ASSERT_TRUE(eventually([&] { return status_of(reader).base_revision.has_value(); }))
        << "the reader never pulled";
  }

  test::ScratchDirectory scratch_;
  std::optional<Remote> remote_;
};

// One read of each kind the host makes, in turn: a query, a read through a
// further connection, a transaction's query, a statement's classification.
std::optional<std::string> read_once(Database& database, Connection& connection, std::uint64_t n) {
  switch (n % 4) {
    case 0: {
      auto rows = database.query("SELECT count(*) FROM t");
      if (!rows) return rows.error().message;
      return std::nullopt;
    }
    case 1: {
      auto rows = connection.query("SELECT max(v) FROM t");
      if (!rows) return rows.error().message;
      return std::nullopt;
    }
    case 2: {
      if (auto begun = database.application_transaction_begin(0); !begun) {
        return begun.error().message;
      }
      auto rows = database.application_transaction_query("SELECT min(v) FROM t",
                                                         integrator::Bindings(),
                                                         QueryEngine::Sqlite);
      auto committed = database.application_transaction_commit();
      if (!rows) return rows.error().message;
      if (!committed) return committed.error().message;
      return std::nullopt;
    }
    default: {
      auto kind = database.application_statement_kind("SELECT v FROM t WHERE v > 0");
      if (!kind) return kind.error().message;
      return std::nullopt;
    }
  }
}

// B's driver pulls A's continuous writes, each pull's switch holding B's
// session for itself a moment; B's reads that meet it wait for it, within
// their busy timeout (the default 5 s), instead of failing.
TEST_F(DatabasesUnderAutomaticSync, ReadsWaitForTheDriversPullsAndNeverFail) {
  auto a = open_publisher();
  ASSERT_TRUE(a);
  Reports reports;
  OpenOptions reader = eager_options();
  reader.on_sync = reports.hook();
  auto b = open("b", reader);
  ASSERT_TRUE(b);
  ASSERT_NO_FATAL_FAILURE(await_first_pull(*b));
  auto connection = b->connect();
  ASSERT_TRUE(connection) << connection.error().message;

  std::uint64_t reads = 0;
  std::uint64_t failed = 0;
  std::string first_failure;
  int pulled = 0;
  {
    Writer writer(*a);
    const int pulled_before = reports.pulled.load();
    const auto deadline = Clock::now() + std::chrono::minutes(3);
    while ((reads < 3000 || pulled < 20) && Clock::now() < deadline) {
      if (auto failure = read_once(*b, **connection, reads); failure) {
        if (failed++ == 0) first_failure = *failure;
      }
      ++reads;
      pulled = reports.pulled.load() - pulled_before;
    }
    EXPECT_EQ(writer.failures(), 0);
  }
  EXPECT_EQ(failed, 0u) << "of " << reads << " reads; the first: " << first_failure;
  EXPECT_GE(reads, 3000u);
  EXPECT_GE(pulled, 20) << "the driver pulled too rarely for the reads to meet it";
  auto closed = (*connection)->close();
  EXPECT_TRUE(closed) << closed.error().message;
}

// The same with a busy timeout of zero: B's reads go on while its driver
// pulls (the pull's bracket lets them pass until its switch), so they are
// answered throughout; a read that meets the switch itself may only be
// refused at once, with the retryable busy error.
TEST_F(DatabasesUnderAutomaticSync, WithoutABusyTimeoutReadsGoOnBesideThePulls) {
  auto a = open_publisher();
  ASSERT_TRUE(a);
  Reports reports;
  OpenOptions reader = eager_options();
  reader.connection.timeout_ms = 0;
  reader.on_sync = reports.hook();
  auto b = open("b", reader);
  ASSERT_TRUE(b);
  ASSERT_NO_FATAL_FAILURE(await_first_pull(*b));

  std::uint64_t answered = 0;
  std::uint64_t refused = 0;
  int pulled = 0;
  {
    Writer writer(*a);
    const int pulled_before = reports.pulled.load();
    const auto deadline = Clock::now() + std::chrono::minutes(3);
    while ((answered < 3000 || pulled < 20) && Clock::now() < deadline) {
      auto rows = b->query("SELECT count(*) FROM t");
      if (rows) {
        ++answered;
      } else {
        ++refused;
        EXPECT_EQ(rows.error().message, "session handle has an active local operation");
        EXPECT_EQ(rows.error().code, "database_busy");
        EXPECT_EQ(rows.error().error_class, kClassRetryLater);
      }
      pulled = reports.pulled.load() - pulled_before;
    }
    EXPECT_EQ(writer.failures(), 0);
  }
  EXPECT_GE(answered, 3000u) << refused << " refused";
  EXPECT_GE(pulled, 20) << "the driver pulled too rarely for the reads to meet it";
}

// B, opened beside A over the still empty bucket, reads before its first
// pull, so its first attach commits the settings of an empty database on
// its own; once A has published, that commit loses to A's head. It is
// nothing B's host wrote, so B's driver rebases it away and B comes to read
// A's table by itself. C, which wrote a table of its own meanwhile, meets a
// real conflict and keeps it for its host.
TEST_F(DatabasesUnderAutomaticSync, AFirstAttachBeforeTheFirstPullNeverConflicts) {
  OpenOptions manual;
  manual.sync_policy = SyncPolicy::manual();
  auto a = open("a", manual);
  auto b = open("b", manual);
  auto c = open("c", manual);
  ASSERT_TRUE(a && b && c);
  auto early = b->query("SELECT count(*) FROM sqlite_master");
  ASSERT_TRUE(early) << early.error().message;
  run(*c, "CREATE TABLE mine(x INTEGER)");
  const Revision head = publish_table(*a);
  for (Database* database : {b.get(), c.get()}) {
    const DatabaseStatus before = status_of(*database);
    EXPECT_FALSE(before.base_revision.has_value());
    EXPECT_GE(before.pending_commit_count, 1u);
    auto automatic = database->set_sync_policy(eager_policy());
    ASSERT_TRUE(automatic) << automatic.error().message;
  }

  ASSERT_TRUE(eventually([&] {
    auto rows = b->query("SELECT count(*) FROM t");
    return rows.has_value();
  })) << "B never came to read A's table; state " << status_of(*b).state;
  const DatabaseStatus pulled = status_of(*b);
  EXPECT_EQ(pulled.base_revision, std::optional<Revision>(head));
  EXPECT_EQ(pulled.pending_commit_count, 0u);
  EXPECT_NE(pulled.state, "conflict");
  EXPECT_FALSE(pulled.conflict_revision.has_value());

  ASSERT_TRUE(eventually([&] { return status_of(*c).state == "conflict"; }))
      << "C's own table was rebased without its host";
  const DatabaseStatus conflicted = status_of(*c);
  EXPECT_EQ(conflicted.conflict_revision, std::optional<Revision>(head));
  EXPECT_GE(conflicted.pending_commit_count, 2u);
}

// A's bucket loses the revision A rests on: the bucket directory is removed,
// or A is opened again over another, empty bucket. A sync says so, naming
// that revision; resolving says so too, with the hint to restore the data;
// the automatic driver reports the same; nothing local is lost.
TEST_F(DatabasesUnderAutomaticSync, ABucketThatLostTheBaseSaysSoAndKeepsLocalWork) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "another, empty bucket" : "the bucket directory removed");
    const std::string name = replaced ? "replaced" : "emptied";
    std::optional<Remote> home = open_remote(name + "-bucket");
    std::optional<Remote> other;
    ASSERT_TRUE(home);
    Reports reports;
    OpenOptions manual;
    manual.sync_policy = SyncPolicy::manual();
    auto a = open(name, manual, &*home);
    ASSERT_TRUE(a);
    const Revision base = publish_table(*a);
    if (replaced) {
      ASSERT_TRUE(a->close());
      a.reset();
      other = open_remote("other");
      ASSERT_TRUE(other);
      a = open(name, manual, &*other);
      ASSERT_TRUE(a);
    } else {
      std::filesystem::remove_all(scratch_ / (name + "-bucket"));
    }
    run(*a, "INSERT INTO t VALUES (2)");
    const std::string lost = "remote bucket no longer holds base revision " + hex_of(base);

    auto synced = a->sync();
    ASSERT_TRUE(synced) << synced.error().message;
    const auto* conflict = std::get_if<SyncResult::Conflict>(&synced->outcome);
    ASSERT_NE(conflict, nullptr);
    EXPECT_EQ(conflict->reason, lost);
    EXPECT_EQ(conflict->revision, std::nullopt);

    auto resolved = a->resolve_conflict();
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message, lost);
    EXPECT_EQ(resolved.error().code, "data_missing");
    EXPECT_EQ(resolved.error().hint,
              "Restore the missing retained data or open another revision.");
    EXPECT_EQ(resolved.error().error_class, kClassDataOrEnvironment);

    OpenOptions automatic = manual;
    automatic.sync_policy = eager_policy();
    automatic.on_sync = reports.hook();
    ASSERT_TRUE(a->close());
    a = open(name, automatic, replaced ? &*other : &*home);
    ASSERT_TRUE(a);
    ASSERT_TRUE(eventually([&] { return reports.last_conflict().has_value(); }));
    EXPECT_EQ(reports.last_conflict()->reason, lost);
    ASSERT_TRUE(eventually([&] { return status_of(*a).state == "conflict"; }));

    const DatabaseStatus status = status_of(*a);
    EXPECT_EQ(status.base_revision, std::optional<Revision>(base));
    EXPECT_EQ(status.pending_commit_count, 1u);
    auto rows = a->query("SELECT v FROM t ORDER BY v");
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(rows->size(), 2u);
    ASSERT_TRUE(a->close());
  }
}

}  // namespace
}  // namespace database_auto_sync_test
}  // namespace tessoradb::app
