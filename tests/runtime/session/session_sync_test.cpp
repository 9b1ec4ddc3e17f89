// Sessions syncing through their own local side: two sessions over their
// own directories share one bucket directory. The bracket keeps a won
// outcome when a connection is mid-transaction and applies it later; owner
// threads are refused before any wait; only the outcome a bracket itself
// applied answers for the caller's.
#include "runtime/session/session_sync_port.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "runtime/session/session_connect.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/sync/exchange_context.hpp"
#include "runtime/sync/sync_operation.hpp"
#include "sqlite_session_fixture.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::runtime {
namespace {

using test_sqlite_session::none;
using test_sqlite_session::ok;
using Port = SessionSyncPort<SqliteSessionState>;

constexpr auto kProfile = SqliteEngineProfile::WalExclusiveV1;
constexpr std::string_view kRecursive = "recursive local-owner entry is refused";
constexpr std::string_view kAutocommit = "local synchronization requires SQLite autocommit mode";

// One client: a session over its own directory, one connection, the
// session's sync port and an exchange context over the shared bucket.
struct Client {
  Client(const std::filesystem::path& root, std::string_view client_id,
         const std::filesystem::path& bucket_directory)
      : directory(root / client_id),
        session(open(directory, client_id)),
        connection(ok(connect(*session))),
        port(session),
        context(ok(ExchangeContext::with_platform_transfers(
            ok(FilesystemBucketStorage::open(bucket_directory)), nullptr, 4, 4,
            std::make_shared<NoCollection>()))) {}

  ~Client() { (void)session->close(); }

  static std::shared_ptr<SqliteSession> open(const std::filesystem::path& directory,
                                             std::string_view client_id) {
    auto session = SqliteSession::open(
        DirectoryStoreOpener{directory / "local",
                             test_local_branch::options(64, kProfile, std::nullopt, client_id)},
        SqliteConfig{(directory / "app.db").string(), {}}, kProfile);
    if (!session) throw std::runtime_error(session.error().debug_string());
    return std::move(*session);
  }

  void execute(std::string sql) { ok(connection.execute(std::move(sql), none())); }

  BranchStatus status() { return ok(session->status()); }

  // Prepares every pending commit and publishes it, applying nothing.
  PublicationOutcome exchange() {
    auto prepared = ok(port.prepare_sync(std::nullopt));
    if (!prepared) throw std::runtime_error("nothing to prepare");
    return ok(context.exchange(*prepared));
  }

  PublishedSync publish() {
    PublicationOutcome outcome = exchange();
    if (!std::holds_alternative<PublishedSync>(outcome)) throw std::runtime_error("not published");
    return std::get<PublishedSync>(outcome);
  }

  struct NoCollection final : CollectorPort {
    Result<CollectionReport> collect(std::uint64_t, bool) override { return CollectionReport{}; }
  };

  std::filesystem::path directory;
  std::shared_ptr<SqliteSession> session;
  SqliteSessionRuntime connection;
  Port port;
  ExchangeContext context;
};

class SessionSyncTest : public ::testing::Test {
 protected:
  std::filesystem::path bucket() const { return scratch_.path() / "bucket"; }
  std::unique_ptr<Client> client(std::string_view id) {
    return std::make_unique<Client>(scratch_.path(), id, bucket());
  }

  // Client A with one table, published but not applied.
  PublishedSync publish_first() {
    first_ = client("client-a");
    first_->execute("CREATE TABLE t(x)");
    return first_->publish();
  }

  test::ScratchDirectory scratch_;
  std::unique_ptr<Client> first_;
};

// One whole operation: the exchange as a work item on a thread of its own
// (reading the pieces through the database owner from there), then the
// completion on this one.
std::optional<PublicationOutcome> sync_stepwise(Client& client) {
  SyncOperation operation = ok(SyncOperation::start(client.port, std::nullopt));
  SyncExchangeWork work = ok(operation.begin_exchange(operation.request()));
  Result<std::optional<PublicationOutcome>> result;
  std::thread exchanger([&] { result = work.execute(client.context); });
  exchanger.join();
  const std::optional<PublicationOutcome> outcome =
      ok(operation.finish_exchange(std::move(work), std::move(result)));
  SyncCompletionStart start = ok(operation.begin_completion(operation.request(), outcome));
  const auto& completion = std::get<SyncCompletionWork>(start);
  return ok(operation.finish_completion(completion, completion.execute(client.port)));
}

TEST_F(SessionSyncTest, StepwiseSyncAdvancesTheWinnerAndLeavesTheLoserOnItsBase) {
  auto a = client("client-a");
  auto b = client("client-b");
  a->execute("CREATE TABLE t(x)");
  a->execute("INSERT INTO t VALUES (1)");
  b->execute("CREATE TABLE u(y)");

  const auto won = sync_stepwise(*a);
  ASSERT_TRUE(won && std::holds_alternative<PublishedSync>(*won));
  const BranchStatus a_status = a->status();
  EXPECT_EQ(a_status.base_revision, std::get<PublishedSync>(*won).revision);
  EXPECT_EQ(a_status.pending_commits, 0u);
  EXPECT_EQ(a_status.frozen_identifier, std::nullopt);

  const auto lost = sync_stepwise(*b);
  ASSERT_TRUE(lost && std::holds_alternative<SyncConflict>(*lost));
  const BranchStatus b_status = b->status();
  EXPECT_EQ(b_status.base_revision, std::nullopt);
  EXPECT_GT(b_status.pending_commits, 0u);

  // The winner's next commit builds on its new base.
  a->execute("INSERT INTO t VALUES (2)");
  const auto next = sync_stepwise(*a);
  ASSERT_TRUE(next && std::holds_alternative<PublishedSync>(*next));
  EXPECT_EQ(std::get<PublishedSync>(*next).base_revision, a_status.base_revision);
  EXPECT_EQ(ok(SyncOperation::start(a->port, std::nullopt)).request().prepared, std::nullopt);
}

TEST_F(SessionSyncTest, AnOpenTransactionHoldsTheOutcomeUntilTheNextBracket) {
  const PublishedSync won = publish_first();
  auto& a = first_;
  const std::optional<Digest> base_before = a->status().base_revision;

  a->execute("BEGIN");
  a->execute("INSERT INTO t VALUES (1)");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto applied = a->port.apply_sync(won);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind(), ErrorKind::ContractViolation);
    EXPECT_EQ(applied.error().message(), kAutocommit);
    EXPECT_EQ(a->session->held_publication(), won);
  }
  // The outcome held first stays: it is the frozen prefix's.
  PublishedSync later = won;
  later.head_epoch += 1;
  EXPECT_FALSE(a->port.apply_sync(later));
  EXPECT_EQ(a->session->held_publication(), won);
  EXPECT_EQ(a->status().base_revision, base_before);
  EXPECT_FALSE(record_held_publication(*a->session));
  EXPECT_FALSE(clear_quarantines(*a->session));

  a->execute("COMMIT");
  EXPECT_EQ(ok(record_held_publication(*a->session)), true);
  EXPECT_EQ(a->session->held_publication(), std::nullopt);
  EXPECT_EQ(a->status().base_revision, won.revision);
  EXPECT_EQ(ok(a->port.apply_sync(won)), false);
  EXPECT_EQ(ok(record_held_publication(*a->session)), false);
  EXPECT_EQ(ok(clear_quarantines(*a->session)), 0u);
}

TEST_F(SessionSyncTest, AHeldOutcomeAppliedByTheNextApplyAnswersForIt) {
  const PublishedSync won = publish_first();
  auto& a = first_;
  a->execute("BEGIN");
  ASSERT_FALSE(a->port.apply_sync(won));
  a->execute("COMMIT");

  // Its bracket applies the held outcome, which is the one asked for.
  EXPECT_EQ(ok(a->port.apply_sync(won)), true);
  EXPECT_EQ(a->status().base_revision, won.revision);
}

TEST_F(SessionSyncTest, OnlyTheOutcomeTheBracketAppliedAnswersWithoutAJob) {
  const PublishedSync won = publish_first();
  auto& a = first_;
  // The same prefix and revision under a later head: applying it does what
  // applying `won` would, but it is another outcome.
  PublishedSync replacement = won;
  replacement.head_epoch += 1;

  // Held, then applied by another bracket, which another outcome of the
  // same prefix follows into the slot, all before this call's bracket.
  a->session->hold_publication(won);
  a->port.set_before_bracket_for_testing([&] {
    EXPECT_EQ(ok(a->session->record_held_publication_unchecked()), won);
    a->session->hold_publication(replacement);
  });
  // The bracket applies the replacement; `won` then needs its own job,
  // which finds it already the base.
  EXPECT_EQ(ok(a->port.apply_sync(won)), false);
  EXPECT_EQ(a->session->held_publication(), std::nullopt);
  EXPECT_EQ(a->status().base_revision, won.revision);
}

TEST_F(SessionSyncTest, AnOutcomeForAnotherPrefixChangesNothing) {
  const PublishedSync won = publish_first();
  auto& a = first_;
  PublishedSync other = won;
  other.identifier = test_local_branch::revision('z');
  const BranchStatus before = a->status();

  auto applied = a->port.apply_sync(other);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "publication outcome is not for the frozen sync job");
  const BranchStatus after = a->status();
  EXPECT_EQ(after.base_revision, before.base_revision);
  EXPECT_EQ(after.frozen_identifier, won.identifier);
  EXPECT_EQ(after.pending_commits, before.pending_commits);
  EXPECT_EQ(a->session->held_publication(), std::nullopt);
}

// A held outcome that cannot be applied fails the bracket that took it,
// once: it is gone afterwards, and the outcome that bracket was given is
// not kept in its place. Closing drops such a failure.
TEST_F(SessionSyncTest, AHeldOutcomeThatCannotApplyFailsOneBracketAndIsGone) {
  const PublishedSync won = publish_first();
  auto& a = first_;
  PublishedSync foreign = won;
  foreign.identifier = test_local_branch::revision('z');

  a->session->hold_publication(foreign);
  auto applied = a->port.apply_sync(won);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "publication outcome is not for the frozen sync job");
  EXPECT_EQ(a->session->held_publication(), std::nullopt);
  EXPECT_EQ(ok(a->port.apply_sync(won)), true);

  a->session->hold_publication(foreign);
  EXPECT_TRUE(a->session->close());
}

TEST_F(SessionSyncTest, ClosingTheSessionAppliesTheHeldOutcome) {
  const PublishedSync won = publish_first();
  auto& a = first_;
  a->execute("BEGIN");
  ASSERT_FALSE(a->port.apply_sync(won));
  ASSERT_TRUE(a->session->close());

  auto reopened = Client::open(a->directory, "client-a");
  EXPECT_EQ(ok(reopened->status()).base_revision, won.revision);
  EXPECT_EQ(ok(reopened->status()).pending_commits, 0u);
  EXPECT_TRUE(reopened->close());
}

// Synchronising from one of the session's own owner threads would wait for
// the very call that thread serves: it is refused at once instead (a hang
// here trips the test's timeout).
TEST_F(SessionSyncTest, OwnerThreadsAreRefusedBeforeAnyWait) {
  const PublishedSync won = publish_first();
  auto& a = first_;
  auto refusal = [&a, &won](bool prepare) -> Result<std::string> {
    if (prepare) {
      auto prepared = a->port.prepare_sync(std::nullopt);
      return prepared ? std::string("prepared") : prepared.error().message();
    }
    auto applied = a->port.apply_sync(won);
    return applied ? std::string("applied") : applied.error().message();
  };
  for (const bool prepare : {true, false}) {
    SCOPED_TRACE(prepare ? "prepare" : "apply");
    EXPECT_EQ(ok(a->session->branch_client().call([&](LocalBranch&) { return refusal(prepare); })),
              kRecursive);
    EXPECT_EQ(ok(a->connection.call([&](SqliteSessionState&) { return refusal(prepare); })),
              kRecursive);
  }
  // The session is usable afterwards.
  EXPECT_EQ(ok(a->port.apply_sync(won)), true);
}

TEST_F(SessionSyncTest, PieceSourceReadsThroughTheDatabaseOwnerUntilItCloses) {
  auto a = client("client-a");
  a->execute("CREATE TABLE t(x)");
  auto prepared = ok(a->port.prepare_sync(std::nullopt));
  ASSERT_TRUE(prepared);
  const Digest resident = prepared->snapshot().piece_digests.front();
  BranchPieceSource source(a->session->branch_client());

  auto bytes = ok(source.read_piece(resident));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), kPageBytes);
  EXPECT_EQ(ok(source.read_piece(test_local_branch::revision('z'))), std::nullopt);

  ASSERT_TRUE(a->session->close());
  auto closed = source.read_piece(resident);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "local owner is closed");
}

// Maintenance a connection owner had queued (a soft checkpoint, a prefetch
// install) has finished before the bracket holds, although its client lane,
// where the quiescence probe runs, is served first.
TEST_F(SessionSyncTest, TheBracketWaitsForMaintenanceQueuedBeforeIt) {
  auto a = client("client-a");
  a->execute("CREATE TABLE t(x)");
  const auto& owner = a->connection.owner()->client();
  std::latch release(1);
  std::atomic<bool> maintained = false;
  auto busy = ok(owner.submit_unguarded([&](SqliteSessionState&) -> Result<void> {
    release.wait();
    return {};
  }));
  auto maintenance = ok(owner.submit_unguarded(
      [&](SqliteSessionState&) -> Result<void> {
        // Long enough that a bracket not waiting for it would finish first.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        maintained = true;
        return {};
      },
      OwnerLane::Maintenance));

  std::atomic<bool> maintained_when_held = false;
  std::thread bracket([&] {
    auto guard = begin_local_operation_with_publication(*a->session, nullptr);
    EXPECT_TRUE(guard) << guard.error().debug_string();
    maintained_when_held = maintained.load();
  });
  // Gives the bracket time to queue its work behind the busy job.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.count_down();
  bracket.join();
  EXPECT_TRUE(maintained_when_held);
  EXPECT_TRUE(std::move(busy).wait());
  EXPECT_TRUE(std::move(maintenance).wait());
}

TEST_F(SessionSyncTest, ClosedAndDroppedConnectionsAreNeitherFencedNorProbed) {
  auto a = client("client-a");
  a->execute("CREATE TABLE t(x)");
  // A connection left mid-transaction would fail the bracket; closed, it is
  // forgotten.
  SqliteSessionRuntime second = ok(connect(*a->session));
  ok(second.execute("BEGIN", none()));
  EXPECT_FALSE(a->port.prepare_sync(std::nullopt));
  ASSERT_TRUE(second.close());
  EXPECT_EQ(ok(a->session->live_connections()).size(), 1u);
  EXPECT_TRUE(ok(a->port.prepare_sync(std::nullopt)));
}

// A session bound to one exact revision never changes its branch: every
// operation is refused once its bracket holds, and a failed bracket keeps no
// outcome for later.
TEST_F(SessionSyncTest, AnExactRevisionSessionRefusesAfterItsBracketAndHoldsNothing) {
  const PublishedSync won = publish_first();

  auto spawned = spawn_captured(
      DirectoryStoreOpener{scratch_.path() / "exact" / "local",
                           test_local_branch::options(64, kProfile, std::nullopt, "client-c")},
      SqliteConfig{(scratch_.path() / "exact" / "app.db").string(), {}}, kProfile,
      *platform::FileSystem::os());
  ASSERT_TRUE(spawned) << spawned.error().debug_string();
  spawned->exact_revision = true;
  auto exact = std::make_shared<SqliteSession>(std::move(*spawned));
  Port port(exact);

  constexpr std::string_view kReadOnly =
      "exact-revision session cannot mutate local publication state";
  auto message = [](const auto& result) {
    return result ? std::string("succeeded") : result.error().message();
  };
  EXPECT_EQ(message(port.prepare_sync(std::nullopt)), kReadOnly);
  EXPECT_EQ(message(port.apply_sync(won)), kReadOnly);
  EXPECT_EQ(message(clear_quarantines(*exact)), kReadOnly);
  EXPECT_EQ(ok(record_held_publication(*exact)), false);
  EXPECT_EQ(port.prepare_sync(std::nullopt).error().kind(), ErrorKind::ReadOnlyRevision);

  ASSERT_TRUE(exact->close());
  EXPECT_EQ(message(port.apply_sync(won)), "tessoradb session is closed");
  EXPECT_EQ(exact->held_publication(), std::nullopt);
}

// Statements of other threads wait at the gate while a bracket runs and go
// on afterwards; every commit is eventually published.
TEST_F(SessionSyncTest, SyncsInterleaveWithStatementsOnOtherThreads) {
  auto a = client("client-a");
  a->execute("CREATE TABLE t(x)");
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int row = 0; row < 40; ++row) {
      auto inserted = a->connection.execute("INSERT INTO t VALUES (1)", none());
      EXPECT_TRUE(inserted) << inserted.error().debug_string();
    }
    done = true;
  });
  while (!done) {
    auto outcome = sync_stepwise(*a);
    if (outcome) {
      EXPECT_TRUE(std::holds_alternative<PublishedSync>(*outcome));
    }
  }
  writer.join();
  (void)sync_stepwise(*a);
  EXPECT_EQ(a->status().pending_commits, 0u);
  EXPECT_EQ(test_sqlite_session::single_integer(
                ok(a->connection.execute("SELECT count(*) FROM t", none()))),
            40);
}

}  // namespace
}  // namespace tessoradb::runtime
