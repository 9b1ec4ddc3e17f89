// The connection owner's prefetch install jobs on real sessions: where each
// road may submit from, what a connection without sparse prefetch answers,
// and the refusals after an installation that may have half happened.
#include "runtime/session/connection_owner/prefetch_install_submitter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/domain/page_size.hpp"
#include "runtime/session/sqlite_session_fixture.hpp"

namespace tessoradb::runtime::test_sqlite_session {
namespace {

SharedPrefetchInstallBatch one_page_batch() {
  const Bytes page(kPageBytes, 7);
  const Digest revision = Digest::of(Bytes{1, 2, 3});
  const PrefetchInstallGeneration generation{revision, 1, 1, 1};
  std::vector<std::pair<PrefetchPiece, Bytes>> pieces;
  pieces.emplace_back(PrefetchPiece{revision, 3, Digest::of(page)}, page);
  return PrefetchInstallBatch::seal(generation, std::move(pieces)).value();
}

// The submitter of a connection, made on its owner from the owner's client.
std::shared_ptr<SessionPrefetchInstallSubmitter> submitter_of(const SqliteSessionRuntime& c) {
  return ok(c.call([](SqliteSessionState& state) -> Result<std::shared_ptr<SessionPrefetchInstallSubmitter>> {
    return std::make_shared<SessionPrefetchInstallSubmitter>(state.owner());
  }));
}

// A completion that hands its one result to the test, and counts its calls.
struct Completion {
  std::shared_ptr<std::promise<Result<PrefetchInstallReport>>> promise =
      std::make_shared<std::promise<Result<PrefetchInstallReport>>>();
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  PrefetchInstallCallback callback() const {
    return [promise = promise, calls = calls](Result<PrefetchInstallReport> result) {
      ++*calls;
      promise->set_value(std::move(result));
    };
  }
  Result<PrefetchInstallReport> wait() const { return promise->get_future().get(); }
};

class PrefetchInstallSubmitterTest : public ProfileSessionTest {};

TEST_P(PrefetchInstallSubmitterTest, EachRoadSubmitsOnlyFromItsSideOfTheOwner) {
  SqliteSessionRuntime connection = connect_ok();
  ok(connection.execute("CREATE TABLE t(x)", none()));
  auto submitter = submitter_of(connection);

  // Background, from another thread: answered on the owner; a connection
  // without sparse prefetch reports the batch stale and installs nothing.
  Completion done;
  TDB_ASSERT_OK(submitter->submit(one_page_batch(), done.callback()));
  const PrefetchInstallReport report = ok(done.wait());
  EXPECT_EQ(report.outcome, PrefetchInstallOutcome::Stale);
  EXPECT_EQ(report.residency, std::nullopt);

  // Background from the owner thread: refused, its completion never called.
  Completion refused;
  const Result<void> from_owner = ok(connection.call([&](SqliteSessionState&) -> Result<Result<void>> {
    return submitter->submit(one_page_batch(), refused.callback());
  }));
  TDB_ASSERT_ERROR(from_owner, ErrorKind::ContractViolation, "recursive local-owner entry is refused");

  // Demand: only the owner thread, and then it runs after the client job.
  TDB_ASSERT_ERROR(submitter->submit_demand(), ErrorKind::ContractViolation,
                   "internal maintenance submission requires the local owner");
  const Result<void> on_owner = ok(connection.call([&](SqliteSessionState&) -> Result<Result<void>> {
    return submitter->submit_demand();
  }));
  TDB_ASSERT_OK(on_owner);
  EXPECT_EQ(single_integer(ok(connection.execute("SELECT count(*) FROM t", none()))), 0);

  // Once the owner stopped: refused, the completion never called.
  TDB_ASSERT_OK(connection.close());
  Completion late;
  TDB_ASSERT_ERROR(submitter->submit(one_page_batch(), late.callback()),
                   ErrorKind::StorageUnavailable, "local owner is closed");
  EXPECT_EQ(*refused.calls, 0);
  EXPECT_EQ(*late.calls, 0);
  EXPECT_EQ(*done.calls, 1);
}

TEST_P(PrefetchInstallSubmitterTest, AnAmbiguousInstallationStopsOnlyItsConnectionUntilClosed) {
  SqliteSessionRuntime writer = connect_ok();
  ok(writer.execute("CREATE TABLE t(x)", none()));
  ok(writer.execute("INSERT INTO t VALUES (1)", none()));
  SqliteSessionRuntime stuck = connect_ok();
  ok(stuck.execute("SELECT count(*) FROM t", none()));
  TDB_ASSERT_OK(stuck.call([](SqliteSessionState& state) -> Result<void> {
    mark_prefetch_ambiguous_for_testing(state);
    return {};
  }));

  const char* const text = "ambiguous local prefetch installation requires close and reopen";
  const std::vector<StatementCall> calls{StatementCall{"SELECT 1", none()}};
  struct Refused {
    const char* name;
    Result<void> result;
  };
  auto without_value = [](auto result) -> Result<void> {
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
  };
  const std::vector<Refused> refusals{
      {"execute", without_value(stuck.execute("SELECT count(*) FROM t", none()))},
      {"transact", without_value(stuck.transact(calls, TransactionMode::Deferred))},
      {"statement_info", without_value(stuck.statement_info("SELECT 1"))},
      {"quiescence", without_value(stuck.call(
                         [](SqliteSessionState& state) { return state.require_quiescent(); }))},
  };
  for (const Refused& refused : refusals) {
    SCOPED_TRACE(refused.name);
    TDB_ASSERT_ERROR(refused.result, ErrorKind::StorageUnavailable, text);
  }

  // A later background job completes with the same refusal; a demand job
  // only abandons.
  auto submitter = submitter_of(stuck);
  Completion done;
  TDB_ASSERT_OK(submitter->submit(one_page_batch(), done.callback()));
  TDB_ASSERT_ERROR(done.wait(), ErrorKind::StorageUnavailable, text);
  TDB_ASSERT_OK(ok(stuck.call([&](SqliteSessionState&) -> Result<Result<void>> {
    return submitter->submit_demand();
  })));

  // The other connection is untouched, and closing the stuck one works.
  EXPECT_EQ(single_integer(ok(writer.execute("SELECT count(*) FROM t", none()))), 1);
  TDB_ASSERT_OK(stuck.close());
  SqliteSessionRuntime fresh = connect_ok();
  EXPECT_EQ(single_integer(ok(fresh.execute("SELECT count(*) FROM t", none()))), 1);
}

INSTANTIATE_TEST_SUITE_P(Profiles, PrefetchInstallSubmitterTest, kBothProfiles, profile_name);

}  // namespace
}  // namespace tessoradb::runtime::test_sqlite_session
