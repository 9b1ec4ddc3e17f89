// The scheduler's bookkeeping, case by case: dispatch order and the slot
// kept for demand, joining and promoting, eviction for a demand, completion
// dispositions and their counters, generations, closing, and every refusal.
#include "runtime/prefetch/prefetch_scheduler.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "runtime/prefetch/prefetch_fixture.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace prefetch_scheduler_test {

using namespace prefetch_fixture;
using Tokens = std::vector<RequestToken>;

// The case tables also use kDemand as a marker meaning "submit through submit_demand". It can't go
// through submit_speculative, which refuses demand priority outright.
constexpr auto kDemand = FetchPriority::Demand;
constexpr auto kStatement = FetchPriority::Statement;
constexpr auto kBackground = FetchPriority::Background;

// Submits speculative work that must end up as a new queued request, since only the Queued
// alternative is read. Use it for a page that has no request and no ready piece, while the
// scheduler is below its pending limit. Tests expecting Pending, Promoted, AlreadyReady or
// AtCapacity call submit_speculative themselves.
RequestToken speculate(BoundScheduler& s, std::uint64_t index, FetchPriority priority,
                       std::uint64_t selection = 0) {
  auto submitted = s.scheduler.submit_speculative(s.piece(index), priority, selection);
  EXPECT_TRUE(submitted.has_value());
  return as<SpeculativeSubmission::Queued>(submitted->value).token;
}

// Returns the whole Queued value rather than just the token, because callers also check how the
// demand joined and which requests it cancelled. It doesn't fit a page that is already ready or a
// saturated scheduler, as those answer with other alternatives.
DemandSubmission::Queued demand(BoundScheduler& s, std::uint64_t index) {
  auto submitted = s.scheduler.submit_demand(s.piece(index));
  EXPECT_TRUE(submitted.has_value());
  return as<DemandSubmission::Queued>(submitted->value);
}

// Dispatches until the scheduler offers nothing more. Nothing completes in between, so each
// transfer keeps its slot and the loop may stop at the concurrency limit with requests still
// queued: at limit 3, three queued speculative requests yield two tokens.
Tokens drain(PrefetchScheduler& scheduler) {
  Tokens tokens;
  while (auto transfer = scheduler.next_dispatch()) tokens.push_back(transfer->token);
  return tokens;
}

// Finishes a transfer that must be accepted and keeps only its disposition. The piece, selection
// and priority of the completion are dropped here, so a test that checks those calls the scheduler
// directly.
CompletionDisposition complete(BoundScheduler& s, RequestToken token, Result<Bytes> result) {
  auto completed = s.scheduler.complete(token, std::move(result), 1000);
  EXPECT_TRUE(completed.has_value());
  return std::move(*completed).into_disposition();
}

// Rows with several bad arguments pin the order of the checks: all zeros reports concurrency, and
// a valid concurrency with zero pending and zero memory reports the pending maximum. Accepted rows
// pin the pending limit as the smaller of the requested pages and the whole pages that fit in
// memory.
TEST(PrefetchScheduler, ConstructionRefusesInOrderAndBoundsPendingPages) {
  struct Case {
    std::size_t concurrency;
    std::size_t pending;
    std::uint64_t memory;
    const char* message;
    std::uint64_t pending_limit;
  };
  // Worked limits: 3 * 65'536 + 65'535 bytes hold three whole pages and the remainder is ignored,
  // so 4096 requested pages become 3. In the last row 64 << 20 bytes hold 1024 pages, so the
  // requested 2 is what binds.
  const Case cases[] = {
      {0, 0, 0, "prefetch scheduler concurrency is outside safe bounds", 0},
      {257, 1, 65'536, "prefetch scheduler concurrency is outside safe bounds", 0},
      {1, 0, 0, "prefetch scheduler pending-page maximum is outside safe bounds", 0},
      {256, 65'537, 65'536, "prefetch scheduler pending-page maximum is outside safe bounds", 0},
      {1, 1, 65'535, "prefetch scheduler memory must contain at least one page", 0},
      {1, 1, 65'536, nullptr, 1},
      {256, 4096, 3 * 65'536 + 65'535, nullptr, 3},
      {128, 2, 64 << 20, nullptr, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.concurrency << " " << c.pending << " " << c.memory);
    auto scheduler = PrefetchScheduler::create(fixed_policy(4), c.concurrency, c.pending, c.memory);
    // A null message marks a row whose construction must succeed.
    if (c.message) {
      TDB_ASSERT_ERROR(scheduler, ErrorKind::ContractViolation, c.message);
      continue;
    }
    ASSERT_TRUE(scheduler.has_value());
    EXPECT_EQ(scheduler->pending_limit(), c.pending_limit);
    // Nothing is pending in a new scheduler, so the whole limit is still available to speculative
    // work.
    EXPECT_EQ(scheduler->available_speculative_pages(), c.pending_limit);
    // The policy asks for 4, but the limit can't exceed the concurrency passed to create: the row
    // with concurrency 1 gets 1, the larger ones get 4.
    EXPECT_EQ(scheduler->limit(), std::min<std::uint64_t>(4, c.concurrency));
  }
  // The other arguments are the smallest accepted in the table above, so the missing policy is the
  // only reason to refuse.
  TDB_ASSERT_ERROR(PrefetchScheduler::create(nullptr, 1, 1, 65'536), ErrorKind::ContractViolation,
                   "prefetch concurrency policy is absent");
}

// Speculative work may fill all slots but one, and only a demand may take the last. Limit 1 is the
// exception, since keeping its single slot back would leave speculative work unable to run at all.
TEST(PrefetchScheduler, DispatchesByClassThenAgeKeepingTheLastSlotForDemand) {
  struct Submission {
    std::uint64_t index;
    FetchPriority priority;  // Demand submits a demand
  };
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::vector<Submission> in_flight;  // dispatched before the queue is built
    std::vector<Submission> queued;
    std::vector<std::uint64_t> dispatched_pages;
  };
  // In the last row six requests fit under limit 8 without touching the reserved slot, so the
  // order shows only class and age: demands 4 and 6, statements 2 and 5, then backgrounds 1 and 3,
  // each pair in submission order.
  const Case cases[] = {
      {"three of four in flight: speculative waits", 4,
       {{0, kBackground}, {1, kBackground}, {2, kBackground}},
       {{3, kStatement}, {4, kBackground}},
       {}},
      {"three of four in flight: demand takes the last slot", 4,
       {{0, kBackground}, {1, kBackground}, {2, kBackground}},
       {{3, kStatement}, {4, kDemand}},
       {4}},
      {"limit 1 serves any class", 1, {}, {{5, kBackground}}, {5}},
      {"limit 2 keeps one slot for demand", 2, {}, {{5, kBackground}, {6, kBackground}}, {5}},
      {"demand, statement, background; oldest first", 8, {},
       {{1, kBackground}, {2, kStatement}, {3, kBackground}, {4, kDemand}, {5, kStatement},
        {6, kDemand}},
       {4, 6, 2, 5, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are the page count, the concurrency limit and the pending limit. With 64
    // pending pages allowed, only the concurrency limit can hold a request back here.
    auto s = bound_scheduler(16, c.limit, 64);
    const auto submit = [&](const Submission& submission) {
      if (submission.priority == kDemand) {
        demand(s, submission.index);
      } else {
        speculate(s, submission.index, submission.priority);
      }
    };
    for (const Submission& submission : c.in_flight) submit(submission);
    // Checks the setup itself: if any of these stayed queued, it would mix with the requests under
    // test and the expected pages would mean nothing.
    ASSERT_EQ(drain(s.scheduler).size(), c.in_flight.size());
    for (const Submission& submission : c.queued) submit(submission);
    // The loop ends when no queued request may start, not when the queue is empty. Requests still
    // waiting are simply missing from the expected list, as page 3 is in the second row.
    std::vector<std::uint64_t> pages;
    while (auto transfer = s.scheduler.next_dispatch()) pages.push_back(transfer->piece.index);
    EXPECT_EQ(pages, c.dispatched_pages);
  }
}

// Page 1 is submitted first as background, raised to statement, then raised to demand. Age comes
// from the original submission, so it overtakes page 2 even though page 2 was a demand earlier.
TEST(PrefetchScheduler, APromotedRequestKeepsItsAgeAmongTheMoreUrgent) {
  auto s = bound_scheduler(16, 8, 64);
  const RequestToken background = speculate(s, 1, kBackground);
  demand(s, 2);
  // The token returned is the one issued at creation, so whoever holds it can still match the
  // completion after the promotion.
  EXPECT_EQ(as<SpeculativeSubmission::Promoted>(
                s.scheduler.submit_speculative(s.piece(1), kStatement, 9)->value)
                .token,
            background);
  // This statement request arrives after page 1 was promoted to the same class, and it goes last
  // because it is both younger and less urgent than the two demands.
  speculate(s, 3, kStatement);
  const auto promoted = demand(s, 1);
  EXPECT_EQ(promoted.join, DemandJoin::Promoted);
  EXPECT_EQ(promoted.token, background);

  std::vector<ScheduledTransfer> order;
  while (auto transfer = s.scheduler.next_dispatch()) order.push_back(*transfer);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0].piece.index, 1u);
  // The creation class and selection travel with the transfer.
  EXPECT_EQ(order[0].priority, kBackground);
  // The promotion passed selection 9, yet the request keeps the 0 it was created with.
  EXPECT_EQ(order[0].selection, 0u);
  EXPECT_EQ(order[1].piece.index, 2u);
  EXPECT_EQ(order[2].piece.index, 3u);
}

// A promotion needs a request that is still queued and a submission of a more urgent class. Once a
// transfer is dispatched its place in the queue no longer matters, so a demand only joins it and a
// speculative submission leaves it as it is.
TEST(PrefetchScheduler, SubmissionsForAPageWithARequestJoinPromoteOrStay) {
  struct Case {
    const char* name;
    FetchPriority existing;
    bool dispatch_first;
    FetchPriority submitted;  // Demand submits a demand
    int outcome;              // speculative: 0 Pending, 1 Promoted; demand: DemandJoin
  };
  const Case cases[] = {
      {"statement over queued background promotes", kBackground, false, kStatement, 1},
      {"background over queued statement stays", kStatement, false, kBackground, 0},
      {"statement over queued statement stays", kStatement, false, kStatement, 0},
      {"statement over dispatched background stays", kBackground, true, kStatement, 0},
      {"statement over queued demand stays", kDemand, false, kStatement, 0},
      {"demand over queued background promotes", kBackground, false, kDemand, 2},
      {"demand over dispatched statement joins", kStatement, true, kDemand, 1},
      {"demand over queued demand joins", kDemand, false, kDemand, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = bound_scheduler(8, 8, 64);
    const RequestToken existing =
        c.existing == kDemand ? demand(s, 3).token : speculate(s, 3, c.existing);
    if (c.dispatch_first) {
      // Confirms that the request really is in flight, since the rows with dispatch_first expect a
      // different outcome from their queued counterparts.
      ASSERT_EQ(drain(s.scheduler), Tokens{existing});
    }
    // Taken after the first request exists, so the check below measures only what the second
    // submission adds.
    const SchedulerCounters before = s.scheduler.counters();
    if (c.submitted == kDemand) {
      const auto joined = demand(s, 3);
      EXPECT_EQ(static_cast<int>(joined.join), c.outcome);
      EXPECT_EQ(joined.token, existing);
      EXPECT_TRUE(joined.cancelled.empty());
      // The counter rises for a demand that promotes a queued request as well as for one that
      // merely joins, so outcomes 1 and 2 both add one.
      EXPECT_EQ(s.scheduler.counters().demand_joins, before.demand_joins + 1);
    } else {
      auto submitted = s.scheduler.submit_speculative(s.piece(3), c.submitted, 5);
      ASSERT_TRUE(submitted.has_value());
      if (c.outcome == 1) {
        EXPECT_EQ(as<SpeculativeSubmission::Promoted>(submitted->value).token, existing);
      } else {
        EXPECT_EQ(as<SpeculativeSubmission::Pending>(submitted->value).token, existing);
      }
    }
    // Never a second request for the page.
    EXPECT_EQ(s.scheduler.snapshot().pending_pages, 1u);
    // The sum over the three classes stays at 1 because joining and promoting reuse a request and
    // are not counted as new ones.
    EXPECT_EQ(s.scheduler.counters().statement_requests + s.scheduler.counters().background_requests +
                  s.scheduler.counters().demand_requests,
              1u);
  }
}

// Once a demand waits on a speculative transfer, the bytes go to that demand and no ready piece is
// kept, so speculative_ready stays 0 although the transfer began as speculation.
TEST(PrefetchScheduler, ADemandJoiningAnInFlightSpeculativeTransferGetsItsResult) {
  auto s = bound_scheduler(8, 8, 64);
  const RequestToken token = speculate(s, 2, kStatement, 7);
  ASSERT_EQ(drain(s.scheduler), Tokens{token});
  const auto joined = demand(s, 2);
  EXPECT_EQ(joined.join, DemandJoin::Joined);
  EXPECT_EQ(joined.token, token);

  // Calls the scheduler directly because the helper would discard the piece, selection and
  // priority checked next. These still describe the request as created: selection 7 and statement
  // class, not demand.
  auto completed = s.scheduler.complete(token, page_bytes(9), 10);
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(completed->piece, s.piece(2));
  EXPECT_EQ(completed->selection, 7u);
  EXPECT_EQ(completed->priority, kStatement);
  const auto& delivered = as<CompletionDisposition::Demand>(completed->disposition.value);
  ASSERT_TRUE(delivered.result.has_value());
  EXPECT_EQ(*delivered.result, page_bytes(9));
  EXPECT_EQ(s.scheduler.snapshot().ready_pieces, 0u);
  EXPECT_EQ(s.scheduler.snapshot().pending_pages, 0u);
  EXPECT_EQ(s.scheduler.counters().speculative_ready, 0u);
}

// Follows one page from speculation to a ready piece to a demand that consumes it. The demand gets
// the bytes in its submission result, with no token and no second transfer.
TEST(PrefetchScheduler, ADemandForAReadyPieceIsServedAtOnce) {
  auto s = bound_scheduler(8, 8, 64);
  const RequestToken token = speculate(s, 4, kBackground);
  drain(s.scheduler);
  ASSERT_TRUE(std::holds_alternative<CompletionDisposition::Ready>(
      complete(s, token, page_bytes(4)).value));
  // A ready piece still occupies its pending page. Only when the demand below takes it does the
  // count drop to 0.
  EXPECT_EQ(s.scheduler.snapshot().pending_pages, 1u);
  EXPECT_TRUE(std::holds_alternative<SpeculativeSubmission::AlreadyReady>(
      s.scheduler.submit_speculative(s.piece(4), kStatement, 0)->value));

  auto served = s.scheduler.submit_demand(s.piece(4));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(as<DemandSubmission::Ready>(served->value).bytes, page_bytes(4));
  const SchedulerSnapshot after = s.scheduler.snapshot();
  EXPECT_EQ(after.counters.demand_ready_hits, 1u);
  // This counts completions that produced a ready piece, so it stays at 1 after the piece has been
  // consumed.
  EXPECT_EQ(after.counters.speculative_ready, 1u);
  EXPECT_EQ(after.pending_pages, 0u);
  EXPECT_EQ(after.ready_pieces, 0u);
}

TEST(PrefetchScheduler, ADemandAtThePendingLimitEvictsSpeculativeWorkOnly) {
  // Pages 0..3 fill L = 4; then the first `dispatched` requests in queue
  // order go out, `ready` of those complete into ready pieces, demands join
  // `demanded`, and a demand for page 9 must make room.
  struct Case {
    const char* name;
    std::vector<FetchPriority> classes;  // of pages 0..3
    std::size_t dispatched;
    std::vector<std::uint64_t> ready;
    std::vector<std::uint64_t> demanded;
    int cancelled;             // page whose request is cancelled; -1 none
    int ready_dropped;         // page whose ready piece is dropped; -1 none
  };
  // The rows walk down the order of victims: newest queued background, newest queued statement,
  // then ready pieces, background before statement and highest page first. In the sixth row page 3
  // is background but in flight, so the choice falls on the statement pieces 0, 1 and 2, and page
  // 2 goes.
  const Case cases[] = {
      {"newest background first", {kStatement, kBackground, kBackground, kStatement}, 0, {}, {},
       2, -1},
      {"then the newest statement", {kStatement, kStatement, kStatement, kStatement}, 0, {}, {}, 3,
       -1},
      {"demanded requests are never cancelled",
       {kStatement, kBackground, kStatement, kStatement}, 0, {}, {1, 2, 3}, 0, -1},
      {"in flight is never cancelled", {kBackground, kBackground, kBackground, kBackground}, 3, {},
       {}, 3, -1},
      {"nothing queued: a background ready piece, highest page",
       {kStatement, kBackground, kBackground, kStatement}, 4, {0, 1, 2, 3}, {}, -1, 2},
      {"nothing queued: a statement ready piece, highest page",
       {kStatement, kStatement, kStatement, kBackground}, 4, {0, 1, 2}, {}, -1, 2},
      {"everything in flight or demanded: saturated",
       {kStatement, kBackground, kStatement, kStatement}, 2, {}, {1, 3}, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pending limit of 4 is the one under test. Concurrency 16 is high enough that it never
    // stops a dispatch in this table.
    auto s = bound_scheduler(16, 16, 4);
    Tokens tokens;
    // Submitting pages 0 to 3 in order makes a page number usable as an index into tokens.
    for (std::uint64_t i = 0; i < 4; ++i) tokens.push_back(speculate(s, i, c.classes[i]));
    // Dispatch follows class before age. In the last row the statements 0 and 2 go out first,
    // leaving background 1 and statement 3 queued; demands then join exactly those two, so nothing
    // is left to evict.
    for (std::size_t i = 0; i < c.dispatched; ++i) ASSERT_TRUE(s.scheduler.next_dispatch());
    for (std::uint64_t page : c.ready) {
      ASSERT_TRUE(std::holds_alternative<CompletionDisposition::Ready>(
          complete(s, tokens[page], page_bytes(1)).value));
    }
    for (std::uint64_t page : c.demanded) demand(s, page);
    const SchedulerCounters before = s.scheduler.counters();

    auto submitted = s.scheduler.submit_demand(s.piece(9));
    ASSERT_TRUE(submitted.has_value());
    // Saturation is an ordinary result and not an error. The demand is not recorded anywhere:
    // counters stay equal and the same four pages remain pending.
    if (c.cancelled < 0 && c.ready_dropped < 0) {
      EXPECT_TRUE(std::holds_alternative<DemandSubmission::Saturated>(submitted->value));
      EXPECT_EQ(s.scheduler.counters(), before);
      EXPECT_EQ(s.scheduler.snapshot().pending_pages, 4u);
      continue;
    }
    const auto& queued = as<DemandSubmission::Queued>(submitted->value);
    EXPECT_EQ(queued.join, DemandJoin::New);
    auto view = s.scheduler.cache_view();
    ASSERT_TRUE(view.has_value());
    if (c.cancelled >= 0) {
      ASSERT_EQ(queued.cancelled.size(), 1u);
      EXPECT_EQ(queued.cancelled[0].piece.index, static_cast<std::uint64_t>(c.cancelled));
      EXPECT_EQ(queued.cancelled[0].token, tokens[c.cancelled]);
      // A victim never has a demand waiting on it, so cancelling it can't leave a demand without
      // an answer.
      EXPECT_FALSE(queued.cancelled[0].demanded);
      EXPECT_EQ(s.scheduler.counters().speculative_cancellations,
                before.speculative_cancellations + 1);
      // The evicted page must leave the cache view too; otherwise it would look as if it were
      // still on its way.
      EXPECT_FALSE(view->is_pending(c.cancelled));
    } else {
      EXPECT_TRUE(queued.cancelled.empty());
      EXPECT_EQ(s.scheduler.counters().ready_discards, before.ready_discards + 1);
      EXPECT_FALSE(view->is_pending(c.ready_dropped));
    }
    EXPECT_TRUE(view->is_pending(9));
    // One page left and one came in, so the scheduler is again exactly at its limit and not above
    // it.
    EXPECT_EQ(s.scheduler.snapshot().pending_pages, 4u);
  }
}

// Only a demand may evict. The refused submission is a statement, more urgent than the three
// queued backgrounds, and still gets AtCapacity while they stay queued.
TEST(PrefetchScheduler, SpeculativeWorkAtThePendingLimitNeverEvicts) {
  auto s = bound_scheduler(16, 16, 3);
  for (std::uint64_t i = 0; i < 3; ++i) speculate(s, i, kBackground);
  EXPECT_EQ(s.scheduler.available_speculative_pages(), 0u);
  auto refused = s.scheduler.submit_speculative(s.piece(5), kStatement, 0);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(std::holds_alternative<SpeculativeSubmission::AtCapacity>(refused->value));
  EXPECT_EQ(s.scheduler.snapshot().queued, 3u);
  EXPECT_EQ(s.scheduler.counters().speculative_cancellations, 0u);
}

// Binding another generation makes a transfer in flight stale whoever is waiting for it. For
// speculative transfers, stale bytes of the right size count as a ready discard, while an error or
// a wrong size counts as a failure, stale or not.
TEST(PrefetchScheduler, CompletionsAreClassifiedAndCounted) {
  struct Case {
    const char* name;
    bool demanded;
    bool rebind_first;  // a new generation is bound while in flight
    Result<Bytes> result;
    int disposition;  // variant index: 0 Demand, 1 Ready, 2 Stale, 3 Failed
    std::uint64_t speculative_ready;
    std::uint64_t ready_discards;
    std::uint64_t speculative_failures;
  };
  const TessoraDbRuntimeError read_failed(ErrorKind::Unavailable, "bucket is busy");
  // A wrong size changes the disposition only for current speculative work, which becomes Failed.
  // A current demand keeps the Demand disposition and finds the error inside its result, and a
  // stale transfer remains Stale.
  const Case cases[] = {
      {"speculative success", false, false, page_bytes(1), 1, 1, 0, 0},
      {"speculative failure", false, false, fail(read_failed), 3, 0, 0, 1},
      {"speculative wrong size", false, false, page_bytes(1, 65'535), 3, 0, 0, 1},
      {"stale success", false, true, page_bytes(1), 2, 0, 1, 0},
      {"stale failure", false, true, fail(read_failed), 2, 0, 0, 1},
      {"stale wrong size", false, true, page_bytes(1, 65'537), 2, 0, 0, 1},
      {"demand success", true, false, page_bytes(1), 0, 0, 0, 0},
      {"demand wrong size", true, false, page_bytes(1, 0), 0, 0, 0, 0},
      {"stale demand counts nothing", true, true, page_bytes(1), 2, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = bound_scheduler(8, 8, 64);
    const RequestToken token = c.demanded ? demand(s, 6).token : speculate(s, 6, kBackground);
    ASSERT_EQ(drain(s.scheduler), Tokens{token});
    if (c.rebind_first) {
      // The new revision is bound after dispatch, so the transfer belongs to the previous
      // generation when it completes.
      ASSERT_TRUE(s.scheduler.bind_generation(revision_digest(1), page_manifest(8), {}, hints({})));
    }
    // Error rows hold no bytes, so the result is tested before its size is read.
    const bool wrong_size = c.result && c.result->size() != kPageBytes;
    const CompletionDisposition disposition = complete(s, token, c.result);
    EXPECT_EQ(static_cast<int>(disposition.value.index()), c.disposition);
    if (const auto* delivered = std::get_if<CompletionDisposition::Demand>(&disposition.value)) {
      if (wrong_size) {
        TDB_ASSERT_ERROR(delivered->result, ErrorKind::Integrity,
                         "authenticated prefetch completion has the wrong page size");
      } else {
        EXPECT_TRUE(delivered->result.has_value());
      }
    }
    if (const auto* failed = std::get_if<CompletionDisposition::Failed>(&disposition.value)) {
      // The scheduler's own size check reports Integrity, while an error from the transfer keeps
      // the kind it came with, here Unavailable.
      EXPECT_EQ(failed->error.kind(), wrong_size ? ErrorKind::Integrity : ErrorKind::Unavailable);
    }
    const SchedulerSnapshot after = s.scheduler.snapshot();
    EXPECT_EQ(after.active, 0u);
    EXPECT_EQ(after.counters.speculative_ready, c.speculative_ready);
    EXPECT_EQ(after.counters.ready_discards, c.ready_discards);
    EXPECT_EQ(after.counters.speculative_failures, c.speculative_failures);
    // Of the four dispositions only Ready keeps the page pending, because its bytes are held until
    // taken or dropped.
    EXPECT_EQ(after.pending_pages, c.disposition == 1 ? 1u : 0u);
  }
}

// Limit 1 lets the first request out and holds the second in the queue, which gives one token in
// each state. A finished token is forgotten, so completing it again gives the same error as a
// token that was never known.
TEST(PrefetchScheduler, CompletionMisuseIsRefusedWithoutHarm) {
  auto s = bound_scheduler(8, 1, 64);
  const RequestToken first = speculate(s, 1, kStatement);
  const RequestToken second = speculate(s, 2, kStatement);
  ASSERT_EQ(drain(s.scheduler), Tokens{first});

  TDB_ASSERT_ERROR(s.scheduler.complete(second, page_bytes(2), 1), ErrorKind::ContractViolation,
                   "prefetch request completed before dispatch");
  TDB_ASSERT_ERROR(s.scheduler.complete(99, page_bytes(2), 1), ErrorKind::ContractViolation,
                   "prefetch completion token is unknown");
  // Besides finishing the first request, this frees the only slot; without it the second could not
  // be dispatched below.
  complete(s, first, page_bytes(1));
  TDB_ASSERT_ERROR(s.scheduler.complete(first, page_bytes(1), 1), ErrorKind::ContractViolation,
                   "prefetch completion token is unknown");
  // The early completion left the second request queued as it was.
  EXPECT_EQ(drain(s.scheduler), Tokens{second});
  EXPECT_TRUE(std::holds_alternative<CompletionDisposition::Ready>(
      complete(s, second, page_bytes(2)).value));
}

// Each piece must match the bound generation in revision, index and digest. The rows break one of
// these at a time, and both ways of submitting must refuse with the same message.
TEST(PrefetchScheduler, SubmissionsAreCheckedAgainstTheBoundGeneration) {
  // Never given a generation, so even a piece that is valid for the other scheduler is refused.
  auto unbound = PrefetchScheduler::create(fixed_policy(2), 8, 8, 8 * kPageBytes).value();
  auto s = bound_scheduler(4, 2, 8);
  const Digest other = digest_of("not a page");
  struct Case {
    const char* name;
    PrefetchScheduler* scheduler;
    PrefetchPiece piece;
    const char* message;
  };
  // Pages run from 0 to 3, so index 4 is the first one out of range. The last row has a valid
  // index and fails on the digest alone.
  const Case cases[] = {
      {"unbound", &unbound, s.piece(0), "prefetch cache generation is not bound"},
      {"another revision", &s.scheduler, {revision_digest(7), 0, s.piece(0).digest},
       "prefetch piece belongs to another revision"},
      {"index at the page count", &s.scheduler, {s.revision, 4, s.piece(0).digest},
       "prefetch piece identity disagrees with the bound manifest"},
      {"digest not the manifest's", &s.scheduler, {s.revision, 1, other},
       "prefetch piece identity disagrees with the bound manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDB_ASSERT_ERROR(c.scheduler->submit_demand(c.piece), ErrorKind::ContractViolation, c.message);
    TDB_ASSERT_ERROR(c.scheduler->submit_speculative(c.piece, kBackground, 0),
                     ErrorKind::ContractViolation, c.message);
  }
  // The piece is valid here, so the refusal comes from the priority alone.
  TDB_ASSERT_ERROR(s.scheduler.submit_speculative(s.piece(0), kDemand, 0),
                   ErrorKind::ContractViolation,
                   "speculative submission cannot use demand priority");
  // No refused submission may leave a page behind that would use up the pending limit.
  EXPECT_EQ(s.scheduler.snapshot().pending_pages, 0u);
}

TEST(PrefetchScheduler, HotPageHintsMustAscendStrictlyWithinThePageCount) {
  struct Case {
    std::vector<std::uint64_t> hints;
    bool accepted;
  };
  // With ten pages, 9 is the highest valid hint and 10 is out of range. The pair 3, 3 is refused
  // as a duplicate and 5, 2 as descending.
  const Case cases[] = {
      {{}, true}, {{0, 5, 9}, true}, {{3, 3}, false}, {{5, 2}, false}, {{10}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hints.size());
    auto s = bound_scheduler(10, 2, 8);
    // This queued request shows whether a bind took effect: an accepted one cancels it, a refused
    // one must leave it queued.
    speculate(s, 1, kStatement);
    auto bound = s.scheduler.bind_generation(revision_digest(1), page_manifest(10), {}, hints(c.hints));
    if (c.accepted) {
      ASSERT_TRUE(bound.has_value());
      EXPECT_EQ(bound->cancelled.size(), 1u);
      // The fixture's own bind was generation 1, so a successful rebind gives 2.
      EXPECT_EQ(s.scheduler.generation_id(), 2u);
      EXPECT_EQ(s.scheduler.cache_view()->hints().size(), c.hints.size());
      continue;
    }
    TDB_ASSERT_ERROR(bound, ErrorKind::ContractViolation,
                     "prefetch hot-page hints must be sorted, unique, and in range");
    // Refused before anything changed.
    EXPECT_EQ(s.scheduler.generation_id(), 1u);
    EXPECT_EQ(s.scheduler.snapshot().queued, 1u);
  }
}

// Builds one page in each state before invalidating: page 0 in flight, page 2 ready, page 3 queued
// speculatively and page 4 queued with a demand. Queued work is handed back, the ready piece is
// dropped, and the transfer stays active until it completes.
TEST(PrefetchScheduler, ClearingCancelsQueuedWorkDropsReadyPiecesAndKeepsTransfersInFlight) {
  auto s = bound_scheduler(16, 8, 64);
  const RequestToken flying = speculate(s, 0, kStatement);
  const RequestToken ready = speculate(s, 1, kBackground);
  drain(s.scheduler);
  complete(s, ready, page_bytes(1));
  // A piece taken by a demand is consumed, not discarded, which is why only page 2 is counted as
  // discarded later.
  s.scheduler.submit_demand(s.piece(1));  // takes the ready piece
  const RequestToken ready_again = speculate(s, 2, kBackground);
  ASSERT_EQ(drain(s.scheduler), Tokens{ready_again});
  complete(s, ready_again, page_bytes(2));
  speculate(s, 3, kStatement);
  const auto demanded = demand(s, 4);

  // Queued now: pages 3 and 4 (nothing drained since). In flight: page 0.
  const SchedulerInvalidation invalidation = s.scheduler.invalidate_generation();
  ASSERT_EQ(invalidation.cancelled.size(), 2u);
  EXPECT_EQ(invalidation.cancelled[0].piece.index, 3u);
  EXPECT_FALSE(invalidation.cancelled[0].demanded);
  EXPECT_EQ(invalidation.cancelled[1].token, demanded.token);
  // The demanded request is cancelled as well, and this flag tells the caller that a demand was
  // waiting on it.
  EXPECT_TRUE(invalidation.cancelled[1].demanded);
  EXPECT_EQ(invalidation.discarded_ready, 1u);

  const SchedulerSnapshot after = s.scheduler.snapshot();
  // Only the request without a waiting demand counts as a cancellation.
  EXPECT_EQ(after.counters.speculative_cancellations, 1u);
  EXPECT_EQ(after.counters.ready_discards, 1u);
  EXPECT_EQ(after.active, 1u);
  EXPECT_EQ(after.queued, 0u);
  // Page 0 is still in flight, yet it no longer counts as pending: the active count follows slots,
  // while pending pages belong to the generation that was just cleared.
  EXPECT_EQ(after.pending_pages, 0u);
  EXPECT_FALSE(s.scheduler.generation_id().has_value());
  EXPECT_EQ(s.scheduler.policy_epoch(), 1u);
  EXPECT_TRUE(std::holds_alternative<CompletionDisposition::Stale>(
      complete(s, flying, page_bytes(0)).value));
  // One discard came from the ready piece of page 2 and the second from the bytes of page 0, which
  // arrived after their generation was gone.
  EXPECT_EQ(s.scheduler.counters().ready_discards, 2u);
  // An unbound invalidation still resets the policy.
  EXPECT_TRUE(s.scheduler.invalidate_generation().cancelled.empty());
  EXPECT_EQ(s.scheduler.policy_epoch(), 2u);
}

// A selection is identified by priority and number together. Page 3 shares number 1 with pages 2,
// 5 and 9 but is a statement, so taking background selection 1 leaves it ready.
TEST(PrefetchScheduler, ReadySelectionsAreTakenOrDroppedInPieceOrder) {
  auto s = bound_scheduler(16, 16, 64);
  struct Fetch {
    std::uint64_t index;
    FetchPriority priority;
    std::uint64_t selection;
  };
  const Fetch fetches[] = {{5, kBackground, 1}, {2, kBackground, 1}, {7, kBackground, 2},
                           {3, kStatement, 1},  {9, kBackground, 1}};
  for (const Fetch& f : fetches) speculate(s, f.index, f.priority, f.selection);
  for (RequestToken token : drain(s.scheduler)) complete(s, token, page_bytes(1));
  ASSERT_EQ(s.scheduler.snapshot().ready_pieces, 5u);

  auto taken = s.scheduler.take_ready_selection(kBackground, 1);
  std::vector<std::uint64_t> pages;
  for (const auto& [piece, bytes] : taken) {
    pages.push_back(piece.index);
    EXPECT_EQ(bytes.size(), kPageBytes);
  }
  // The pages were submitted as 5, 2, 9, so ascending order shows that the result is sorted by
  // piece rather than by arrival.
  EXPECT_EQ(pages, (std::vector<std::uint64_t>{2, 5, 9}));
  EXPECT_EQ(s.scheduler.counters().ready_discards, 0u);

  // Number 2 exists only as background, on page 7, so the statement lookup finds nothing and drops
  // nothing.
  EXPECT_EQ(s.scheduler.discard_ready_selection(kStatement, 2), 0u);
  EXPECT_EQ(s.scheduler.discard_ready_selection(kStatement, 1), 1u);
  // Page 5 was already taken with its selection, so there is nothing left to discard and no
  // counter moves.
  EXPECT_FALSE(s.scheduler.discard_ready(s.piece(5)));
  EXPECT_TRUE(s.scheduler.discard_ready(s.piece(7)));
  const SchedulerSnapshot after = s.scheduler.snapshot();
  // Pages 3 and 7 were discarded; the three taken pages are not part of this count.
  EXPECT_EQ(after.counters.ready_discards, 2u);
  EXPECT_EQ(after.ready_pieces, 0u);
  EXPECT_EQ(after.pending_pages, 0u);
}

// Limit 2 allows one speculative transfer, so page 0 is in flight while pages 1 and 2 wait. Unlike
// an invalidation, this cancels only queued requests without a demand, and the generation stays
// bound.
TEST(PrefetchScheduler, CancellingQueuedSpeculativeWorkSparesDemandsAndTransfersInFlight) {
  auto s = bound_scheduler(16, 2, 64);
  const RequestToken flying = speculate(s, 0, kBackground);
  ASSERT_EQ(drain(s.scheduler), Tokens{flying});
  const RequestToken statement = speculate(s, 1, kStatement);
  const RequestToken background = speculate(s, 2, kBackground);
  demand(s, 3);
  const auto cancelled = s.scheduler.cancel_queued_speculative();
  ASSERT_EQ(cancelled.size(), 2u);
  EXPECT_EQ(cancelled[0].token, statement);
  EXPECT_EQ(cancelled[1].token, background);
  EXPECT_EQ(s.scheduler.counters().speculative_cancellations, 2u);
  EXPECT_EQ(s.scheduler.snapshot().queued, 1u);
  // The transfer of page 0 and the demand for page 3 are what remain pending.
  EXPECT_EQ(s.scheduler.snapshot().pending_pages, 2u);
}

// Closing cancels queued work and refuses new submissions and generations, but a transfer in
// flight must still be completed to give its slot back.
TEST(PrefetchScheduler, ClosingIsFinalAndTakesBackTransfersAsStale) {
  auto s = bound_scheduler(8, 8, 64);
  const RequestToken flying = speculate(s, 0, kBackground);
  drain(s.scheduler);
  speculate(s, 1, kBackground);
  const SchedulerInvalidation closing = s.scheduler.close();
  EXPECT_EQ(closing.cancelled.size(), 1u);
  EXPECT_TRUE(s.scheduler.is_closed());
  EXPECT_TRUE(s.scheduler.snapshot().closed);
  const SchedulerInvalidation again = s.scheduler.close();
  EXPECT_TRUE(again.cancelled.empty());
  EXPECT_EQ(again.discarded_ready, 0u);
  // The second close does nothing, so the policy is reset once. Repeated calls to
  // invalidate_generation do reset it each time.
  EXPECT_EQ(s.scheduler.policy_epoch(), 1u);

  TDB_ASSERT_ERROR(s.scheduler.submit_demand(s.piece(2)), ErrorKind::ContractViolation,
                   "prefetch scheduler is closed");
  TDB_ASSERT_ERROR(s.scheduler.submit_speculative(s.piece(2), kStatement, 0),
                   ErrorKind::ContractViolation, "prefetch scheduler is closed");
  TDB_ASSERT_ERROR(s.scheduler.bind_generation(s.revision, s.pieces, {}, hints({})),
                   ErrorKind::ContractViolation, "prefetch scheduler is closed");
  EXPECT_FALSE(s.scheduler.next_dispatch().has_value());
  // Completion is still accepted after closing, as Stale, so that the active count below can reach
  // 0.
  EXPECT_TRUE(std::holds_alternative<CompletionDisposition::Stale>(
      complete(s, flying, page_bytes(0)).value));
  EXPECT_EQ(s.scheduler.active(), 0u);
}

// Coverage counts each digest once when it is resident or held by a ready piece. Sharing a digest
// between pages 0 and 3 separates counting digests from counting pages.
TEST(PrefetchScheduler, ResidencyUpdatesAndCoverageCountDistinctDigests) {
  // Pages 0 and 3 share a digest.
  auto pieces = std::make_shared<std::vector<Digest>>(*page_manifest(5));
  (*pieces)[3] = (*pieces)[0];
  auto scheduler = PrefetchScheduler::create(fixed_policy(4), 8, 8, 8 * kPageBytes).value();
  TDB_ASSERT_ERROR(scheduler.update_resident(revision_digest(0), {}), ErrorKind::ContractViolation,
                   "prefetch cache generation is not bound");
  EXPECT_EQ(scheduler.covered_unique_pages(), 0u);
  // Put together by hand because the manifest with the repeated digest has to be the one that is
  // bound.
  BoundScheduler s{revision_digest(0), pieces, std::move(scheduler)};
  ASSERT_TRUE(s.scheduler.bind_generation(s.revision, s.pieces, {(*pieces)[0]}, hints({})));
  EXPECT_EQ(s.scheduler.covered_unique_pages(), 1u);

  // An update for another revision is answered with false instead of an error, and residency stays
  // as it was.
  EXPECT_FALSE(s.scheduler.update_resident(revision_digest(9), {(*pieces)[1]}).value());
  EXPECT_EQ(s.scheduler.covered_unique_pages(), 1u);
  EXPECT_TRUE(s.scheduler.update_resident(s.revision, {(*pieces)[0], (*pieces)[1]}).value());
  EXPECT_EQ(s.scheduler.covered_unique_pages(), 2u);
  // Page 3 was never listed itself; it is resident because it has the digest of page 0.
  EXPECT_TRUE(s.scheduler.cache_view()->is_resident(3));

  // A ready piece covers its digest; one already resident is not counted twice.
  const RequestToken four = speculate(s, 4, kBackground);
  // Page 1 is already resident and is still queued: residency alone does not turn a submission
  // away.
  const RequestToken one = speculate(s, 1, kBackground);
  drain(s.scheduler);
  complete(s, four, page_bytes(4));
  complete(s, one, page_bytes(1));
  // Pages 0 and 1 are resident, pages 4 and 1 are ready, which makes three distinct digests.
  EXPECT_EQ(s.scheduler.covered_unique_pages(), 3u);

  // The count is kept as ready pieces and residency come and go, not
  // recounted: every way a ready piece leaves, and residency changing under
  // ready pieces, must leave it where a recount would.
  struct Step {
    const char* name;
    std::function<void()> act;
    std::uint64_t covered;
  };
  // Each step starts from the state the previous one left, so the order matters. First, pages 0
  // and 4 are resident with 4 and 1 ready, giving 3; then only 4 is resident, giving 2; then the
  // demand removes ready page 1, leaving 1.
  const Step steps[] = {
      {"page 4 becomes resident while also ready",
       [&] { ASSERT_TRUE(s.scheduler.update_resident(s.revision, {(*pieces)[0], (*pieces)[4]})); },
       3u},
      {"page 1 stops being resident but stays ready",
       [&] { ASSERT_TRUE(s.scheduler.update_resident(s.revision, {(*pieces)[4]})); }, 2u},
      {"a demand takes ready page 1", [&] { ASSERT_TRUE(s.scheduler.submit_demand(s.piece(1))); },
       1u},
      {"page 3 ready shares resident-less digest of page 0",
       [&] {
         // With residency emptied, only ready page 4 is covered. Pages 0 and 3 then become ready
         // as two separate requests but add a single digest, so the count is 2 and not 3.
         ASSERT_TRUE(s.scheduler.update_resident(s.revision, {}));
         const RequestToken zero = speculate(s, 0, kBackground, 7);
         const RequestToken three = speculate(s, 3, kBackground, 7);
         drain(s.scheduler);
         complete(s, zero, page_bytes(0));
         complete(s, three, page_bytes(0));
       },
       2u},
      {"discarding one of two ready pages of a digest keeps it covered",
       [&] { EXPECT_TRUE(s.scheduler.discard_ready(s.piece(3))); }, 2u},
      {"taking the selection drops the other", [&] {
         // Selection 7 held pages 0 and 3, and the step before discarded page 3, so only page 0 is
         // left to take.
         EXPECT_EQ(s.scheduler.take_ready_selection(kBackground, 7).size(), 1u);
       },
       1u},
      {"clearing drops the ready rest and unbinds", [&] { s.scheduler.clear_generation(false); },
       0u},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(s.scheduler.covered_unique_pages(), step.covered);
  }
}

// Leaves one request active, one queued and one ready, which together make up the 3 pending pages,
// then compares the flattened snapshot position by position. Moving a field changes the array even
// if its value is right.
TEST(PrefetchScheduler, SnapshotReportsItsValuesInOrder) {
  auto unbound = PrefetchScheduler::create(fixed_policy(3), 8, 8, 8 * kPageBytes).value();
  EXPECT_EQ(unbound.snapshot().pending_pages, 0u);
  EXPECT_EQ(unbound.available_speculative_pages(), 8u);

  auto s = bound_scheduler(8, 3, 8);
  speculate(s, 0, kStatement);
  speculate(s, 1, kBackground);
  speculate(s, 2, kBackground);
  const Tokens dispatched = drain(s.scheduler);  // limit 3 keeps one slot: two go
  ASSERT_EQ(dispatched.size(), 2u);
  complete(s, dispatched[0], page_bytes(0));
  s.scheduler.add_to_counter(&SchedulerCounters::background_batches_rejected, 5);
  // Adding the maximum to 5 would wrap to 4 in plain unsigned arithmetic. The expected array holds
  // the maximum, so the counter stops there instead.
  s.scheduler.add_to_counter(&SchedulerCounters::background_batches_rejected,
                             std::numeric_limits<std::uint64_t>::max());

  const auto values = s.scheduler.snapshot().values();
  const std::array<std::uint64_t, 22> expected = {
      3,  // limit
      1,  // active
      1,  // queued
      1,  // ready pieces
      65'536,
      3,  // pending pages
      0, 0, 0, 1, 2, 0, 1, 0, 0, 0, 0, 0, std::numeric_limits<std::uint64_t>::max(), 0, 0, 0};
  EXPECT_EQ(values, expected);
}

// The maximum value of a sequence is never handed out. Starting at one below it, the first request
// succeeds and each later one is refused.
TEST(PrefetchScheduler, SequencesFailAtTheirMaximum) {
  auto s = bound_scheduler(4, 2, 8);
  s.scheduler.skip_sequences_for_testing(std::numeric_limits<std::uint64_t>::max() - 1, 1);
  EXPECT_EQ(speculate(s, 0, kBackground), std::numeric_limits<std::uint64_t>::max() - 1);
  TDB_ASSERT_ERROR(s.scheduler.submit_demand(s.piece(1)), ErrorKind::InternalFailure,
                   "prefetch request sequence overflowed");
  TDB_ASSERT_ERROR(s.scheduler.submit_speculative(s.piece(1), kStatement, 0),
                   ErrorKind::InternalFailure, "prefetch request sequence overflowed");
  // Only the first request is pending; the two refused submissions left nothing behind.
  EXPECT_EQ(s.scheduler.snapshot().pending_pages, 1u);

  // Sets both sequences to their end, so that the next bind fails on the generation number.
  s.scheduler.skip_sequences_for_testing(std::numeric_limits<std::uint64_t>::max(),
                                         std::numeric_limits<std::uint64_t>::max());
  TDB_ASSERT_ERROR(s.scheduler.bind_generation(s.revision, s.pieces, {}, hints({})),
                   ErrorKind::InternalFailure, "prefetch cache generation overflowed");
  // The old generation was cleared before the refusal.
  EXPECT_FALSE(s.scheduler.generation_id().has_value());
  // Unlike refused hints, which leave everything in place, this refusal comes after the queued
  // request has been cancelled.
  EXPECT_EQ(s.scheduler.snapshot().queued, 0u);
}

}  // namespace prefetch_scheduler_test
}  // namespace tessoradb::runtime
