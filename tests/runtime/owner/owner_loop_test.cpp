/*
 * Tests the loop that keeps a state on one owner thread and serves jobs sent to it by clients.
 * Jobs wait in a client lane and a maintenance lane, and a ticket brings back each submitted job's
 * result. The tests cover the order of the lanes, construction, shutdown, refusals on the owner's
 * own thread, and what waiters receive when a job throws. Many of them block the owner in one job,
 * line up others behind it, release it and compare the journal with the expected order. Shutdown
 * first stops new submissions, then runs the client jobs already accepted, then the close job, and
 * drops the state last.
 */
#include "runtime/owner/owner_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/owner/owner_handoffs.hpp"
#include "runtime/owner/owner_test_fixtures.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

using owner_test::CounterState;
using owner_test::Journal;
using owner_test::note;
using owner_test::SubmitsWhenDestroyed;
using Client = OwnerClient<CounterState>;
using Loop = OwnerLoop<CounterState>;
using Strings = std::vector<std::string>;

constexpr platform::ThreadName kTestOwner{"tessoradb_runtime-test-owner", "tdb-test-owner"};

// The four messages mark different moments: refused at submission, accepted but never completed,
// thrown out of a guarded job, and reported by a shutdown after the owner has died of an
// exception. Tests compare them exactly, so a mix-up between the stages fails.
constexpr const char* kClosed = "local owner is closed";
constexpr const char* kStopped = "local owner stopped before completing the submitted operation";
constexpr const char* kPanicked = "local owner operation panicked";
constexpr const char* kTerminated = "local owner terminated after an internal panic";

// The optional latch lets a test wait for the drop of the state where no join of the owner thread
// does it.
Loop spawn_counter(const std::shared_ptr<Journal>& journal,
                   std::shared_ptr<std::latch> on_drop = nullptr) {
  auto loop = Loop::spawn_with_client(kTestOwner,
                                      [journal, on_drop](const Client&) -> Result<CounterState> {
                                        return CounterState(journal, on_drop);
                                      });
  if (!loop) throw std::runtime_error(loop.error().message());
  return std::move(*loop);
}

// Keeps the owner busy in one client job until released, so that the test
// can line up further jobs behind it.
class Hold {
 public:
  // Returns only once the job is running, so whatever the test submits next is sure to queue
  // behind it. The job has its own copies of the latches and does not touch this object. A test
  // must call release(), or the owner stays blocked and cannot be joined.
  Hold(const Client& client, std::shared_ptr<Journal> journal) {
    auto ticket = client.submit([started = started_, release = release_,
                                 journal = std::move(journal)](CounterState&) -> Result<void> {
      started->count_down();
      release->wait();
      journal->add("hold");
      return {};
    });
    if (!ticket) throw std::runtime_error(ticket.error().message());
    ticket_.emplace(std::move(*ticket));
    started_->wait();
  }
  // Lets the held job finish and waits for its reply.
  Result<void> release() {
    release_->count_down();
    // Consumes the ticket, so a hold can be released once.
    return std::move(*ticket_).wait();
  }

 private:
  // These initializers run before the constructor's body, which already copies both latches into
  // the job.
  std::shared_ptr<std::latch> started_ = std::make_shared<std::latch>(1);
  std::shared_ptr<std::latch> release_ = std::make_shared<std::latch>(1);
  // Optional because the ticket exists only after the submission in the constructor has succeeded.
  std::optional<OwnerTicket<void>> ticket_;
};

// Shutdown stops submissions before it waits for the owner, so this returns once a closing thread
// has got that far. Tests call it before they release a hold; otherwise the owner could run on
// before the shutdown has begun.
void wait_until_not_accepting(const Client& client) {
  while (client.queue()->accepting()) std::this_thread::yield();
}

TEST(OwnerLoop, ServesJobsOnItsOwnNamedThreadAndDropsItsStateThere) {
  auto journal = std::make_shared<Journal>();
  std::atomic<bool> constructor_was_owner = false;
  auto loop = Loop::spawn_with_client(kTestOwner, [&](const Client& self) -> Result<CounterState> {
    // The constructor already runs on the new thread and must pass the owner check there, since it
    // may queue maintenance.
    constructor_was_owner = self.is_owner();
    return CounterState(journal);
  });
  ASSERT_TRUE(loop.has_value()) << loop.error().debug_string();
  const Client client = loop->client();
  EXPECT_TRUE(constructor_was_owner);
  EXPECT_FALSE(client.is_owner());
  EXPECT_EQ(platform::count_live_named_threads(kTestOwner.full), 1U);

  struct Seen {
    bool is_owner;
    std::optional<std::string> name;
    std::thread::id thread;
    std::uint64_t counter;
  };
  auto seen = client.call([&client](CounterState& state) -> Result<Seen> {
    return Seen{client.is_owner(), platform::current_thread_name(), std::this_thread::get_id(),
                ++state.counter};
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->is_owner);
  EXPECT_EQ(seen->name, std::string(kTestOwner.full));
  EXPECT_NE(seen->thread, std::this_thread::get_id());
  EXPECT_EQ(seen->counter, 1U);

  // A job's own error is an ordinary reply: the owner keeps serving.
  TDB_ASSERT_ERROR(client.call([](CounterState&) -> Result<int> {
    return fail(ErrorKind::Missing, "no row {}", 3);
  }),
                   ErrorKind::Missing, "no row 3");
  EXPECT_EQ(
      client.call([](CounterState& state) -> Result<std::uint64_t> { return ++state.counter; }),
      Result<std::uint64_t>(2U));

  TDB_ASSERT_OK(loop->shutdown());
  EXPECT_EQ(journal->entries(), Strings{"dropped"});
  // Ties the drop to the thread that served the job, so the state is destroyed where it was used
  // and not by the thread that called shutdown.
  EXPECT_EQ(journal->dropped_on(), seen->thread);
  // The count is back to 0 as soon as shutdown returns, which shows that the thread has been
  // joined.
  EXPECT_EQ(platform::count_live_named_threads(kTestOwner.full), 0U);
  // The client outlives its owner as a value that refuses everything.
  TDB_ASSERT_ERROR(client.call(note(journal, "late")), ErrorKind::StorageUnavailable, kClosed);
}

TEST(OwnerLoop, MaintenanceRunsOnlyWhenNoClientJobWaits) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_counter(journal);
  const Client& client = loop.client();

  Hold hold(client, journal);
  // The lanes are filled in turn, m1, c1, m2, c2, but run as c1, c2, m1, m2: client jobs go first
  // and each lane keeps its own order.
  auto m1 = client.submit(note(journal, "m1"), OwnerLane::Maintenance);
  auto c1 = client.submit(note(journal, "c1"));
  auto m2 = client.submit(note(journal, "m2"), OwnerLane::Maintenance);
  auto c2 = client.submit(note(journal, "c2"));
  ASSERT_TRUE(m1 && c1 && m2 && c2);
  TDB_ASSERT_OK(hold.release());
  for (auto* ticket : {&m1, &c1, &m2, &c2}) TDB_ASSERT_OK(std::move(**ticket).wait());

  EXPECT_EQ(journal->entries(), (Strings{"hold", "c1", "c2", "m1", "m2"}));
}

TEST(OwnerLoop, MaintenanceAJobSchedulesRunsAfterTheClientJobsThatArriveMeanwhile) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_counter(journal);
  const Client& client = loop.client();

  std::latch scheduled(1);
  std::latch release(1);
  auto scheduling = client.submit([&](CounterState&) -> Result<void> {
    // Queued before "c" exists and still run after it, because the owner looks for client jobs
    // again before it takes maintenance.
    auto queued = client.submit_maintenance([journal](CounterState&) { journal->add("m"); });
    if (!queued) return std::unexpected(queued.error());
    // Signals that the maintenance job is queued, so the client job submitted next is certainly
    // the later of the two.
    scheduled.count_down();
    release.wait();
    journal->add("j");
    return {};
  });
  ASSERT_TRUE(scheduling);
  scheduled.wait();
  auto late_client = client.submit(note(journal, "c"));
  ASSERT_TRUE(late_client);
  release.count_down();
  TDB_ASSERT_OK(std::move(*scheduling).wait());
  TDB_ASSERT_OK(std::move(*late_client).wait());
  // A fence queued now waits for the maintenance job ahead of it.
  auto fence = client.submit_fence();
  ASSERT_TRUE(fence);
  TDB_ASSERT_OK(std::move(*fence).wait());

  EXPECT_EQ(journal->entries(), (Strings{"j", "c", "m"}));
  // The owner is alive and accepting here; the refusal is due to the calling thread alone.
  TDB_ASSERT_ERROR(client.submit_maintenance([](CounterState&) {}), ErrorKind::ContractViolation,
                   "internal maintenance submission requires the local owner");
}

TEST(OwnerLoop, CallsFromTheOwnerThreadIntoItselfAreRefused) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_counter(journal);
  const Client& client = loop.client();

  auto inner = client.call([&](CounterState&) -> Result<Strings> {
    Strings refusals;
    // A nested call would wait for a job that cannot start until the current one returns. The
    // fence and the shutdown below would block in the same way, so all three are refused with an
    // error.
    auto nested = client.call(note(journal, "nested"));
    refusals.push_back(nested ? "ran" : nested.error().message());
    auto fence = client.submit_fence();
    refusals.push_back(fence ? "ran" : fence.error().message());
    auto joined = loop.shutdown();
    refusals.push_back(joined ? "joined" : joined.error().message());
    return refusals;
  });
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(*inner,
            (Strings{"recursive local-owner entry is refused",
                     "recursive local-owner entry is refused", "local owner cannot join itself"}));
  EXPECT_FALSE(journal->contains("nested"));

  // The refused shutdown left the owner as it was.
  EXPECT_EQ(client.call(note(journal, "after")), Result<std::string>("after"));
  TDB_ASSERT_OK(loop.shutdown([](CounterState& state) { return state.close(); }));
  EXPECT_EQ(journal->entries(), (Strings{"after", "close", "dropped"}));
}

TEST(OwnerLoop, AnEndedOwnerNeverTakesANewThreadForItself) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_counter(journal);
  const Client client = loop.client();
  TDB_ASSERT_OK(loop.shutdown());
  // The state was dropped on the owner thread, which has been joined since.
  const std::thread::id ended_owner = journal->dropped_on();
  ASSERT_NE(ended_owner, std::thread::id());

  // Thread ids can be reused, so a later thread may carry the ended owner's id. It must be treated
  // as a stranger: no ownership, and no recursion or self-join error.
  const bool id_returned = owner_test::run_on_threads_until_id_returns(ended_owner, 64, [&] {
    EXPECT_FALSE(client.is_owner());
    TDB_ASSERT_ERROR(client.call(note(journal, "late")), ErrorKind::StorageUnavailable, kClosed);
    TDB_ASSERT_ERROR(client.submit_fence(), ErrorKind::StorageUnavailable, kClosed);
    // Differs from the two calls above: the check for the owner thread comes before the check for
    // a closed queue, so the contract error is reported.
    TDB_ASSERT_ERROR(client.submit_maintenance([](CounterState&) {}), ErrorKind::ContractViolation,
                     "internal maintenance submission requires the local owner");
    // A repeated shutdown is idempotent here as anywhere else.
    TDB_ASSERT_OK(loop.shutdown());
  });
  EXPECT_EQ(journal->entries(), Strings{"dropped"});
  // The checks above passed on other threads, but reuse of the id was not seen, so the test is
  // marked as skipped.
  if (!id_returned) GTEST_SKIP() << "no new thread was handed the ended owner's std::thread::id";
}

TEST(OwnerLoop, AConstructionErrorIsReportedUnchangedAndItsMaintenanceNeverRuns) {
  auto journal = std::make_shared<Journal>();
  auto loop =
      Loop::spawn_with_client(kTestOwner, [journal](const Client& self) -> Result<CounterState> {
        // Lives in the constructor's scope, so its "dropped" entry is written when the function
        // returns, before the queued jobs are thrown away.
        CounterState partly_built(journal);
        auto queued = self.submit_maintenance([journal](CounterState&) { journal->add("m"); });
        journal->add(queued ? "queued" : queued.error().message());
        // Dropped on the failing owner thread: its submission must be refused,
        // not deadlock on the queue's own lock.
        auto probe = std::make_shared<SubmitsWhenDestroyed>(self, journal);
        (void)self.submit_maintenance([probe](CounterState&) {});
        // Leaves the queued job as the only holder of the probe, whose destructor then runs when
        // that job is dropped.
        probe.reset();
        return fail(ErrorKind::Integrity, "branch header is damaged");
      });
  TDB_ASSERT_ERROR(loop, ErrorKind::Integrity, "branch header is damaged");
  EXPECT_EQ(journal->entries(),
            (Strings{"queued", "dropped", "destructor submit: local owner is closed"}));
  EXPECT_EQ(platform::count_live_named_threads(kTestOwner.full), 0U);
}

// An exception, unlike an error the constructor returns, is not passed on as it is. The caller
// gets a general construction error and no thread is left behind.
TEST(OwnerLoop, AConstructorThatThrowsEndsTheStartWithoutHanging) {
  auto loop = Loop::spawn_with_client(
      kTestOwner, [](const Client&) -> Result<CounterState> { throw std::bad_alloc(); });
  TDB_ASSERT_ERROR(loop, ErrorKind::InternalFailure, "local owner stopped during construction");
  EXPECT_EQ(platform::count_live_named_threads(kTestOwner.full), 0U);
}

TEST(OwnerLoop, MaintenanceQueuedDuringConstructionRunsOnceServing) {
  auto journal = std::make_shared<Journal>();
  auto loop =
      Loop::spawn_with_client(kTestOwner, [journal](const Client& self) -> Result<CounterState> {
        // Accepted while there is no state yet and run after the constructor has returned, so it
        // sees the finished counter of 41 and not the initial value.
        auto queued = self.submit_maintenance([journal](CounterState& state) {
          journal->add("m sees counter " + std::to_string(state.counter));
        });
        if (!queued) return std::unexpected(queued.error());
        CounterState state(journal);
        state.counter = 41;
        journal->add("built");
        return state;
      });
  ASSERT_TRUE(loop.has_value());
  // Waits for the maintenance job, which has no ticket the test could wait for.
  auto fence = loop->client().submit_fence();
  ASSERT_TRUE(fence);
  TDB_ASSERT_OK(std::move(*fence).wait());
  EXPECT_EQ(journal->entries(), (Strings{"built", "m sees counter 41"}));
}

TEST(OwnerLoop, AStateThatCannotMoveIsBuiltInPlace) {
  struct Pinned {
    explicit Pinned(int v) : value(v) {}
    // Deleting the copy constructor also suppresses the implicit move, so the value cannot be
    // handed from the constructor to the loop. Returning a unique_ptr keeps the object at one
    // address.
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
    int value;
  };
  auto loop = OwnerLoop<Pinned>::spawn_with_client(
      kTestOwner, [](const OwnerClient<Pinned>&) -> Result<std::unique_ptr<Pinned>> {
        return std::make_unique<Pinned>(7);
      });
  ASSERT_TRUE(loop.has_value());
  EXPECT_EQ(loop->client().call([](Pinned& p) -> Result<int> { return p.value; }), Result<int>(7));
}

TEST(OwnerLoop, AThreadTheSystemRefusesIsReportedWithItsReason) {
  bool constructed = false;
  platform::testing::fail_next_thread_start(std::errc::resource_unavailable_try_again);
  auto loop = Loop::spawn_with_client(kTestOwner, [&](const Client&) -> Result<CounterState> {
    constructed = true;
    return CounterState(nullptr);
  });
  // The expected text is built from the same error code, because the wording of system messages
  // depends on the platform's library.
  TDB_ASSERT_ERROR(loop, ErrorKind::StorageUnavailable,
                   "local owner could not start: " +
                       std::make_error_code(std::errc::resource_unavailable_try_again).message());
  EXPECT_FALSE(constructed);
}

TEST(OwnerLoop, ShutdownRunsWaitingClientJobsThenTheCloseAndDropsMaintenance) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_counter(journal);
  const Client client = loop.client();

  Hold hold(client, journal);
  auto c1 = client.submit(note(journal, "c1"));
  auto maintenance = client.submit(note(journal, "m"), OwnerLane::Maintenance);
  // A fence travels with maintenance, so shutdown drops it and its ticket ends with the stopped
  // error, although c2, submitted later, still runs.
  auto fence = client.submit_fence();
  auto c2 = client.submit(note(journal, "c2"));
  ASSERT_TRUE(c1 && maintenance && fence && c2);

  Result<void> shutdown_result;
  std::thread closer(
      [&] { shutdown_result = loop.shutdown([](CounterState& state) { return state.close(); }); });
  wait_until_not_accepting(client);
  // Refused while the held job is still running, so the queue closes to newcomers before the
  // accepted jobs have been worked off.
  TDB_ASSERT_ERROR(client.submit(note(journal, "too late")), ErrorKind::StorageUnavailable,
                   kClosed);
  TDB_ASSERT_OK(hold.release());
  closer.join();

  TDB_ASSERT_OK(shutdown_result);
  EXPECT_EQ(std::move(*c1).wait(), Result<std::string>("c1"));
  EXPECT_EQ(std::move(*c2).wait(), Result<std::string>("c2"));
  TDB_ASSERT_ERROR(std::move(*maintenance).wait(), ErrorKind::StorageUnavailable, kStopped);
  TDB_ASSERT_ERROR(std::move(*fence).wait(), ErrorKind::StorageUnavailable, kStopped);
  EXPECT_EQ(journal->entries(), (Strings{"hold", "c1", "c2", "close", "dropped"}));

  // Idempotent: the second finds the thread joined and returns at once.
  TDB_ASSERT_OK(loop.shutdown([](CounterState& state) { return state.close(); }));
  // Still five entries: the second shutdown did not run its close job.
  EXPECT_EQ(journal->entries().size(), 5U);
}

// Notes, once, whether the owner thread or another destroyed it.
class Retiree {
 public:
  Retiree(Client client, std::shared_ptr<Journal> journal, std::string name)
      : client_(std::move(client)), journal_(std::move(journal)), name_(std::move(name)) {}
  // Moves only the journal and copies the rest. The null journal marks the moved-from object, so a
  // value that passes through several moves makes one note, where it finally dies.
  Retiree(Retiree&& other) noexcept
      : client_(other.client_), journal_(std::move(other.journal_)), name_(other.name_) {}
  // Assignment would replace the journal of a live object without its note. With a move
  // constructor declared, copying is ruled out as well.
  Retiree& operator=(Retiree&&) = delete;
  ~Retiree() {
    if (journal_) journal_->add(name_ + (client_.is_owner() ? " freed by owner" : " freed here"));
  }

 private:
  Client client_;
  std::shared_ptr<Journal> journal_;
  std::string name_;
};

TEST(OwnerLoop, RetiredValuesAreFreedByTheOwnerBehindClientJobsOrHereWhenItIsGone) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_counter(journal);
  const Client client = loop.client();

  // A live owner frees it as maintenance: after the client jobs waiting,
  // before a fence queued later.
  {
    Hold hold(client, journal);
    auto c1 = client.submit(note(journal, "c1"));
    client.retire(Retiree(client, journal, "r1"));
    // Handing the value over must not free it on this thread while the owner is held up.
    EXPECT_FALSE(journal->contains("r1 freed here"));
    auto fence = client.submit_fence();
    TDB_ASSERT_OK(hold.release());
    TDB_ASSERT_OK(std::move(*fence).wait());
    EXPECT_EQ(journal->entries(), (Strings{"hold", "c1", "r1 freed by owner"}));
  }

  // Retired from the owner's own thread: freed there and then.
  auto inside = client.call([&](CounterState&) -> Result<void> {
    // Freed during the call itself and not queued, so its note comes before "after r2".
    client.retire(Retiree(client, journal, "r2"));
    journal->add("after r2");
    return {};
  });
  TDB_ASSERT_OK(inside);
  EXPECT_EQ(journal->entries().back(), "after r2");
  EXPECT_TRUE(journal->contains("r2 freed by owner"));

  // Still queued when the owner shuts down: freed with the dropped
  // maintenance, once, never leaked.
  {
    Hold hold(client, journal);
    // Waits in the maintenance lane behind the hold and is dropped there by the shutdown. Its note
    // says "freed here", so the owner check already answers false when the dropped jobs are
    // destroyed.
    client.retire(Retiree(client, journal, "r3"));
    std::thread closer([&] { TDB_ASSERT_OK(loop.shutdown()); });
    wait_until_not_accepting(client);
    TDB_ASSERT_OK(hold.release());
    closer.join();
  }
  EXPECT_TRUE(journal->contains("r3 freed here"));

  // A closed owner takes nothing: freed at once by the caller.
  client.retire(Retiree(client, journal, "r4"));
  EXPECT_EQ(journal->entries().back(), "r4 freed here");
  // Counts the notes of r1 to r4. Four means that each was freed exactly once, on all four paths.
  std::size_t freed = 0;
  for (const std::string& entry : journal->entries()) {
    if (entry.find(" freed ") != std::string::npos) ++freed;
  }
  EXPECT_EQ(freed, 4U);
}

TEST(OwnerLoop, TheCloseJobsResultIsTheShutdownsResult) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_counter(journal);
  // The close job's error passes through shutdown unchanged, and the state is dropped even though
  // its close has failed.
  TDB_ASSERT_ERROR(loop.shutdown([](CounterState& state) -> Result<void> {
    (void)state.close();
    return fail(ErrorKind::StorageFull, "store is full");
  }),
                   ErrorKind::StorageFull, "store is full");
  EXPECT_EQ(journal->entries(), (Strings{"close", "dropped"}));
}

TEST(OwnerLoop, ShutdownRacingSubmissionsRunsEveryAcceptedJobBeforeTheClose) {
  constexpr int kSubmitters = 8;
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_counter(journal);
  const Client client = loop.client();

  // The extra place is for this thread, so that the shutdown starts together with the submitters
  // and really races them.
  std::latch all_started(kSubmitters + 1);
  // Each submitter writes only its own slot of these vectors, and they are read after the joins,
  // so no lock is needed.
  std::vector<std::uint64_t> accepted(kSubmitters, 0);
  std::vector<std::uint64_t> failed(kSubmitters, 0);
  std::vector<std::string> refusal(kSubmitters);
  std::vector<std::thread> submitters;
  for (int i = 0; i < kSubmitters; ++i) {
    submitters.emplace_back([&, i] {
      std::vector<OwnerTicket<std::uint64_t>> tickets;
      all_started.arrive_and_wait();
      // Ends when the shutdown makes a submission fail, so the number of accepted jobs differs
      // from run to run.
      for (;;) {
        auto ticket = client.submit(
            [](CounterState& state) -> Result<std::uint64_t> { return ++state.counter; });
        if (!ticket) {
          refusal[i] = ticket.error().message();
          break;
        }
        tickets.push_back(std::move(*ticket));
      }
      for (auto& ticket : tickets) {
        if (std::move(ticket).wait()) {
          ++accepted[i];
        } else {
          ++failed[i];
        }
      }
    });
  }
  std::uint64_t counter_at_close = 0;
  all_started.arrive_and_wait();
  const auto result = loop.shutdown([&](CounterState& state) -> Result<void> {
    // Taken by the close job, after the accepted client jobs. Since each of them adds one, the
    // value must equal the number of tickets that succeeded; a job run later or lost would make
    // the two differ.
    counter_at_close = state.counter;
    return {};
  });
  for (auto& thread : submitters) thread.join();

  TDB_ASSERT_OK(result);
  std::uint64_t total = 0;
  for (int i = 0; i < kSubmitters; ++i) {
    EXPECT_EQ(refusal[i], kClosed);
    EXPECT_EQ(failed[i], 0U);
    total += accepted[i];
  }
  EXPECT_EQ(counter_at_close, total);
}

TEST(OwnerLoop, ManySubmittersKeepTheirOwnOrder) {
  constexpr int kSubmitters = 8;
  constexpr int kCallsEach = 400;
  struct Log {
    // Touched only by jobs on the owner thread, so eight submitters can share it without a lock.
    std::vector<std::pair<int, int>> calls;
    Result<void> close() { return {}; }
  };
  auto loop = OwnerLoop<Log>::spawn_with_client(
      kTestOwner, [](const OwnerClient<Log>&) -> Result<Log> { return Log{}; });
  ASSERT_TRUE(loop.has_value());
  const OwnerClient<Log> client = loop->client();

  std::latch start(kSubmitters);
  std::vector<std::thread> submitters;
  std::atomic<int> errors = 0;
  for (int i = 0; i < kSubmitters; ++i) {
    submitters.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int n = 0; n < kCallsEach; ++n) {
        // Alternate waiting and not, so that jobs of one thread queue up.
        auto ticket = client.submit([i, n](Log& log) -> Result<void> {
          log.calls.emplace_back(i, n);
          return {};
        });
        // Even calls wait for their reply. Odd ones drop the ticket at once, so call 1 may still
        // be queued when call 2 is submitted behind it.
        if (!ticket || (n % 2 == 0 && !std::move(*ticket).wait())) ++errors;
      }
    });
  }
  for (auto& thread : submitters) thread.join();
  // Sent after the joins, so it queues behind the submitted jobs, and its copy of the log includes
  // those whose tickets were dropped.
  auto calls =
      client.call([](Log& log) -> Result<std::vector<std::pair<int, int>>> { return log.calls; });
  ASSERT_TRUE(calls.has_value());
  EXPECT_EQ(errors, 0);
  // Eight submitters with 400 calls each make 3200 entries. With the total fixed, the check below
  // also rules out gaps and duplicates: each submitter's numbers must run 0, 1, 2 and so on up to
  // 399.
  ASSERT_EQ(calls->size(), std::size_t{kSubmitters * kCallsEach});
  std::vector<int> next(kSubmitters, 0);
  for (const auto& [thread, n] : *calls) {
    EXPECT_EQ(n, next[thread]) << "submitter " << thread;
    next[thread] = n + 1;
  }
}

TEST(OwnerLoop, ADroppedTicketDoesNotDisturbTheOwner) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_counter(journal);
  { auto forgotten = loop.client().submit(note(journal, "unread")); }
  EXPECT_EQ(loop.client().call(note(journal, "read")), Result<std::string>("read"));
  EXPECT_EQ(journal->entries(), (Strings{"unread", "read"}));
}

struct Thrower {
  const char* what;
  std::function<void()> raise;
};

// The last case throws an int, which a handler for std::exception would not catch.
const Thrower kThrowers[] = {
    {"runtime_error", [] { throw std::runtime_error("broken invariant"); }},
    {"bad_alloc", [] { throw std::bad_alloc(); }},
    {"non-standard value", [] { throw 42; }},
};

TEST(OwnerLoopContainment, AThrowingSelfGuardingJobStopsTheOwnerAndEveryWaiterWakes) {
  for (const Thrower& thrower : kThrowers) {
    SCOPED_TRACE(thrower.what);
    auto journal = std::make_shared<Journal>();
    auto dropped = std::make_shared<std::latch>(1);
    Loop loop = spawn_counter(journal, dropped);
    const Client client = loop.client();

    Hold hold(client, journal);
    // Guarded: the exception becomes this job's own reply, "operation panicked", while the jobs
    // behind it get the stopped error.
    auto failing = client.submit([&](CounterState&) -> Result<int> {
      thrower.raise();
      return 0;
    });
    auto behind = client.submit(note(journal, "behind"));
    auto maintenance = client.submit(note(journal, "m"), OwnerLane::Maintenance);
    ASSERT_TRUE(failing && behind && maintenance);
    TDB_ASSERT_OK(hold.release());

    TDB_ASSERT_ERROR(std::move(*failing).wait(), ErrorKind::InternalFailure, kPanicked);
    // The owner stopped before the failed job replied.
    TDB_ASSERT_ERROR(client.call(note(journal, "next")), ErrorKind::StorageUnavailable, kClosed);
    TDB_ASSERT_ERROR(std::move(*behind).wait(), ErrorKind::StorageUnavailable, kStopped);
    TDB_ASSERT_ERROR(std::move(*maintenance).wait(), ErrorKind::StorageUnavailable, kStopped);

    // The waiters can wake before the owner has finished; the latch waits until the state is gone.
    dropped->wait();
    TDB_ASSERT_ERROR(loop.shutdown([](CounterState& state) { return state.close(); }),
                     ErrorKind::InternalFailure, kTerminated);
    // The state was dropped, not closed.
    EXPECT_EQ(journal->entries(), (Strings{"hold", "dropped"}));
    // The termination is reported by the first shutdown only; repeating it is as harmless as after
    // a normal end.
    TDB_ASSERT_OK(loop.shutdown());
  }
}

TEST(OwnerLoopContainment, AnUnguardedJobThatThrowsLeavesItsCallerWithTheStoppedError) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_counter(journal);
  const Client client = loop.client();
  // Nothing turns the exception into a reply here, so the caller learns only that the owner
  // stopped, not that its own job threw.
  TDB_ASSERT_ERROR(client.call_unguarded(
                       [](CounterState&) -> Result<int> { throw std::logic_error("unexpected"); }),
                   ErrorKind::StorageUnavailable, kStopped);
  TDB_ASSERT_ERROR(client.call(note(journal, "next")), ErrorKind::StorageUnavailable, kClosed);
  TDB_ASSERT_ERROR(loop.shutdown(), ErrorKind::InternalFailure, kTerminated);
}

TEST(OwnerLoopContainment, AThrowingMaintenanceJobStopsTheOwner) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_counter(journal);
  const Client client = loop.client();
  auto fence = client.call([&](CounterState&) -> Result<OwnerTicket<void>> {
    // Runs after the surrounding job has returned, so the fence below is in the queue by the time
    // this throws.
    auto queued = client.submit_maintenance([](CounterState&) { throw std::runtime_error("x"); });
    if (!queued) return std::unexpected(queued.error());
    // Queued behind the failing job from another thread's point of view.
    std::optional<Result<OwnerTicket<void>>> behind;
    // Submitted from another thread because the owner thread is refused a fence. Joining that
    // thread inside the job cannot deadlock, since submitting does not wait for the owner.
    std::thread other([&] { behind.emplace(client.submit_fence()); });
    other.join();
    return std::move(**behind);
  });
  ASSERT_TRUE(fence.has_value());
  TDB_ASSERT_ERROR(std::move(*fence).wait(), ErrorKind::StorageUnavailable, kStopped);
  TDB_ASSERT_ERROR(client.call(note(journal, "next")), ErrorKind::StorageUnavailable, kClosed);
  TDB_ASSERT_ERROR(loop.shutdown(), ErrorKind::InternalFailure, kTerminated);
}

// A close job that throws counts as the owner's termination, not as an error of the close. The
// state is still dropped.
TEST(OwnerLoopContainment, ACloseJobThatThrowsReportsTheTermination) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_counter(journal);
  TDB_ASSERT_ERROR(
      loop.shutdown([](CounterState&) -> Result<void> { throw std::runtime_error("x"); }),
      ErrorKind::InternalFailure, kTerminated);
  EXPECT_EQ(journal->entries(), Strings{"dropped"});
}

TEST(OwnerLoopContainment, JobsDroppedByContainmentMaySubmitFromTheirDestructors) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_counter(journal);
  const Client client = loop.client();

  Hold hold(client, journal);
  auto failing =
      client.submit([](CounterState&) -> Result<void> { throw std::runtime_error("x"); });
  auto probe = std::make_shared<SubmitsWhenDestroyed>(client, journal);
  auto dropped_job = client.submit([probe](CounterState&) -> Result<void> { return {}; });
  // From here on the queued job alone keeps the probe alive, so its destructor runs while the
  // dying owner throws its jobs away. That destructor submits again, which must be refused and
  // must not block.
  probe.reset();
  ASSERT_TRUE(failing && dropped_job);
  TDB_ASSERT_OK(hold.release());
  TDB_ASSERT_ERROR(std::move(*failing).wait(), ErrorKind::InternalFailure, kPanicked);
  TDB_ASSERT_ERROR(std::move(*dropped_job).wait(), ErrorKind::StorageUnavailable, kStopped);
  TDB_ASSERT_ERROR(loop.shutdown(), ErrorKind::InternalFailure, kTerminated);
  // Read after the shutdown, by which time the owner has ended and the dropped jobs are destroyed.
  EXPECT_TRUE(journal->contains("destructor submit: local owner is closed"));
}

TEST(OwnerLoop, MaintenanceDroppedByShutdownMaySubmitFromItsDestructor) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_counter(journal);
  const Client client = loop.client();

  Hold hold(client, journal);
  auto probe = std::make_shared<SubmitsWhenDestroyed>(client, journal);
  // The same probe on the path of an orderly shutdown, where the maintenance lane is discarded
  // instead of run.
  auto maintenance =
      client.submit([probe](CounterState&) -> Result<void> { return {}; }, OwnerLane::Maintenance);
  probe.reset();
  ASSERT_TRUE(maintenance);
  std::thread closer([&] { TDB_ASSERT_OK(loop.shutdown()); });
  wait_until_not_accepting(client);
  TDB_ASSERT_OK(hold.release());
  closer.join();
  TDB_ASSERT_ERROR(std::move(*maintenance).wait(), ErrorKind::StorageUnavailable, kStopped);
  EXPECT_TRUE(journal->contains("destructor submit: local owner is closed"));
}

TEST(OwnerLoop, ALoopEndingOnItsOwnThreadLetsTheThreadFinishInsteadOfJoining) {
  auto journal = std::make_shared<Journal>();
  auto dropped = std::make_shared<std::latch>(1);
  // The optional lets a job destroy the loop itself with reset(), while the job's copy of the
  // shared pointer keeps the storage around it valid.
  auto holder = std::make_shared<std::optional<Loop>>(spawn_counter(journal, dropped));
  const Client client = (*holder)->client();
  std::latch queued_behind(1);

  // The job that drops the last hold on the loop, on the owner thread.
  auto last_hold = client.submit([holder, &queued_behind](CounterState&) -> Result<void> {
    // Waits until "behind" is queued, since the queue takes nothing more once the loop has ended.
    queued_behind.wait();
    // Destroys the loop on its own thread, where a join would wait for itself.
    holder->reset();
    return {};
  });
  ASSERT_TRUE(last_hold);
  auto behind = client.submit(note(journal, "behind"));
  ASSERT_TRUE(behind);
  holder.reset();
  queued_behind.count_down();

  TDB_ASSERT_OK(std::move(*last_hold).wait());
  // Client jobs already waiting still run; then the thread ends by itself.
  EXPECT_EQ(std::move(*behind).wait(), Result<std::string>("behind"));
  // With no loop left to join, the latch is how the test knows that the state is gone before it
  // reads the journal.
  dropped->wait();
  TDB_ASSERT_ERROR(client.call(note(journal, "late")), ErrorKind::StorageUnavailable, kClosed);
  EXPECT_EQ(journal->entries(), (Strings{"behind", "dropped"}));
}

// The count measures what calls cost in thread switches: a job from another
// thread is one, what the owner queues for itself (maintenance) is none, and
// a refused submission hands nothing over.
TEST(OwnerLoop, HandoffsCountJobsFromOtherThreadsOnly) {
  auto journal = std::make_shared<Journal>();
  Loop loop = spawn_counter(journal);
  const Client& client = loop.client();
  // Compared as a difference, so hand-offs counted before this point do not matter.
  const std::uint64_t before = owner_handoffs();
  TDB_ASSERT_OK(client.call([&](CounterState&) -> Result<void> {
    auto queued = client.submit_maintenance([journal](CounterState&) { journal->add("m"); });
    if (!queued) return std::unexpected(queued.error());
    return {};
  }));
  auto fence = client.submit_fence();
  ASSERT_TRUE(fence);
  TDB_ASSERT_OK(std::move(*fence).wait());
  EXPECT_EQ(journal->entries(), (Strings{"m"}));
  // The two are the call and the fence. The maintenance job queued inside the call adds nothing.
  EXPECT_EQ(owner_handoffs() - before, 2u);
  TDB_ASSERT_OK(loop.shutdown());
  EXPECT_FALSE(client.call(note(journal, "late")));
  EXPECT_EQ(owner_handoffs() - before, 2u);
}

}  // namespace
}  // namespace tessoradb::runtime
