// The concurrency limit: what the scheduler does with each answer of its
// policy (a limit, 0, an error, an exception), what it tells the policy of
// each completion, and which completions it keeps from the policy.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <new>
#include <stdexcept>
#include <variant>
#include <vector>

#include "runtime/prefetch/prefetch_fixture.hpp"
#include "runtime/prefetch/prefetch_scheduler.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace prefetch_scheduler_limit_test {

using namespace prefetch_fixture;

// The flag picks the exception that answer() raises: std::bad_alloc when true, std::runtime_error
// when false, so both kinds can be scripted.
struct Throw {
  bool bad_alloc = false;
};
struct Refuse {};
// One scripted answer: a limit, an error, or an exception.
using Answer = std::variant<std::uint64_t, Refuse, Throw>;

enum class Call { Start, Observe, Reset };

// Start and Reset records carry just the call and leave the other fields at their defaults, so
// those fields mean something only for Observe.
struct Seen {
  Call call;
  std::uint64_t service_ns = 0;
  bool saturated = false;
  TransferOutcome outcome = TransferOutcome::Completed;
};

// Answers from its script (then its last answer again) and records calls.
class ScriptedPolicy final : public ConcurrencyPolicy {
 public:
  // The list is borrowed, not owned, and has to outlive the scheduler that holds this policy.
  ScriptedPolicy(std::deque<Answer> script, std::vector<Seen>* seen)
      : script_(std::move(script)), seen_(seen) {}

  Result<std::uint64_t> start() override { return answer({Call::Start}); }
  Result<std::uint64_t> observe(const TransferObservation& o) override {
    return answer({Call::Observe, o.service_ns(), o.saturated(), o.outcome()});
  }
  Result<std::uint64_t> reset() override { return answer({Call::Reset}); }

 private:
  Result<std::uint64_t> answer(Seen seen) {
    // Recording comes before answering, so a call that ends in an error or an exception is still
    // in the list.
    seen_->push_back(seen);
    // A script of {4, 1} gives 4 to the first call, 1 to the second and 1 to all later ones,
    // because last_ keeps the entry used most recently.
    Answer next = script_.empty() ? last_ : script_.front();
    if (!script_.empty()) script_.pop_front();
    last_ = next;
    if (const auto* limit = std::get_if<std::uint64_t>(&next)) return *limit;
    if (std::holds_alternative<Refuse>(next)) {
      return fail(ErrorKind::Unavailable, "host policy is unavailable");
    }
    if (std::get<Throw>(next).bad_alloc) throw std::bad_alloc();
    throw std::runtime_error("policy broke");
  }

  std::deque<Answer> script_;
  // This value is used only when the script is empty from the start.
  Answer last_ = std::uint64_t{1};
  std::vector<Seen>* seen_;
};

struct Fixture {
  explicit Fixture(std::deque<Answer> script, std::size_t concurrency = 8)
      : s(make(std::move(script), concurrency)) {}

  BoundScheduler make(std::deque<Answer> script, std::size_t concurrency) {
    auto scheduler = PrefetchScheduler::create(std::make_unique<ScriptedPolicy>(std::move(script), &seen),
                                               concurrency, 64, 64 * kPageBytes);
    EXPECT_TRUE(scheduler.has_value());
    BoundScheduler bound{revision_digest(0), page_manifest(64), std::move(scheduler).value()};
    EXPECT_TRUE(bound.scheduler.bind_generation(bound.revision, bound.pieces, {}, hints({})));
    return bound;
  }

  // Submits one request and dispatches it at once, returning the token to complete. It needs a
  // free slot and no more urgent request in the queue, or the dispatched token would differ. A
  // submission answered with anything but Queued makes std::get throw.
  RequestToken dispatch_one(std::uint64_t index, FetchPriority priority = FetchPriority::Demand) {
    RequestToken token = 0;
    if (priority == FetchPriority::Demand) {
      token = std::get<DemandSubmission::Queued>(s.scheduler.submit_demand(s.piece(index))->value)
                  .token;
    } else {
      token = std::get<SpeculativeSubmission::Queued>(
                  s.scheduler.submit_speculative(s.piece(index), priority, 0)->value)
                  .token;
    }
    auto transfer = s.scheduler.next_dispatch();
    EXPECT_TRUE(transfer.has_value());
    EXPECT_EQ(transfer->token, token);
    return token;
  }

  // Must stay declared before s: members are built in order, and building s already makes the
  // policy write its Start record into this vector.
  std::vector<Seen> seen;
  BoundScheduler s;
};

TEST(PrefetchSchedulerLimit, EveryAnswerOfThePolicyGivesALimit) {
  struct Case {
    const char* name;
    Answer start;
    Answer observe;
    std::uint64_t limit_after_start;
    std::uint64_t limit_after_observe;
    std::uint64_t failures;
    std::uint64_t increases;
    std::uint64_t decreases;
  };
  // Changes are counted between limits in force, not raw answers: a start of 1000 is capped to 8,
  // so the following 2 is one decrease. The start itself counts as neither. A failure that takes
  // the limit from 6 to 1 counts as a failure and a decrease, while 0 followed by 0 stays at 1 and
  // counts two failures and no change.
  const Case cases[] = {
      {"limits within the cap", std::uint64_t{3}, std::uint64_t{5}, 3, 5, 0, 1, 0},
      {"capped by the concurrency", std::uint64_t{1000}, std::uint64_t{2}, 8, 2, 0, 0, 1},
      {"an equal limit counts nothing", std::uint64_t{4}, std::uint64_t{4}, 4, 4, 0, 0, 0},
      {"zero means one and a failure", std::uint64_t{0}, std::uint64_t{0}, 1, 1, 2, 0, 0},
      {"an error means one and a failure", Refuse{}, std::uint64_t{6}, 1, 6, 1, 1, 0},
      {"an exception means one and a failure", std::uint64_t{6}, Throw{}, 6, 1, 1, 0, 1},
      {"running out of memory too", Throw{true}, Throw{true}, 1, 1, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({c.start, c.observe});
    EXPECT_EQ(f.s.scheduler.limit(), c.limit_after_start);
    const RequestToken token = f.dispatch_one(1);
    ASSERT_TRUE(f.s.scheduler.complete(token, page_bytes(1), 5).has_value());
    EXPECT_EQ(f.s.scheduler.limit(), c.limit_after_observe);
    const SchedulerCounters& counters = f.s.scheduler.counters();
    EXPECT_EQ(counters.policy_failures, c.failures);
    EXPECT_EQ(counters.limit_increases, c.increases);
    EXPECT_EQ(counters.limit_decreases, c.decreases);
  }
}

TEST(PrefetchSchedulerLimit, EachCompletionIsReportedWithItsOutcomeDurationAndSaturation) {
  struct Case {
    const char* name;
    Result<Bytes> result;
    std::uint64_t duration_ns;
    bool work_waiting;
    std::uint64_t service_ns;
    TransferOutcome outcome;
  };
  // A transfer that succeeds with 65535 bytes is still reported to the policy as Failed, so the
  // size check has to run before the observation is built.
  const Case cases[] = {
      {"success", page_bytes(1), 250, false, 250, TransferOutcome::Completed},
      {"zero duration reads as one", page_bytes(1), 0, true, 1, TransferOutcome::Completed},
      {"unavailable", fail(ErrorKind::Unavailable, "slow down"), 9, false, 9,
       TransferOutcome::Unavailable},
      {"any other failure", fail(ErrorKind::Missing, "gone"), 9, false, 9,
       TransferOutcome::Failed},
      {"a page of the wrong size", page_bytes(1, 65'535), 9, true, 9, TransferOutcome::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the limit at 1 the dispatched transfer fills the only slot, so a request submitted
    // afterwards must stay in the queue.
    Fixture f({std::uint64_t{1}});
    const RequestToken token = f.dispatch_one(1);
    // Submitted after the dispatch so that it is still waiting at completion. The slot is full in
    // the other rows too, which shows that a full slot without waiting work does not count as
    // saturation.
    if (c.work_waiting) f.s.scheduler.submit_speculative(f.s.piece(2), FetchPriority::Background, 0);
    auto completed = f.s.scheduler.complete(token, c.result, c.duration_ns);
    ASSERT_TRUE(completed.has_value());
    // Entry 0 is the Start call made while the fixture was built, so entry 1 belongs to this
    // completion.
    ASSERT_EQ(f.seen.size(), 2u);
    EXPECT_EQ(f.seen[1].call, Call::Observe);
    EXPECT_EQ(f.seen[1].service_ns, c.service_ns);
    EXPECT_EQ(f.seen[1].outcome, c.outcome);
    EXPECT_EQ(f.seen[1].saturated, c.work_waiting);
  }
}

TEST(PrefetchSchedulerLimit, OnlyCompletionsOfTheCurrentEpochSteerThePolicy) {
  Fixture f({std::uint64_t{4}});
  // The first binding (in the fixture) kept the starting limit.
  EXPECT_EQ(f.s.scheduler.policy_epoch(), 0u);
  ASSERT_EQ(f.seen.size(), 1u);

  // Dispatched before the rebind, so the transfer is in flight when its generation ends and
  // completes in the next one.
  const RequestToken old_epoch = f.dispatch_one(1, FetchPriority::Statement);
  ASSERT_TRUE(f.s.scheduler.bind_generation(revision_digest(1), page_manifest(64), {}, hints({})));
  EXPECT_EQ(f.s.scheduler.policy_epoch(), 1u);
  ASSERT_EQ(f.seen.size(), 2u);
  // Binding over an existing generation advances the epoch and asks the policy to reset, unlike
  // the first binding.
  EXPECT_EQ(f.seen[1].call, Call::Reset);

  auto stale = f.s.scheduler.complete(old_epoch, page_bytes(1), 10);
  ASSERT_TRUE(stale.has_value());
  EXPECT_TRUE(std::holds_alternative<CompletionDisposition::Stale>(stale->disposition.value));
  // The late completion is accepted and answered as Stale, but the count stays at Start and Reset:
  // its timing belongs to the earlier epoch.
  EXPECT_EQ(f.seen.size(), 2u);

  // The same manifest bound under another revision.
  const PrefetchPiece current{revision_digest(1), 3, (*f.s.pieces)[3]};
  auto token =
      std::get<DemandSubmission::Queued>(f.s.scheduler.submit_demand(current)->value).token;
  ASSERT_TRUE(f.s.scheduler.next_dispatch());
  ASSERT_TRUE(f.s.scheduler.complete(token, page_bytes(3), 10));
  EXPECT_EQ(f.seen.size(), 3u);
  EXPECT_EQ(f.seen[2].call, Call::Observe);
}

TEST(PrefetchSchedulerLimit, ALoweredLimitLetsTransfersInFlightFinish) {
  // The 4 lets three transfers start; the 1 is the answer to the first completion, which lowers
  // the limit while two are still running.
  Fixture f({std::uint64_t{4}, std::uint64_t{1}});
  const RequestToken a = f.dispatch_one(1);
  f.dispatch_one(2);
  f.dispatch_one(3);
  ASSERT_TRUE(f.s.scheduler.complete(a, page_bytes(1), 10));
  EXPECT_EQ(f.s.scheduler.limit(), 1u);
  EXPECT_EQ(f.s.scheduler.active(), 2u);
  f.s.scheduler.submit_demand(f.s.piece(4));
  // Even a demand has to wait here, since 2 active transfers are not below a limit of 1. Transfers
  // beyond the limit are not aborted; they block new dispatches until enough of them finish.
  EXPECT_FALSE(f.s.scheduler.next_dispatch().has_value());
}

TEST(PrefetchSchedulerLimit, TheAdaptivePolicyGrowsWithinTheCapAndBacksOff) {
  auto adaptive = std::make_unique<AdaptiveConcurrencyPolicy>(
      AdaptiveConcurrencyPolicy::create(1, 16, 128, 8, true, 16).value());
  // The 64 is the scheduler's own cap on the limit, which the loop below checks after each
  // completion.
  auto scheduler = PrefetchScheduler::create(std::move(adaptive), 64, 4096, 4096 * kPageBytes);
  ASSERT_TRUE(scheduler.has_value());
  BoundScheduler s{revision_digest(0), page_manifest(4096), std::move(scheduler).value()};
  ASSERT_TRUE(s.scheduler.bind_generation(s.revision, s.pieces, {}, hints({})));
  EXPECT_EQ(s.scheduler.limit(), 16u);

  // Keep the queue full so every completion reports saturation.
  std::uint64_t next_page = 0;
  // Tops the queue up to 8 before dispatching, so 7 requests still wait when the transfer
  // completes. Page numbers only climb, so no submission joins an earlier request.
  const auto run = [&](int completions, const Result<Bytes>& result) {
    for (int i = 0; i < completions; ++i) {
      while (s.scheduler.snapshot().queued < 8) {
        s.scheduler.submit_speculative(s.piece(next_page++), FetchPriority::Background, 0);
      }
      auto transfer = s.scheduler.next_dispatch();
      // A refused dispatch still uses up an iteration, so the count is of attempts rather than of
      // completions.
      if (!transfer) continue;
      ASSERT_TRUE(s.scheduler.complete(transfer->token, result, 1000));
      // A successful speculative page would stay as a ready piece and take up pending space, so it
      // is dropped at once. After a failed transfer there is nothing to drop.
      s.scheduler.discard_ready(transfer->piece);
      ASSERT_LE(s.scheduler.limit(), 64u);
    }
  };
  // One window of quick, saturated successes raises the limit.
  run(8, page_bytes(1));
  const std::uint64_t raised = s.scheduler.limit();
  EXPECT_GT(raised, 16u);
  EXPECT_EQ(s.scheduler.counters().limit_increases, 1u);
  // A single Unavailable is enough to lower the limit; no full window is needed.
  run(1, fail(ErrorKind::Unavailable, "slow down"));
  EXPECT_LT(s.scheduler.limit(), raised);
  EXPECT_EQ(s.scheduler.counters().limit_decreases, 1u);
  // A failed transfer is not a policy failure: that counter moves when the policy itself gives no
  // usable limit.
  EXPECT_EQ(s.scheduler.counters().policy_failures, 0u);
}

}  // namespace prefetch_scheduler_limit_test
}  // namespace tessoradb::runtime
