// A session's local side of a sync (`SessionSyncPort`). Its rules are
// those of the session and its bracket, not of SQLite: they run on stand-in
// connections (owner threads keeping a state of the tests' own that can be
// told it is mid-transaction) over a real branch directory, publishing to a
// bucket in memory. The bracket keeps a won outcome when a connection is
// mid-transaction and applies it later; owner threads are refused before
// any wait; only the outcome a bracket itself applied answers for the
// caller's. What needs real SQLite sessions and a shared bucket directory
// comes last: two clients syncing stepwise, and syncs interleaving with
// statements on other threads.
#include "runtime/session/session_sync_port.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/branch/local_branch/commit_request_fixture.hpp"
#include "runtime/session/session_connect.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "runtime/sync/exchange_context.hpp"
#include "runtime/sync/publication.hpp"
#include "runtime/sync/sync_operation.hpp"
#include "sqlite_session_fixture.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

using test_sqlite_session::none;
using test_sqlite_session::ok;
using Port = SessionSyncPort<SqliteSessionState>;

constexpr auto kProfile = SqliteEngineProfile::WalExclusiveV1;
constexpr std::string_view kRecursive = "recursive local-owner entry is refused";
constexpr std::string_view kOtherPrefix = "publication outcome is not for the frozen sync job";
constexpr std::string_view kReadOnly = "exact-revision session cannot mutate local publication state";
constexpr std::string_view kMidTransaction = "stand-in connection is mid-transaction";

// What a connection owner keeps, for the stand-in tests: a close that
// always succeeds and a quiescence probe that fails while the test says the
// connection is mid-transaction.
struct SyncStandInConnection {
  bool in_transaction = false;

  Result<void> close() { return {}; }
  Result<void> require_quiescent() {
    if (in_transaction) return fail(ErrorKind::ContractViolation, std::string(kMidTransaction));
    return {};
  }
};

using SyncStandInSession = TessoraDbSessionRuntime<SyncStandInConnection>;
using SyncStandInOwner = ConnectionOwnerInner<SyncStandInConnection>;
using SyncStandInPort = SessionSyncPort<SyncStandInConnection>;

// A session over its own directory with one stand-in connection, its sync
// port and a publisher over a bucket of its own in memory.
struct SyncStandInClient {
  explicit SyncStandInClient(std::filesystem::path root)
      : directory(std::move(root)),
        session(open(directory)),
        connection(connect(*session)),
        port(session),
        publisher(ok(publication::Publisher::with_platform_transfers(
            std::make_shared<MemoryBucketStorage>(), kProfile, std::nullopt, 4, 4, false))) {}

  ~SyncStandInClient() { (void)session->close(); }

  static std::shared_ptr<SyncStandInSession> open(const std::filesystem::path& directory) {
    auto session = SyncStandInSession::open(
        DirectoryStoreOpener{directory / "local",
                             test_local_branch::options(64, kProfile, std::nullopt, "client-a")},
        SqliteConfig{(directory / "app.db").string(), {}}, kProfile);
    if (!session) throw std::runtime_error(session.error().debug_string());
    return std::move(*session);
  }

  static std::shared_ptr<SyncStandInOwner> connect(SyncStandInSession& session) {
    // Like a session's own connection owners, it serves the session's gate.
    auto owner = ok(SyncStandInOwner::spawn(
        [gate = session.admission().get()](
            const OwnerClient<SyncStandInConnection>&) -> Result<SyncStandInConnection> {
          SessionAdmission::serve_on_this_thread(gate);
          return SyncStandInConnection{};
        },
        session.admission()));
    ok(session.register_connection(owner, false));
    return owner;
  }

  static void set_in_transaction(const SyncStandInOwner& owner, bool value) {
    auto set = owner.call_unchecked([value](SyncStandInConnection& state) -> Result<void> {
      state.in_transaction = value;
      return {};
    });
    EXPECT_TRUE(set) << set.error().debug_string();
  }
  void set_in_transaction(bool value) { set_in_transaction(*connection, value); }

  // A commit of two pages straight into the branch, as a connection's
  // capture would append it.
  void commit(std::string_view transaction_id, std::uint32_t seed) {
    ok(session->branch_client().call([&](LocalBranch& branch) {
      return branch.append_commit(
          test_local_branch::request(transaction_id, 2, {{0, seed}, {1, seed + 1}}));
    }));
  }

  BranchStatus status() { return ok(session->status()); }

  // One commit, prepared and published, applying nothing.
  PublishedSync publish() {
    commit("a1", 100);
    auto prepared = ok(port.prepare_sync(std::nullopt));
    if (!prepared) throw std::runtime_error("nothing to prepare");
    const PublicationOutcome outcome = ok(publisher.exchange(*prepared));
    if (!std::holds_alternative<PublishedSync>(outcome)) throw std::runtime_error("not published");
    return std::get<PublishedSync>(outcome);
  }

  std::filesystem::path directory;
  std::shared_ptr<SyncStandInSession> session;
  std::shared_ptr<SyncStandInOwner> connection;
  SyncStandInPort port;
  publication::Publisher publisher;
};

// The same prefix and revision under a later head: applying it does what
// applying `won` would, but it is another outcome.
PublishedSync under_later_head(PublishedSync won) {
  won.head_epoch += 1;
  return won;
}

// An outcome for a prefix that was never frozen.
PublishedSync for_other_prefix(PublishedSync won) {
  won.identifier = test_local_branch::revision('z');
  return won;
}

template <class T>
std::string message_of(const Result<T>& result) {
  return result ? std::string("succeeded") : std::string(result.error().message());
}

class SessionSyncStandInTest : public ::testing::Test {
 protected:
  std::unique_ptr<SyncStandInClient> client(const std::string& name) {
    return std::make_unique<SyncStandInClient>(scratch_.path() / name);
  }

  test::ScratchDirectory scratch_;
};

// An apply whose bracket or job fails changes nothing in the branch. A
// bracket that fails before reaching the held outcome holds the outcome it
// was given, unless one is held already (the first held is the frozen
// prefix's and stays); when the held outcome or the job fails, nothing is
// kept and the held outcome is gone. Either way the next apply of the won
// outcome, once every connection is quiescent, applies it.
TEST_F(SessionSyncStandInTest, AFailedApplyChangesNothingAndHoldsOnlyWhatItsBracketWasGiven) {
  using Step = std::function<void(SyncStandInClient&, const PublishedSync&)>;
  struct Case {
    const char* name;
    Step before;
    // The outcome applied, made from the won one.
    std::function<PublishedSync(const PublishedSync&)> applied;
    std::string_view message;
    bool holds_won;
  };
  const auto same = [](const PublishedSync& won) { return won; };
  const auto mid_transaction = [](SyncStandInClient& c, const PublishedSync&) {
    c.set_in_transaction(true);
  };
  const auto refused_once = [](SyncStandInClient& c, const PublishedSync& won) {
    c.set_in_transaction(true);
    EXPECT_EQ(message_of(c.port.apply_sync(won)), kMidTransaction);
  };
  const std::vector<Case> cases = {
      {"mid-transaction", mid_transaction, same, kMidTransaction, true},
      {"mid-transaction, refused before", refused_once, same, kMidTransaction, true},
      {"mid-transaction, another outcome of the prefix after", refused_once, under_later_head,
       kMidTransaction, true},
      {"outcome for another prefix", [](SyncStandInClient&, const PublishedSync&) {},
       for_other_prefix, kOtherPrefix, false},
      {"held outcome for another prefix",
       [](SyncStandInClient& c, const PublishedSync& won) {
         c.session->hold_publication(for_other_prefix(won));
       },
       same, kOtherPrefix, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto a = client(std::to_string(i));
    const PublishedSync won = a->publish();
    const BranchStatus before = a->status();
    c.before(*a, won);

    auto applied = a->port.apply_sync(c.applied(won));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), c.message);
    const BranchStatus after = a->status();
    EXPECT_EQ(after.base_revision, before.base_revision);
    EXPECT_EQ(after.frozen_identifier, won.identifier);
    EXPECT_EQ(after.pending_commits, before.pending_commits);
    EXPECT_EQ(a->session->held_publication(),
              c.holds_won ? std::optional<PublishedSync>(won) : std::nullopt);

    a->set_in_transaction(false);
    EXPECT_EQ(ok(a->port.apply_sync(won)), true);
    EXPECT_EQ(a->status().base_revision, won.revision);
    EXPECT_EQ(a->session->held_publication(), std::nullopt);
  }
}

// While a connection is mid-transaction every bracket fails and the outcome
// stays held. The next bracket that holds applies it, whatever operation it
// frames, and so does closing the session (with the connection still
// mid-transaction); the branch keeps it across a reopen.
TEST_F(SessionSyncStandInTest, TheNextBracketOrTheCloseAppliesTheHeldOutcome) {
  struct Case {
    const char* name;
    std::function<void(SyncStandInClient&, const PublishedSync&)> step;
    bool ends_transaction = true;
  };
  const std::vector<Case> cases = {
      {"recording the held outcome",
       [](SyncStandInClient& c, const PublishedSync&) {
         EXPECT_EQ(ok(record_held_publication(*c.session)), true);
         EXPECT_EQ(ok(record_held_publication(*c.session)), false);
       }},
      {"applying it",
       [](SyncStandInClient& c, const PublishedSync& won) {
         EXPECT_EQ(ok(c.port.apply_sync(won)), true);
         EXPECT_EQ(ok(c.port.apply_sync(won)), false);
       }},
      {"clearing quarantines",
       [](SyncStandInClient& c, const PublishedSync&) {
         EXPECT_EQ(ok(clear_quarantines(*c.session)), 0u);
       }},
      {"preparing the next sync",
       [](SyncStandInClient& c, const PublishedSync&) {
         EXPECT_FALSE(ok(c.port.prepare_sync(std::nullopt)).has_value());
       }},
      {"closing the session",
       [](SyncStandInClient& c, const PublishedSync&) { EXPECT_TRUE(c.session->close()); },
       false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto a = client(std::to_string(i));
    const PublishedSync won = a->publish();
    a->set_in_transaction(true);
    EXPECT_EQ(message_of(a->port.apply_sync(won)), kMidTransaction);
    EXPECT_EQ(message_of(record_held_publication(*a->session)), kMidTransaction);
    EXPECT_EQ(message_of(clear_quarantines(*a->session)), kMidTransaction);
    EXPECT_EQ(message_of(a->port.prepare_sync(std::nullopt)), kMidTransaction);
    EXPECT_EQ(a->status().base_revision, std::nullopt);
    EXPECT_EQ(a->session->held_publication(), won);

    if (c.ends_transaction) a->set_in_transaction(false);
    c.step(*a, won);
    EXPECT_EQ(a->session->held_publication(), std::nullopt);
    ASSERT_TRUE(a->session->close());
    auto reopened = SyncStandInClient::open(a->directory);
    const BranchStatus status = ok(reopened->status());
    EXPECT_EQ(status.base_revision, won.revision);
    EXPECT_EQ(status.pending_commits, 0u);
    EXPECT_EQ(status.frozen_identifier, std::nullopt);
    EXPECT_TRUE(reopened->close());
  }
}

// Most cycles find nothing held: recording then answers at once without a
// bracket, so it neither meets a transaction left open nor holds the
// session's calls back; once an outcome is held it takes the bracket again.
TEST_F(SessionSyncStandInTest, RecordingWithNothingHeldTakesNoBracket) {
  auto a = client("a");
  const PublishedSync won = a->publish();
  a->set_in_transaction(true);
  EXPECT_EQ(ok(record_held_publication(*a->session)), false);

  EXPECT_EQ(message_of(a->port.apply_sync(won)), kMidTransaction);
  EXPECT_EQ(message_of(record_held_publication(*a->session)), kMidTransaction);
  EXPECT_EQ(a->session->held_publication(), won);
  a->set_in_transaction(false);
  EXPECT_EQ(ok(record_held_publication(*a->session)), true);
  EXPECT_EQ(a->status().base_revision, won.revision);
  EXPECT_EQ(ok(record_held_publication(*a->session)), false);
}

TEST_F(SessionSyncStandInTest, OnlyTheOutcomeTheBracketAppliedAnswersWithoutAJob) {
  auto a = client("a");
  const PublishedSync won = a->publish();
  const PublishedSync replacement = under_later_head(won);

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

// A held outcome that cannot be applied does not fail the close, which
// drops it: the branch is as it was.
TEST_F(SessionSyncStandInTest, ClosingDropsAHeldOutcomeThatCannotApply) {
  auto a = client("a");
  const PublishedSync won = a->publish();
  a->session->hold_publication(for_other_prefix(won));
  EXPECT_TRUE(a->session->close());

  auto reopened = SyncStandInClient::open(a->directory);
  const BranchStatus status = ok(reopened->status());
  EXPECT_EQ(status.base_revision, std::nullopt);
  EXPECT_EQ(status.pending_commits, 1u);
  EXPECT_TRUE(reopened->close());
}

// Synchronising from one of the session's own owner threads would wait for
// the very call that thread serves: every operation is refused at once
// instead (a hang here trips the test's timeout), and the session is usable
// afterwards.
TEST_F(SessionSyncStandInTest, OwnerThreadsAreRefusedBeforeAnyWait) {
  auto a = client("a");
  const PublishedSync won = a->publish();
  using Run = std::function<std::string()>;
  const std::vector<std::pair<const char*, Run>> operations = {
      {"prepare", [&] { return message_of(a->port.prepare_sync(std::nullopt)); }},
      {"apply", [&] { return message_of(a->port.apply_sync(won)); }},
      {"record held", [&] { return message_of(record_held_publication(*a->session)); }},
      {"clear quarantines", [&] { return message_of(clear_quarantines(*a->session)); }},
  };
  const std::vector<std::pair<const char*, std::function<Result<std::string>(const Run&)>>> owners =
      {
          {"database owner",
           [&](const Run& run) {
             return a->session->branch_client().call(
                 [&](LocalBranch&) -> Result<std::string> { return run(); });
           }},
          {"connection owner",
           [&](const Run& run) {
             return a->connection->call(
                 [&](SyncStandInConnection&) -> Result<std::string> { return run(); });
           }},
      };
  for (const auto& [owner, on_owner] : owners) {
    for (const auto& [operation, run] : operations) {
      SCOPED_TRACE(std::string(owner) + ": " + operation);
      EXPECT_EQ(ok(on_owner(run)), kRecursive);
    }
  }
  // The refused applies held their outcome, as any bracket failing first
  // does; the next bracket applies it.
  EXPECT_EQ(a->session->held_publication(), won);
  EXPECT_EQ(ok(a->port.apply_sync(won)), true);
}

// A session bound to one exact revision never changes its branch: every
// operation is refused once its bracket holds, and a failed bracket keeps no
// outcome for later.
TEST_F(SessionSyncStandInTest, AnExactRevisionSessionRefusesAfterItsBracketAndHoldsNothing) {
  const PublishedSync won = client("a")->publish();
  auto spawned = spawn_captured(
      DirectoryStoreOpener{scratch_.path() / "exact" / "local",
                           test_local_branch::options(64, kProfile, std::nullopt, "client-c")},
      SqliteConfig{(scratch_.path() / "exact" / "app.db").string(), {}}, kProfile,
      *platform::FileSystem::os());
  ASSERT_TRUE(spawned) << spawned.error().debug_string();
  spawned->exact_revision = true;
  auto exact = std::make_shared<SyncStandInSession>(std::move(*spawned));
  SyncStandInPort port(exact);

  const std::vector<std::pair<const char*, std::function<std::string()>>> refused = {
      {"prepare", [&] { return message_of(port.prepare_sync(std::nullopt)); }},
      {"apply", [&] { return message_of(port.apply_sync(won)); }},
      {"clear quarantines", [&] { return message_of(clear_quarantines(*exact)); }},
  };
  for (const auto& [name, run] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(), kReadOnly);
    EXPECT_EQ(exact->held_publication(), std::nullopt);
  }
  TDB_ASSERT_ERROR(port.prepare_sync(std::nullopt), ErrorKind::ReadOnlyRevision, kReadOnly);
  EXPECT_EQ(ok(record_held_publication(*exact)), false);

  ASSERT_TRUE(exact->close());
  EXPECT_EQ(message_of(port.apply_sync(won)), "tessoradb session is closed");
  EXPECT_EQ(exact->held_publication(), std::nullopt);
}

TEST_F(SessionSyncStandInTest, PieceSourceReadsThroughTheDatabaseOwnerUntilItCloses) {
  auto a = client("a");
  a->commit("a1", 100);
  auto prepared = ok(a->port.prepare_sync(std::nullopt));
  ASSERT_TRUE(prepared);
  const Digest resident = prepared->snapshot().piece_digests.front();
  BranchPieceSource source(a->session->branch_client());

  auto bytes = ok(source.read_piece(resident));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), kPageBytes);
  EXPECT_EQ(ok(source.read_piece(test_local_branch::revision('z'))), std::nullopt);

  ASSERT_TRUE(a->session->close());
  TDB_ASSERT_ERROR(source.read_piece(resident), ErrorKind::StorageUnavailable,
                   "local owner is closed");
}

// Maintenance a connection owner had queued (a soft checkpoint, a prefetch
// install) has finished before the bracket holds, although its client lane,
// where the quiescence probe runs, is served first.
TEST_F(SessionSyncStandInTest, TheBracketWaitsForMaintenanceQueuedBeforeIt) {
  auto a = client("a");
  const auto& owner = a->connection->client();
  std::latch release(1);
  std::atomic<bool> maintained = false;
  auto busy = ok(owner.submit_unguarded([&](SyncStandInConnection&) -> Result<void> {
    release.wait();
    return {};
  }));
  auto maintenance = ok(owner.submit_unguarded(
      [&](SyncStandInConnection&) -> Result<void> {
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

// A connection left mid-transaction fails the bracket; closed or dropped,
// it is forgotten.
TEST_F(SessionSyncStandInTest, ClosedAndDroppedConnectionsAreNeitherFencedNorProbed) {
  using End = std::function<void(std::shared_ptr<SyncStandInOwner>&)>;
  const std::vector<std::pair<const char*, End>> cases = {
      {"closed",
       [](std::shared_ptr<SyncStandInOwner>& owner) { EXPECT_TRUE(owner->close_unchecked()); }},
      {"dropped", [](std::shared_ptr<SyncStandInOwner>& owner) { owner.reset(); }},
  };
  for (const auto& [name, end] : cases) {
    SCOPED_TRACE(name);
    auto a = client(name);
    a->commit("a1", 100);
    auto second = SyncStandInClient::connect(*a->session);
    SyncStandInClient::set_in_transaction(*second, true);
    EXPECT_EQ(message_of(a->port.prepare_sync(std::nullopt)), kMidTransaction);
    end(second);
    EXPECT_EQ(ok(a->session->live_connections()).size(), 1u);
    EXPECT_TRUE(ok(a->port.prepare_sync(std::nullopt)));
  }
}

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

  test::ScratchDirectory scratch_;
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

// The database owner kept busy until released, as a slow store write and
// flush keeps it: a step's branch job then waits behind it with the
// step's barrier up.
class BusyDatabaseOwner {
 public:
  explicit BusyDatabaseOwner(SqliteSession& session) : ticket_(hold(session)) { started_.wait(); }
  BusyDatabaseOwner(const BusyDatabaseOwner&) = delete;
  BusyDatabaseOwner& operator=(const BusyDatabaseOwner&) = delete;
  ~BusyDatabaseOwner() { release(); }

  void release() {
    if (!ticket_) return;
    release_.count_down();
    (void)std::move(*ticket_).wait();
    ticket_.reset();
  }

 private:
  std::unique_ptr<OwnerTicket<void>> hold(SqliteSession& session) {
    auto ticket = session.branch_client().submit_unguarded(
        [this](LocalBranch&) -> Result<void> {
          started_.count_down();
          release_.wait();
          return {};
        },
        OwnerLane::Maintenance);
    if (!ticket) throw std::runtime_error(ticket.error().debug_string());
    return std::make_unique<OwnerTicket<void>>(std::move(*ticket));
  }

  // Declared before the ticket, whose job waits on them.
  std::latch started_{1};
  std::latch release_{1};
  // On the heap rather than in a std::optional: g++ 12 cannot follow an
  // optional's engaged flag through this class's destructor and warns that
  // the ticket may be read uninitialized, though it never is.
  std::unique_ptr<OwnerTicket<void>> ticket_;  // null once released
};

// Each local step of a sync (freezing a prefix, applying a won outcome,
// applying a held one) changes only what the branch records of
// synchronisation: a read on the session completes while the step's store
// work is held up, and a write waits for the step and then commits after
// it.
TEST_F(SessionSyncTest, ReadsCompleteWhileASyncStepIsHeldAndWritesWaitForIt) {
  struct Case {
    std::string_view name;
    // True when the step did its work: froze exactly the `pending` commits
    // made before it, or applied the outcome.
    std::function<Result<bool>(Client&, const std::optional<PublishedSync>&, std::uint64_t)> step;
    bool publish_first;
  };
  const std::vector<Case> cases = {
      {"prepare",
       [](Client& c, const std::optional<PublishedSync>&, std::uint64_t pending) -> Result<bool> {
         auto prepared = c.port.prepare_sync(std::nullopt);
         if (!prepared) return std::unexpected(std::move(prepared.error()));
         return prepared->has_value() && (*prepared)->snapshot().commits.size() == pending;
       },
       false},
      {"apply",
       [](Client& c, const std::optional<PublishedSync>& won, std::uint64_t) {
         return c.port.apply_sync(*won);
       },
       true},
      {"held",
       [](Client& c, const std::optional<PublishedSync>& won, std::uint64_t) {
         c.session->hold_publication(*won);
         return record_held_publication(*c.session);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "client-" + std::string(c.name);
    auto a = std::make_unique<Client>(scratch_.path(), id, scratch_.path() / ("bucket-" + id));
    a->execute("CREATE TABLE t(x)");
    a->execute("INSERT INTO t VALUES (1)");
    const std::uint64_t pending = a->status().pending_commits;
    std::optional<PublishedSync> won;
    if (c.publish_first) won = a->publish();

    BusyDatabaseOwner busy(*a->session);
    std::optional<Result<bool>> stepped;
    std::thread step([&] { stepped.emplace(c.step(*a, won, pending)); });
    while (!a->session->admission()->snapshot().barrier) std::this_thread::yield();

    auto read = std::async(std::launch::async, [&] {
      return a->connection.execute_observed("SELECT count(*) FROM t", none());
    });
    const bool read_done = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(read_done);
    std::atomic<bool> written = false;
    std::thread writer([&] {
      auto inserted = a->connection.execute_observed("INSERT INTO t VALUES (2)", none());
      EXPECT_TRUE(inserted) << inserted.error().debug_string();
      if (inserted) {
        EXPECT_TRUE(inserted->second);
      }
      written = true;
    });
    EXPECT_FALSE(written);
    busy.release();
    step.join();
    writer.join();
    ASSERT_TRUE(read_done);
    auto rows = read.get();
    ASSERT_TRUE(rows) << rows.error().debug_string();
    EXPECT_EQ(test_sqlite_session::single_integer(rows->first), 1);
    EXPECT_FALSE(rows->second);
    ASSERT_TRUE(stepped && *stepped) << stepped->error().debug_string();
    EXPECT_TRUE(**stepped);

    // The write came after the step: after an applied outcome it is the
    // one commit left pending.
    if (won) {
      const BranchStatus status = a->status();
      EXPECT_EQ(status.base_revision, won->revision);
      EXPECT_EQ(status.pending_commits, 1u);
    }
  }
}

}  // namespace
}  // namespace tessoradb::runtime
