// Host code runs on connection-owner threads (initializers, SQLite hooks).
// Calling back into the session from there must be refused at once: the
// caller it runs for holds a permit, so waiting at the gate behind a
// pending close would never end.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/session/sqlite_session_fixture.hpp"

namespace tessoradb::runtime::test_sqlite_session {
namespace {

// The tests compare this whole text, so a call that fails for some other reason, such as a closed
// session, does not pass as a refusal.
constexpr const char* kRecursive = "recursive local-owner entry is refused";

class ReentryTest : public SqliteSessionTest {
 protected:
  ReentryTest() { open_session(SqliteEngineProfile::WalExclusiveV1); }
};

// Calls into the session from host code; each outcome's message.
class ReentrantInitializer final : public ConnectionInitializer {
 public:
  ReentrantInitializer(SqliteSession& session, SqliteSessionRuntime other)
      : session_(session), other_(std::move(other)) {}
  // Returns success whatever the three calls gave, so the outer connect still completes and the
  // outcomes are judged by the test instead.
  Result<void> initialize(InitializerConnection&) override {
    record(other_.execute("SELECT 1", SqliteBindings()));
    record(connect(session_));
    record(session_.close());
    return {};
  }
  std::vector<std::string> outcomes;

 private:
  template <class T>
  void record(const Result<T>& result) {
    // A call that gets through leaves "admitted" in its slot, so a mismatch shows by position
    // which of the calls was let in.
    outcomes.push_back(result ? std::string("admitted") : result.error().message());
  }
  SqliteSession& session_;
  SqliteSessionRuntime other_;
};

TEST_F(ReentryTest, AnInitializerCannotCallBackIntoItsSession) {
  SqliteSessionRuntime other = connect_ok();
  auto initializer = std::make_shared<ReentrantInitializer>(*session_, other);
  ConnectRequest request;
  request.initializer = initializer;
  SqliteSessionRuntime connection = connect_ok(request);
  // Exactly three entries also means the initializer ran once: a second run would append three
  // more.
  EXPECT_EQ(initializer->outcomes, (std::vector<std::string>{kRecursive, kRecursive, kRecursive}));
  // The two are `other` and `connection`; a nested connect that got through would have added to
  // them.
  EXPECT_EQ(ok(session_->connection_count()), 2u) << "the session is still open";
}

// A commit hook runs while its statement's caller holds a permit and a
// close waits for that permit.
TEST_F(ReentryTest, ACommitHookWhileACloseWaitsIsRefusedAtOnce) {
  SqliteSessionRuntime connection = connect_ok();
  SqliteSessionRuntime other = connect_ok();
  (void)ok(connection.execute("CREATE TABLE t(x)", none()));
  // Filled by the hook without a lock, so it may be read only after the writer has been joined.
  std::vector<std::string> outcomes;
  std::atomic<bool> hooked = false;
  SqliteSession* session = session_.get();
  ASSERT_TRUE(connection
                  .call([&](SqliteSessionState& state) -> Result<void> {
                    return state.connection()->set_commit_hook([&, session] {
                      // Only the first commit runs the body. The exchange also tells the main
                      // thread that the hook has been entered; the hook then spins until the close
                      // has raised its barrier, so the calls below are made while that close is
                      // waiting.
                      if (hooked.exchange(true)) return SqliteCommitDecision::Commit;
                      while (!session->admission()->snapshot().barrier) std::this_thread::yield();
                      auto record = [&](const auto& result) {
                        outcomes.push_back(result ? std::string("admitted")
                                                  : result.error().message());
                      };
                      record(other.execute("SELECT 1", SqliteBindings()));
                      // This is the connection whose own commit is in progress, whereas `other`
                      // above is a different one; both must be refused.
                      record(connection.execute("SELECT 1", SqliteBindings()));
                      record(connect(*session));
                      record(session->close());
                      return SqliteCommitDecision::Commit;
                    });
                  })
                  .has_value());

  std::optional<Result<SqliteRows>> inserted;
  // The insert needs its own thread: it cannot return until the hook does, and the hook waits for
  // the barrier that the main thread's close raises. On one thread the two would wait for each
  // other forever.
  std::jthread writer([&] { inserted = connection.execute("INSERT INTO t VALUES (1)", none()); });
  while (!hooked) std::this_thread::yield();
  // Called only once the hook is running, so the insert already holds its permit and the close has
  // to wait for it.
  const Result<void> closed = session_->close();
  writer.join();
  EXPECT_TRUE(closed.has_value());
  ASSERT_TRUE(inserted.has_value());
  EXPECT_TRUE(inserted->has_value()) << inserted->error().debug_string();
  EXPECT_EQ(outcomes, (std::vector<std::string>{kRecursive, kRecursive, kRecursive, kRecursive}));

  // A fresh session shows that the insert was kept: its one row is there although the close was
  // pending when it committed.
  open_session(SqliteEngineProfile::WalExclusiveV1);
  SqliteSessionRuntime reopened = connect_ok();
  EXPECT_EQ(single_integer(ok(reopened.execute("SELECT count(*) FROM t", none()))), 1);
}

}  // namespace
}  // namespace tessoradb::runtime::test_sqlite_session
