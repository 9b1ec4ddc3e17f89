// Sparse sessions end to end: session A writes an indexed table over its own
// directory and publishes it to a bucket directory; session B opens over an
// empty directory bound to that bucket and answers A's queries from pages it
// fetches on demand, with and without prefetch, or pinned to one revision.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "runtime/branch/branch_catalogue.hpp"
#include "runtime/prefetch/sparse_remote.hpp"
#include "runtime/session/session_connect.hpp"
#include "runtime/session/session_spawn.hpp"
#include "runtime/session/session_sync_port.hpp"
#include "runtime/session/sparse_binding.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/sync/collection/collector.hpp"
#include "runtime/sync/exchange_context.hpp"
#include "sqlite_session_fixture.hpp"
#include "support/scratch_directory.hpp"
#include "support/scripted_bucket.hpp"

namespace tessoradb::runtime {
namespace {

using test_sqlite_session::none;
using test_sqlite_session::ok;
using test_sqlite_session::single_integer;

constexpr auto kSparseProfile = SqliteEngineProfile::WalExclusiveV1;
constexpr int kSparseRows = 20000;

struct NoSparseCollection final : CollectorPort {
  Result<CollectionReport> collect(std::uint64_t, bool) override { return CollectionReport{}; }
};

// The writer: a session over its own directory that publishes every commit.
struct SparseWriter {
  SparseWriter(const std::filesystem::path& directory, const std::filesystem::path& bucket)
      : session(ok(SqliteSession::open(
            DirectoryStoreOpener{directory / "local", test_local_branch::options(
                                                          4096, kSparseProfile, std::nullopt, "a")},
            SqliteConfig{(directory / "app.db").string(), {}}, kSparseProfile))),
        connection(ok(connect(*session))),
        port(session),
        context(ok(ExchangeContext::with_platform_transfers(
            ok(FilesystemBucketStorage::open(bucket)), nullptr, 4, 4,
            std::make_shared<NoSparseCollection>()))) {}
  ~SparseWriter() { (void)session->close(); }

  void execute(std::string sql) { ok(connection.execute(std::move(sql), none())); }

  // Every pending commit published; the revision it made.
  Digest publish() {
    auto prepared = ok(port.prepare_sync(std::nullopt));
    if (!prepared) throw std::runtime_error("nothing to publish");
    PublicationOutcome outcome = ok(context.exchange(*prepared));
    auto* published = std::get_if<PublishedSync>(&outcome);
    if (!published) throw std::runtime_error("not published");
    if (!port.apply_sync(*published)) throw std::runtime_error("not applied");
    return published->revision;
  }

  std::shared_ptr<SqliteSession> session;
  SqliteSessionRuntime connection;
  SessionSyncPort<SqliteSessionState> port;
  ExchangeContext context;
};

class SparseSessionTest : public ::testing::Test {
 protected:
  // A's table is written and published once per program, closed, and each
  // case's A reopens a copy of its directory and of the bucket: writing the
  // 20,000 rows was most of each case's time under the sanitizers, and a
  // reopened writer rests on the same published revision.
  static void SetUpTestSuite() {
    published_ = std::make_unique<test::ScratchDirectory>();
    SparseWriter writer(published_->path() / "a", published_->path() / "bucket");
    writer.execute("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT, w INTEGER)");
    writer.execute("CREATE INDEX t_w ON t(w)");
    writer.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kSparseRows) +
        ") INSERT INTO t SELECT i, printf('%0200d', i), i % 97 FROM n");
    published_first_ = writer.publish();
  }
  static void TearDownTestSuite() { published_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(published_first_.has_value());
    for (const char* directory : {"a", "bucket"}) {
      std::filesystem::copy(published_->path() / directory, scratch_.path() / directory,
                            std::filesystem::copy_options::recursive);
    }
    bucket_ = std::make_shared<test::ScriptedBucket>(
        ok(FilesystemBucketStorage::open(scratch_.path() / "bucket")));
    writer_ = std::make_unique<SparseWriter>(scratch_.path() / "a", scratch_.path() / "bucket");
    first_ = published_first_;
    // Reopened with nothing of its own to publish.
    ASSERT_EQ(ok(branch_catalogue::pending_commit_count(
                  BranchAccess::shared(writer_->session->branch_client()))),
              0u);
  }

  // Session B over `name`'s empty directory, bound to the bucket's head or
  // to `revision`.
  Result<std::shared_ptr<SqliteSession>> open_sparse(const std::string& name,
                                                     std::optional<Digest> revision = std::nullopt) {
    auto spawned = spawn_captured(
        DirectoryStoreOpener{scratch_.path() / name / "local",
                             test_local_branch::options(4096, kSparseProfile, std::nullopt, name)},
        SqliteConfig{(scratch_.path() / name / "app.db").string(), {}}, kSparseProfile,
        *platform::FileSystem::os(),
        SparseBinding{SparseBucketStorageSource{bucket_, 4}, revision});
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    return std::make_shared<SqliteSession>(std::move(*spawned));
  }

  std::uint64_t gets() const { return bucket_->calls(test::BucketOperation::Get); }

  std::int64_t count_rows(const SqliteSessionRuntime& connection) {
    return single_integer(ok(connection.execute("SELECT count(*) FROM t", none())));
  }
  std::int64_t point(const SqliteSessionRuntime& connection, std::int64_t key) {
    return single_integer(ok(connection.execute(
        "SELECT w FROM t WHERE k = ?1", SqliteBindings::positional({SqliteValue::integer(key)}))));
  }

  static inline std::unique_ptr<test::ScratchDirectory> published_;
  static inline std::optional<Digest> published_first_;

  test::ScratchDirectory scratch_;
  std::shared_ptr<test::ScriptedBucket> bucket_;
  std::unique_ptr<SparseWriter> writer_;
  std::optional<Digest> first_;
};


// Piece gets while the queries run: a point query touches a few pages of a
// table of several dozen; once fetched they are the branch's own, and a
// reopened session reads them without the bucket.
TEST_F(SparseSessionTest, HeadBindingReadsOnDemandAndKeepsWhatItFetched) {
  const std::uint64_t published_pieces =
      ok(branch_catalogue::piece_count(BranchAccess::shared(writer_->session->branch_client())));
  ASSERT_GT(published_pieces, 20u);
  {
    auto b = ok(open_sparse("b"));
    const std::uint64_t before_connect = gets();
    auto connection = ok(connect(*b));
    const std::uint64_t before = gets();
    EXPECT_EQ(point(connection, 1234), 1234 % 97);
    const std::uint64_t point_gets = gets() - before;
    EXPECT_GT(point_gets, 0u);
    EXPECT_LT(point_gets, 8u) << "connect made " << before - before_connect;
    // A scan touches every page once.
    EXPECT_EQ(count_rows(connection), kSparseRows);
    EXPECT_LE(gets() - before, published_pieces);
    ASSERT_TRUE(b->close());
  }
  auto reopened = ok(open_sparse("b"));
  auto connection = ok(connect(*reopened));
  const std::uint64_t before = gets();
  EXPECT_EQ(point(connection, 1234), 1234 % 97);
  EXPECT_EQ(count_rows(connection), kSparseRows);
  EXPECT_EQ(gets(), before);
  ASSERT_TRUE(reopened->close());
}

// The default options without their background policy: a background wave
// fetches every piece between statements, so with one the statement policy
// finds nothing left to ask for whenever the workers outrun this thread.
PrefetchOptions statement_prefetch_only() {
  PrefetchOptions::Parts parts = PrefetchOptions::defaults().into_parts();
  return ok(PrefetchOptions::create(std::move(parts.statement_policy), nullptr,
                                    std::move(parts.concurrency_policy),
                                    parts.background_target_bytes, parts.memory_budget_bytes,
                                    parts.concurrency, parts.pending_page_maximum));
}

TEST_F(SparseSessionTest, PrefetchRunsOnASparseConnectionAndNeedsOne) {
  auto b = ok(open_sparse("b"));
  auto connection =
      ok(connect_with_prefetch_options(*b, 0, std::nullopt, nullptr, statement_prefetch_only()));
  EXPECT_EQ(point(connection, 77), 77 % 97);
  EXPECT_EQ(count_rows(connection), kSparseRows);
  EXPECT_EQ(count_rows(connection), kSparseRows);
  auto running = ok(connection.prefetch_status());
  ASSERT_TRUE(running);
  EXPECT_EQ(running->state, BackgroundState::NoPolicy);
  // The statement policy asked to fetch ahead: the scan reads pieces the
  // point query never touched. Whether a read then finds a page already
  // fetched depends on the race with the workers, so ready hits are the
  // benchmark's to count, not this test's.
  EXPECT_GT(running->counters.statement_requests, 0u);

  // A second connection without prefetch reports none and reads the same.
  auto plain = ok(connect(*b));
  EXPECT_EQ(ok(plain.prefetch_status()), std::nullopt);
  EXPECT_EQ(point(plain, 78), 78 % 97);

  // Closing the session closes the runtime: no prefetch worker is left.
  ASSERT_TRUE(b->close());
  EXPECT_EQ(test_sqlite_session::connection_owners(), 1u);  // the writer's

  // A local session has nothing to prefetch from.
  auto refused = connect_with_prefetch_options(*writer_->session, 0, std::nullopt, nullptr,
                                               PrefetchOptions::defaults());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(refused.error().message(), "prefetch requires a sparse remote source");
}

// A connection fetches nothing ahead before its first statement has run,
// and a lookup, which jumps from page to page, fetches no read-ahead: with
// prefetch both read exactly what they read without it.
TEST_F(SparseSessionTest, PrefetchFetchesNothingAheadOfAFirstLookup) {
  struct Reads {
    std::uint64_t connect = 0;
    std::uint64_t lookup = 0;
  };
  auto reads_of = [&](const std::string& name, std::optional<PrefetchOptions> options) {
    auto session = ok(open_sparse(name));
    Reads reads;
    const std::uint64_t before_connect = gets();
    auto connection =
        ok(connect_with_prefetch_options(*session, 0, std::nullopt, nullptr, std::move(options)));
    reads.connect = gets() - before_connect;
    const std::uint64_t before = gets();
    EXPECT_EQ(point(connection, 4321), 4321 % 97);
    reads.lookup = gets() - before;
    EXPECT_TRUE(session->close());
    return reads;
  };
  const Reads plain = reads_of("plain", std::nullopt);
  // The background policy would start a wave once the lookup ended, racing
  // the count; its start after the first statement is what `connect` shows.
  const Reads prefetching = reads_of("prefetching", statement_prefetch_only());
  const Reads defaults = reads_of("defaults", PrefetchOptions::defaults());
  EXPECT_EQ(prefetching.connect, plain.connect);
  EXPECT_EQ(prefetching.lookup, plain.lookup);
  EXPECT_EQ(defaults.connect, plain.connect);
}

TEST_F(SparseSessionTest, AConnectionWhoseInstallFailedRefusesWhileAnotherReads) {
  auto b = ok(open_sparse("b"));
  auto broken =
      ok(connect_with_prefetch_options(*b, 0, std::nullopt, nullptr, PrefetchOptions::defaults()));
  auto healthy = ok(connect(*b));
  EXPECT_EQ(point(broken, 5), 5);
  ASSERT_TRUE(broken.call([](SqliteSessionState& state) -> Result<void> {
    mark_prefetch_ambiguous_for_testing(state);
    return {};
  }));
  constexpr std::string_view kAmbiguous =
      "ambiguous local prefetch installation requires close and reopen";
  auto refused = broken.execute("SELECT count(*) FROM t", none());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kAmbiguous);
  auto statement = broken.statement_info("SELECT 1");
  ASSERT_FALSE(statement);
  EXPECT_EQ(statement.error().message(), kAmbiguous);
  EXPECT_EQ(point(healthy, 6), 6);
  EXPECT_TRUE(broken.close());
  ASSERT_TRUE(b->close());
}

// Leaving the prefetch foreground fails after the statement ran. A read
// reports the failure; a write that committed durably is reported committed
// (a host told otherwise would retry it and write twice), and the failure
// stops that connection's next statement instead.
TEST_F(SparseSessionTest, AFailedForegroundLeaveAfterACommitFailsTheNextStatement) {
  struct HookReset {
    ~HookReset() { testing_hooks::prefetch_leave_foreground = nullptr; }
  } reset;
  static constexpr std::string_view kLeaveFailed = "prefetch foreground could not be left";
  auto failing_leave = []() -> Result<void> {
    return std::unexpected(TessoraDbRuntimeError(ErrorKind::Unavailable, std::string(kLeaveFailed)));
  };

  auto b = ok(open_sparse("b"));
  auto reader =
      ok(connect_with_prefetch_options(*b, 0, std::nullopt, nullptr, PrefetchOptions::defaults()));
  auto writer =
      ok(connect_with_prefetch_options(*b, 0, std::nullopt, nullptr, PrefetchOptions::defaults()));
  auto plain = ok(connect(*b));
  EXPECT_EQ(point(reader, 3), 3);
  EXPECT_EQ(point(writer, 4), 4);
  const std::uint64_t pending = ok(plain.status()).pending_commits;

  testing_hooks::prefetch_leave_foreground = failing_leave;
  auto read = reader.execute("SELECT count(*) FROM t", none());
  auto written = writer.execute_observed("INSERT INTO t VALUES (20001, 'new', 1)", none());
  testing_hooks::prefetch_leave_foreground = nullptr;

  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), kLeaveFailed);
  // Nothing was committed, so nothing is deferred: the reader goes on.
  EXPECT_EQ(point(reader, 5), 5);

  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(written->second);
  EXPECT_EQ(ok(plain.status()).pending_commits, pending + 1);
  EXPECT_EQ(single_integer(ok(plain.execute("SELECT count(*) FROM t WHERE k = 20001", none()))), 1);

  auto next = writer.execute("SELECT 1", none());
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind(), ErrorKind::Unavailable);
  EXPECT_EQ(next.error().message(), kLeaveFailed);
  EXPECT_EQ(ok(plain.status()).pending_commits, pending + 1);
  (void)writer.close();
  (void)reader.close();
  ASSERT_TRUE(b->close());
}

// A sparse session freezes its pending commit for a sync while an earlier
// call still holds its admission (a commit running a store compaction does,
// for as long as the compaction takes): the step's barrier is up and waits.
// A read on a sparse connection, with and without prefetch, is answered
// meanwhile, and so are the first calls of a connection opened before the
// step (its busy timeout, the verdict on a text it never judged, the read);
// a write waits for the step and lands after it.
TEST_F(SparseSessionTest, SparseReadsPassASyncStepWaitingForAnEarlierCall) {
  auto b = ok(open_sparse("b"));
  auto plain = ok(connect(*b));
  auto prefetching =
      ok(connect_with_prefetch_options(*b, 0, std::nullopt, nullptr, statement_prefetch_only()));
  ok(plain.execute("CREATE TABLE mine(x)", none()));
  EXPECT_EQ(point(plain, 1234), 1234 % 97);
  EXPECT_EQ(point(prefetching, 4321), 4321 % 97);
  const std::uint64_t pending = ok(plain.status()).pending_commits;
  ASSERT_GT(pending, 0u);
  auto unused = ok(connect(*b));
  SessionSyncPort<SqliteSessionState> port(b);

  std::optional<SessionCallPermit> earlier(ok(b->admission()->enter()));
  std::optional<Result<std::optional<PreparedSync>>> prepared;
  std::thread step([&] { prepared.emplace(port.prepare_sync(std::nullopt)); });
  while (!b->admission()->snapshot().barrier) std::this_thread::yield();

  const SqliteBindings key = SqliteBindings::positional({SqliteValue::integer(1234)});
  const SqliteBindings other = SqliteBindings::positional({SqliteValue::integer(4321)});
  auto read = std::async(std::launch::async, [&] {
    return plain.execute_observed("SELECT w FROM t WHERE k = ?1", key);
  });
  auto read_ahead = std::async(std::launch::async, [&] {
    return prefetching.execute_observed("SELECT w FROM t WHERE k = ?1", other);
  });
  auto first_calls = std::async(std::launch::async, [&]() -> Result<std::int64_t> {
    const std::string text = "SELECT w FROM t WHERE k = 777";
    if (auto set = unused.initialize_busy_timeout(1500); !set) {
      return std::unexpected(std::move(set.error()));
    }
    auto verdict = unused.statement_readonly(text);
    if (!verdict) return std::unexpected(std::move(verdict.error()));
    if (!*verdict) return -1;
    auto rows = unused.execute_observed(text, none());
    if (!rows) return std::unexpected(std::move(rows.error()));
    return single_integer(rows->first);
  });
  const auto limit = std::chrono::seconds(20);
  const bool read_done = read.wait_for(limit) == std::future_status::ready &&
                         read_ahead.wait_for(limit) == std::future_status::ready &&
                         first_calls.wait_for(limit) == std::future_status::ready;
  EXPECT_TRUE(read_done) << "a sparse read waited for the sync step";
  std::atomic<bool> written = false;
  std::thread writer([&] {
    auto inserted = plain.execute_observed("INSERT INTO mine VALUES (1)", none());
    EXPECT_TRUE(inserted) << inserted.error().debug_string();
    written = true;
  });
  EXPECT_FALSE(written);
  earlier.reset();
  step.join();
  writer.join();

  ASSERT_TRUE(read_done);
  for (auto* answered : {&read, &read_ahead}) {
    auto rows = answered->get();
    ASSERT_TRUE(rows) << rows.error().debug_string();
    EXPECT_FALSE(rows->second);
    EXPECT_EQ(single_integer(rows->first), answered == &read ? 1234 % 97 : 4321 % 97);
  }
  const Result<std::int64_t> first_read = first_calls.get();
  ASSERT_TRUE(first_read) << first_read.error().debug_string();
  EXPECT_EQ(*first_read, 777 % 97);
  ASSERT_TRUE(prepared && *prepared) << prepared->error().debug_string();
  ASSERT_TRUE(prepared->value().has_value());
  EXPECT_EQ((*prepared)->value().snapshot().commits.size(), pending)
      << "the write came after the step's freeze";
  EXPECT_EQ(ok(plain.status()).pending_commits, pending + 1);
  (void)unused.close();
  (void)prefetching.close();
  (void)plain.close();
  ASSERT_TRUE(b->close());
}

// Pinned to the first revision after A published a second: the old rows,
// and nothing that could change the branch.
TEST_F(SparseSessionTest, AnExactRevisionSessionReadsItsRevisionAndChangesNothing) {
  writer_->execute("DELETE FROM t WHERE k > 100");
  writer_->publish();

  auto pinned = ok(open_sparse("pinned", first_));
  EXPECT_TRUE(pinned->exact_revision());
  auto connection = ok(connect(*pinned));
  EXPECT_EQ(count_rows(connection), kSparseRows);
  EXPECT_FALSE(connection.execute("DELETE FROM t", none()));
  EXPECT_FALSE(connection.execute("CREATE TABLE u(x)", none()));
  EXPECT_EQ(count_rows(connection), kSparseRows);

  auto checkpointed = connect_with_options(*pinned, 0, CheckpointOptions{}, nullptr);
  ASSERT_FALSE(checkpointed);
  EXPECT_EQ(checkpointed.error().message(),
            "checkpointing is unavailable for an exact-revision session");

  SessionSyncPort<SqliteSessionState> port(pinned);
  auto prepared = port.prepare_sync(std::nullopt);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().kind(), ErrorKind::ReadOnlyRevision);
  EXPECT_EQ(ok(record_held_publication(*pinned)), false);
  EXPECT_EQ(pinned->held_publication(), std::nullopt);
  ASSERT_TRUE(pinned->close());

  // The head binding of a fresh directory reads the second revision.
  auto head = ok(open_sparse("head"));
  auto latest = ok(connect(*head));
  EXPECT_EQ(count_rows(latest), 100);
  ASSERT_TRUE(head->close());
}

// A collection keeping only the newest revision retires the first: a pinned
// session that already read part of it finds the rest gone with
// history_retired, a new pin to it is refused before anything is made, and
// the head binding reads on.
TEST_F(SparseSessionTest, APinBelowTheFloorAfterACollectionIsRetired) {
  writer_->execute("DELETE FROM t WHERE k > 100");
  writer_->publish();
  auto early = ok(open_sparse("early", first_));
  auto reading = ok(connect(*early));
  EXPECT_EQ(point(reading, 7), 7);

  auto collector = ok(Collector::with_platform_reader(
      ok(FilesystemBucketStorage::open(scratch_.path() / "bucket")), 4));
  const CollectionReport report = ok(collector.collect(1, false));
  ASSERT_FALSE(report.deferred);
  ASSERT_GT(report.deleted, 0u);

  auto scanned = reading.execute("SELECT count(*) FROM t", none());
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().kind(), ErrorKind::HistoryRetired) << scanned.error().debug_string();
  EXPECT_TRUE(reading.close());
  ASSERT_TRUE(early->close());

  const std::uint64_t owners = test_sqlite_session::connection_owners();
  auto late = open_sparse("late", first_);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::HistoryRetired);
  EXPECT_EQ(test_sqlite_session::connection_owners(), owners);

  auto head = ok(open_sparse("head"));
  auto latest = ok(connect(*head));
  EXPECT_EQ(count_rows(latest), 100);
  ASSERT_TRUE(head->close());
}

}  // namespace
}  // namespace tessoradb::runtime
