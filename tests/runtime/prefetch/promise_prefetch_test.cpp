// The host-driven runtime as the harness of the coordinator and the
// installs: a host loop over a directory bucket holding a revision
// published by hand performs each read with a real get and answers each
// install into a file-store branch based on that revision. Then the
// protocol's misuse: requests completed twice, stale and foreign tickets,
// finishing early, aborting.
#include "runtime/prefetch/promise_prefetch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "runtime/branch/local_branch/local_branch_fixture.hpp"
#include "runtime/prefetch/sequential_background_policy.hpp"
#include "runtime/prefetch/trace_statement_policy.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "support/revision_chain.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace promise_prefetch_test {

using Pages = std::vector<std::uint64_t>;
// Passed as the store's threshold in open_branch. At 2^62 it lies far beyond anything eight pages
// can amount to.
constexpr std::uint64_t kNoCompaction = std::uint64_t{1} << 62;

// A clock the test moves by hand; a read that took no time reads as 1 ns.
class ManualClock final : public MonotonicClock {
 public:
  std::uint64_t now_ns() const override { return now; }
  // serve adds 1000 between taking a read and completing it, so those reads last 1000 ns. Tests
  // that complete a read themselves leave the time at 100, and such a read takes no time at all.
  std::uint64_t now = 100;
};

// With the defaults only the background policy is present. A false flag leaves that policy's
// pointer null, so options(false) yields a runtime with neither policy, where the only reads are
// those that demands ask for. The tests use this to know exactly which request the next poll hands
// out.
PrefetchOptions options(bool background = true, bool statement = false,
                        std::uint64_t target = 0) {
  std::unique_ptr<StatementPrefetchPolicy> statement_policy;
  if (statement) {
    statement_policy = std::make_unique<TraceStatementPrefetchPolicy>(
        TraceStatementPrefetchPolicy::create(2, 8, 64).value());
  }
  std::unique_ptr<BackgroundFetchPolicy> background_policy;
  if (background) background_policy = std::make_unique<SequentialBackgroundFetchPolicy>();
  // The policies are held by unique_ptr and moved in, so each options value serves one runtime.
  return PrefetchOptions::create(
             std::move(statement_policy), std::move(background_policy),
             std::make_unique<FixedConcurrencyPolicy>(FixedConcurrencyPolicy::create(4).value()),
             target, 64 * kPageBytes, 8, 64)
      .value();
}

// Valid page indices are 0 to 7. Binding with 64 * kPageBytes therefore allows for more than the
// whole revision.
test::ChainOptions eight_pages() {
  test::ChainOptions chain;
  chain.pages = 8;
  return chain;
}

class PromisePrefetchTest : public ::testing::Test {
 protected:
  PromisePrefetchTest()
      : bucket_(std::shared_ptr<BucketStorage>(
            FilesystemBucketStorage::open(scratch_ / "bucket").value())),
        chain_(bucket_, eight_pages()),
        revision_(chain_.publish()),
        reader_(test::platform_reader(bucket_)) {}

  // Each call opens the same "local" directory, so a second call after the first branch has closed
  // finds what that branch stored. The store is moved into the branch, which the caller then owns.
  std::unique_ptr<LocalBranch> open_branch(std::uint64_t budget_pages = 64) {
    auto store = FilesystemLocalStorage::open_with_threshold(platform::FileSystem::os(),
                                                             scratch_ / "local", kNoCompaction);
    EXPECT_TRUE(store.has_value());
    auto branch = LocalBranch::open(std::move(*store), test_local_branch::options(budget_pages));
    EXPECT_TRUE(branch.has_value()) << branch.error().debug_string();
    return std::move(*branch);
  }

  // The base is revision_ with its list of piece digests, indexed by page. pinned() hands the same
  // revision to the runtime, so the installs it produces and the branch that takes them agree on
  // the generation.
  std::unique_ptr<LocalBranch> based_branch(std::uint64_t budget_pages = 64) {
    auto branch = open_branch(budget_pages);
    EXPECT_TRUE(branch->install_base(revision_, chain_.pieces(0)).has_value());
    return branch;
  }

  // Takes a fresh pin on each call, which lets a test bind the same revision more than once.
  PinnedRevisionRead pinned() { return reader_.pin_revision_read(revision_).value(); }

  // Every runtime made here shares clock_, so time moved in serve is seen by the runtime being
  // polled. The options are taken by value because the policies inside can only be moved.
  PromisePrefetchRuntime runtime(PrefetchOptions prefetch = options()) {
    return PromisePrefetchRuntime::with_clock(reader_, std::move(prefetch), clock_).value();
  }

  // Polls until idle or drained: reads from the bucket, installs into
  // `branch`. Returns the pages read.
  Pages serve(PromisePrefetchRuntime& runtime, LocalBranch* branch) {
    Pages read;
    // Each order is answered before the next poll, so the returned pages stand in the order the
    // runtime handed them out. The bound of 1000 rounds ends the loop if the runtime keeps
    // producing orders and never turns idle.
    for (int guard = 0; guard < 1000; ++guard) {
      auto polled = runtime.poll();
      EXPECT_TRUE(polled.has_value()) << polled.error().debug_string();
      if (!polled) break;
      if (auto* order = std::get_if<PromisePrefetchPoll::Read>(&polled->value)) {
        read.push_back(order->request.index);
        // The clock has to move before complete, since the read's duration is taken between its
        // being handed out and its completion.
        clock_->now += 1000;
        EXPECT_TRUE(runtime.complete(order->request, bucket_->get(order->request.key)));
      } else if (auto* install = std::get_if<PromisePrefetchPoll::Install>(&polled->value)) {
        EXPECT_NE(branch, nullptr);
        auto applied = runtime.apply_install(install->ticket, *branch);
        EXPECT_TRUE(applied.has_value()) << applied.error().debug_string();
      } else {
        break;
      }
    }
    return read;
  }

  // Members are built in this order, whatever the constructor's list says: the directory must
  // exist before the bucket opens in it, the chain needs the bucket, and the revision comes from
  // the chain. Destruction runs in reverse, so the directory outlives everything stored in it.
  test::ScratchDirectory scratch_;
  std::shared_ptr<BucketStorage> bucket_;
  test::RevisionChain chain_;
  Digest revision_;
  RemoteReader reader_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(PromisePrefetchTest, ABackgroundWaveIsReadSealedAndInstalledDurably) {
  auto branch = based_branch(5);
  auto prefetch = runtime();
  // The last argument bounds the background work. Five pages' worth out of eight gives pages 0 to
  // 4 and leaves 5 to 7 unread, yet the state afterwards is NothingToFetch because the target has
  // been met.
  ASSERT_TRUE(prefetch.bind_generation(pinned(), {}, 5 * kPageBytes));
  EXPECT_EQ(serve(prefetch, branch.get()), (Pages{0, 1, 2, 3, 4}));
  const PrefetchStatus status = prefetch.status();
  EXPECT_EQ(status.counters.background_pages_installed, 5u);
  EXPECT_EQ(status.counters.background_batches_accepted, 1u);
  EXPECT_EQ(status.state, BackgroundState::NothingToFetch);
  // close has to come before finish, which refuses a runtime that is still open. With no read or
  // install outstanding, the next poll reports Drained at once.
  prefetch.close();
  EXPECT_TRUE(std::holds_alternative<PromisePrefetchPoll::Drained>(prefetch.poll()->value));
  ASSERT_TRUE(prefetch.finish());

  // Closing the branch and opening the directory anew makes the checks below rest on what reached
  // the disk, not on what the first branch held in memory.
  ASSERT_TRUE(branch->close());
  auto reopened = open_branch(5);
  const std::set<Digest> resident = reopened->resident_piece_digests().value();
  // Residency and contents are checked separately: the digest must be listed as resident, and the
  // bytes read back must equal the page as the chain generated it.
  for (std::uint64_t index = 0; index < 5; ++index) {
    SCOPED_TRACE(index);
    EXPECT_TRUE(resident.contains(chain_.pieces(0)[index]));
    EXPECT_EQ(reopened->read_piece(index).value(), test::RevisionChain::page(0, index));
  }
}

TEST_F(PromisePrefetchTest, ALocalBudgetSmallerThanTheWaveLeavesPagesOut) {
  // The coordinator aims at 6 pages; the branch holds only 3.
  auto branch = based_branch(3);
  auto prefetch = runtime();
  ASSERT_TRUE(prefetch.bind_generation(pinned(), {}, 6 * kPageBytes));
  serve(prefetch, branch.get());
  const PrefetchStatus status = prefetch.status();
  EXPECT_EQ(status.state, BackgroundState::LeftOut);
  // Each of the 6 pages fetched ends up either installed or not kept. The split is left open, but
  // the sum is exact: fetching a page that was left out a second time would push it above 6.
  EXPECT_EQ(status.counters.background_pages_installed + status.counters.background_pages_not_kept,
            6u);
  EXPECT_GT(status.counters.background_pages_not_kept, 0u);
}

TEST_F(PromisePrefetchTest, ADemandIsAnsweredByTicket) {
  auto branch = based_branch();
  // Without a background policy, any read beyond the demanded page must come from the statement
  // policy.
  auto prefetch = runtime(options(false, true));
  ASSERT_TRUE(prefetch.bind_generation(pinned(), {}, 64 * kPageBytes));
  ASSERT_TRUE(prefetch.begin_statement(StatementHint::create("SELECT 1", true, {})));
  const Digest digest = chain_.pieces(0)[2];
  auto outcome = prefetch.demand(2, digest);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_string();
  const PromiseDemandTicket ticket =
      std::get<PromiseDemandOutcome::Ticket>(outcome->value).ticket;
  EXPECT_EQ(ticket.index, 2u);
  EXPECT_EQ(ticket.runtime_id, prefetch.runtime_id());
  // The same page again while the ticket is open: the same ticket.
  EXPECT_EQ(std::get<PromiseDemandOutcome::Ticket>(prefetch.demand(2, digest)->value).ticket.ticket,
            ticket.ticket);
  // The outer value says the ticket is known, the inner nullopt that its page has not arrived.
  // Asking early does not use up the ticket, which is redeemed further down.
  EXPECT_EQ(prefetch.demand_result(ticket).value(), std::nullopt);

  auto order = prefetch.poll();
  const PromisePrefetchRequest request = std::get<PromisePrefetchPoll::Read>(order->value).request;
  EXPECT_EQ(request.index, 2u);
  // A request can be completed once. The repeat is refused even though it carries the same bytes,
  // because the first completion ended the request.
  ASSERT_TRUE(prefetch.complete(request, bucket_->get(request.key)));
  TDB_ASSERT_ERROR(prefetch.complete(request, bucket_->get(request.key)),
                   ErrorKind::ContractViolation, "Promise prefetch request is not active");
  // Handing over the page consumes the ticket, so the same question asked again finds it unknown.
  EXPECT_EQ(prefetch.demand_result(ticket).value(), test::RevisionChain::page(0, 2));
  TDB_ASSERT_ERROR(prefetch.demand_result(ticket), ErrorKind::ContractViolation,
                   "Promise prefetch demand ticket is unknown");
  // The page's read-ahead followed the demand.
  EXPECT_EQ(serve(prefetch, branch.get()), (Pages{3, 4}));
}

// Both pieces are well formed on their own; what fails is page 2's bytes standing in for page 1's
// digest. complete still succeeds, since the host did deliver an answer, and the error reaches
// whoever holds the demand ticket.
TEST_F(PromisePrefetchTest, BytesThatDoNotDecodeFailTheWaitingDemand) {
  auto prefetch = runtime(options(false));
  ASSERT_TRUE(prefetch.bind_generation(pinned(), {}, 64 * kPageBytes));
  auto outcome = prefetch.demand(1, chain_.pieces(0)[1]);
  const auto ticket = std::get<PromiseDemandOutcome::Ticket>(outcome->value).ticket;
  const auto request =
      std::get<PromisePrefetchPoll::Read>(prefetch.poll()->value).request;
  // Page 2's stored bytes under page 1's request.
  ASSERT_TRUE(prefetch.complete(request, bucket_->get(
                                             BucketKey::parse("pieces/" + std::string(
                                                 chain_.pieces(0)[2].text())).value())));
  auto result = prefetch.demand_result(ticket);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::WrongKeyOrCorrupt);
}

TEST_F(PromisePrefetchTest, IdentitiesHandedBackAreChecked) {
  auto prefetch = runtime(options(false));
  auto other = runtime(options(false));
  // Ids grow in order of creation, so the runtime made second has the larger one. That keeps the
  // tickets of two runtimes apart even when their other numbers coincide.
  EXPECT_GT(other.runtime_id(), prefetch.runtime_id());
  ASSERT_TRUE(prefetch.bind_generation(pinned(), {}, 64 * kPageBytes));
  auto outcome = prefetch.demand(1, chain_.pieces(0)[1]);
  PromiseDemandTicket ticket = std::get<PromiseDemandOutcome::Ticket>(outcome->value).ticket;
  PromisePrefetchRequest request = std::get<PromisePrefetchPoll::Read>(prefetch.poll()->value).request;
  // One sequence: the ticket came first, then the request id.
  EXPECT_EQ(ticket.ticket, 1u);
  EXPECT_EQ(request.request_id, 0u);

  // Only the runtime id differs in the copy, so the refusal can rest on nothing else. The original
  // is kept unchanged, to be completed at the end of the test.
  PromisePrefetchRequest foreign_request = request;
  foreign_request.runtime_id = other.runtime_id();
  TDB_ASSERT_ERROR(prefetch.complete(foreign_request, Bytes{}), ErrorKind::ContractViolation,
                   "Promise prefetch request belongs to another runtime");
  PromiseDemandTicket foreign_ticket = ticket;
  foreign_ticket.runtime_id = other.runtime_id();
  TDB_ASSERT_ERROR(prefetch.demand_result(foreign_ticket), ErrorKind::ContractViolation,
                   "Promise prefetch demand belongs to another runtime");
  // The runtime id is right this time, but number 99 was not issued, so the answer is an unknown
  // ticket and not a foreign one.
  PromiseDemandTicket never = ticket;
  never.ticket = 99;
  TDB_ASSERT_ERROR(prefetch.demand_result(never), ErrorKind::ContractViolation,
                   "Promise prefetch demand ticket is unknown");
  // Without a background policy no install has been handed out, so a ticket made up by hand with
  // the right runtime id meets no active install.
  PromiseInstallTicket install{revision_, prefetch.runtime_id(), 0, 0, 0, 0};
  auto branch = based_branch();
  TDB_ASSERT_ERROR(prefetch.apply_install(install, *branch), ErrorKind::ContractViolation,
                   "Promise prefetch install is not active");
  // There is still no active install, yet the error now names the other runtime: the runtime id is
  // checked before the install itself.
  install.runtime_id = other.runtime_id();
  TDB_ASSERT_ERROR(prefetch.fail_install(install), ErrorKind::ContractViolation,
                   "Promise prefetch install belongs to another runtime");
  // The refused calls left the genuine request active, so it can still be completed.
  ASSERT_TRUE(prefetch.complete(request, bucket_->get(request.key)));
  other.close();
}

TEST_F(PromisePrefetchTest, AnInstallTicketIsTakenOnceAndGoesStaleWithItsGeneration) {
  auto branch = based_branch();
  auto prefetch = runtime();
  ASSERT_TRUE(prefetch.bind_generation(pinned(), {}, 2 * kPageBytes));
  std::optional<PromiseInstallTicket> ticket;
  // Answers reads until an install is offered, then stops without applying it. The install has to
  // stay active for the identity check that follows.
  for (int guard = 0; guard < 100 && !ticket; ++guard) {
    auto polled = prefetch.poll().value();
    if (auto* order = std::get_if<PromisePrefetchPoll::Read>(&polled.value)) {
      ASSERT_TRUE(prefetch.complete(order->request, bucket_->get(order->request.key)));
    } else if (auto* install = std::get_if<PromisePrefetchPoll::Install>(&polled.value)) {
      ticket = install->ticket;
    }
  }
  ASSERT_TRUE(ticket.has_value());
  EXPECT_EQ(ticket->page_count, 2u);
  // One field is off while an install is active, which gives "identity is stale". With no active
  // install the same call would report "not active", as it does after the rebinding below.
  PromiseInstallTicket older = *ticket;
  older.install_number += 1;
  TDB_ASSERT_ERROR(prefetch.apply_install(older, *branch), ErrorKind::ContractViolation,
                   "Promise prefetch install identity is stale");
  // A new binding drops the install: its ticket is no longer active.
  ASSERT_TRUE(prefetch.bind_generation(pinned(), {}, 2 * kPageBytes));
  // This is the unaltered ticket. The rebinding used the same revision, so it is the new binding
  // itself, and not a change of contents, that ends the install.
  TDB_ASSERT_ERROR(prefetch.apply_install(*ticket, *branch), ErrorKind::ContractViolation,
                   "Promise prefetch install is not active");
}

TEST_F(PromisePrefetchTest, ClosingDrainsOutstandingReadsBeforeFinishing) {
  auto prefetch = runtime(options(false));
  ASSERT_TRUE(prefetch.bind_generation(pinned(), {}, 64 * kPageBytes));
  auto outcome = prefetch.demand(3, chain_.pieces(0)[3]);
  const auto ticket = std::get<PromiseDemandOutcome::Ticket>(outcome->value).ticket;
  // Closing refuses new observations and fails the waiting demand at once, although its read has
  // yet to be handed out and answered.
  prefetch.close();
  TDB_ASSERT_ERROR(prefetch.observe_page(1, true), ErrorKind::ContractViolation,
                   "Promise prefetch runtime is closed");
  TDB_ASSERT_ERROR(prefetch.demand_result(ticket), ErrorKind::ContractViolation,
                   "Promise prefetch runtime closed before demand completed");
  // The queued read is still handed out; finishing waits for it.
  auto order = prefetch.poll();
  const auto request = std::get<PromisePrefetchPoll::Read>(order->value).request;
  // Idle and not Drained, because the request just taken is still unanswered. A host must keep
  // polling after Idle and may finish only once it sees Drained.
  EXPECT_TRUE(std::holds_alternative<PromisePrefetchPoll::Idle>(prefetch.poll()->value));
  TDB_ASSERT_ERROR(prefetch.finish(), ErrorKind::ContractViolation,
                   "Promise prefetch runtime cannot finish with active requests");
  // A late answer is still accepted although nobody waits for the page. It releases the request
  // that blocked finish, and the earlier refusal did not prevent finishing now.
  ASSERT_TRUE(prefetch.complete(request, bucket_->get(request.key)));
  EXPECT_TRUE(std::holds_alternative<PromisePrefetchPoll::Drained>(prefetch.poll()->value));
  ASSERT_TRUE(prefetch.finish());
  TDB_ASSERT_ERROR(prefetch.finish(), ErrorKind::ContractViolation,
                   "Promise prefetch runtime already is finished");
  TDB_ASSERT_ERROR(prefetch.poll(), ErrorKind::ContractViolation,
                   "Promise prefetch runtime already is finished");
}

TEST_F(PromisePrefetchTest, AnAbortFailureIsKeptAndReportedOnceByFinish) {
  auto prefetch = runtime(options(false));
  TDB_ASSERT_ERROR(prefetch.finish(), ErrorKind::ContractViolation,
                   "Promise prefetch runtime is not closed");
  // The first abort decides the error. The second, with another kind and message, replaces
  // nothing, so later calls report "host went away".
  prefetch.abort(TessoraDbRuntimeError(ErrorKind::Unavailable, "host went away"));
  prefetch.abort(TessoraDbRuntimeError(ErrorKind::Missing, "dropped"));
  TDB_ASSERT_ERROR(prefetch.begin_statement(StatementHint::create("SELECT 1", true, {})),
                   ErrorKind::Unavailable, "host went away");
  // An abort also closes the runtime: with no request outstanding, poll reports Drained without a
  // call to close.
  EXPECT_TRUE(std::holds_alternative<PromisePrefetchPoll::Drained>(prefetch.poll()->value));
  // Although it returns the kept error, this call does finish the runtime, so the next one reports
  // that it is already finished.
  TDB_ASSERT_ERROR(prefetch.finish(), ErrorKind::Unavailable, "host went away");
  TDB_ASSERT_ERROR(prefetch.finish(), ErrorKind::ContractViolation,
                   "Promise prefetch runtime already is finished");
}

}  // namespace promise_prefetch_test
}  // namespace tessoradb::runtime
