// The trace policy: what `begin` offers, what an execution records, which
// traces are stored and evicted, and the read-ahead window.
#include "runtime/prefetch/trace_statement_policy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace trace_statement_policy_test {

using Pages = std::vector<std::uint64_t>;

// A view over `pages` pages; the trace policy reads only its page count.
struct View {
  // Each piece gets the same digest, so a view differs from another only in how many pages it has.
  explicit View(std::uint64_t pages)
      : revision(Digest::of(std::string_view("revision"))),
        pieces(pages, Digest::of(std::string_view("page"))) {}
  // The view is built afresh on each call, so a test that replaces `pages` is seen by the next
  // begin or observe.
  CacheView view() const { return CacheView(revision, pieces, resident, pending, hints); }

  Digest revision;
  std::vector<Digest> pieces;
  std::set<Digest> resident;
  std::set<std::uint64_t> pending;
  std::vector<std::uint64_t> hints;
};

// The plan and the read-only flag are the same for each hint, so two hints made here differ only
// in their SQL text.
StatementHint hint(const std::string& sql) { return StatementHint::create(sql, true, {"SCAN t"}); }

struct Policy {
  // With a read-ahead of 0, observe proposes nothing by default, which leaves the stored traces as
  // the only source of offered pages.
  explicit Policy(std::uint64_t read_ahead = 0, std::uint64_t remembered = 128,
                  std::uint64_t per_trace = 2048)
      : policy(TraceStatementPrefetchPolicy::create(read_ahead, remembered, per_trace).value()) {}

  Pages begin(const std::string& sql) { return policy.begin(hint(sql), pages.view()).value(); }
  // The observation carries the revision of the same view that is passed along, so the two agree.
  Pages observe(std::uint64_t index) {
    return policy.observe(PageObservation{pages.revision, index, nullptr, true}, pages.view())
        .value();
  }
  // One execution: begin, read `reads`, end; returns what begin offered.
  Pages run(const std::string& sql, const Pages& reads) {
    // The offer is taken before this run's reads, so it shows what earlier executions left behind
    // and nothing of the current one.
    Pages offered = begin(sql);
    for (std::uint64_t index : reads) observe(index);
    EXPECT_TRUE(policy.end());
    return offered;
  }

  View pages{100};
  TraceStatementPrefetchPolicy policy;
};

TEST(TraceStatementPolicy, RefusesBoundsThatCouldRememberNothing) {
  // Each bound is zero on its own once, then both together, so neither check can hide behind the
  // other.
  for (auto [remembered, per_trace] : {std::pair{0, 1}, std::pair{1, 0}, std::pair{0, 0}}) {
    TDB_ASSERT_ERROR(TraceStatementPrefetchPolicy::create(8, remembered, per_trace),
                     ErrorKind::ContractViolation, "statement trace bounds must be positive");
  }
  // A read-ahead of 0 is allowed, unlike the other two bounds, and 1 is the smallest value those
  // accept.
  EXPECT_TRUE(TraceStatementPrefetchPolicy::create(0, 1, 1).has_value());
}

TEST(TraceStatementPolicy, OffersTheLastTraceInFirstReadOrder) {
  struct Case {
    const char* name;
    std::uint64_t per_trace;
    std::vector<Pages> executions;  // reads of successive runs of one statement
    Pages offered_next;
  };
  // In the second case page 7 is read twice but keeps its first place, and the order stays that of
  // reading, not of page numbers. With a bound of 2, the reads 5, 6, 7 keep the first two pages,
  // not the latest two.
  const Case cases[] = {
      {"first sight offers nothing", 2048, {}, {}},
      {"repeats recorded once", 2048, {{7, 3, 7, 9}}, {7, 3, 9}},
      {"recording stops at the bound", 2, {{5, 6, 7}}, {5, 6}},
      {"a later trace replaces the older", 2048, {{1, 2}, {4}}, {4}},
      {"an execution without reads keeps the older", 2048, {{1, 2}, {}}, {1, 2}},
  };
  // The policy is new for each case, and its runs share one SQL text, so the last begin looks up
  // what those runs stored. The first case has no runs and therefore asks about an unknown
  // statement.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p(0, 128, c.per_trace);
    for (const Pages& reads : c.executions) p.run("SELECT a", reads);
    EXPECT_EQ(p.begin("SELECT a"), c.offered_next);
  }
}

// The trace is recorded under a hint with the flag false and looked up through `hint`, which sets
// it true; finding page 4 shows that both lead to one identity.
TEST(TraceStatementPolicy, ReadOnlyFlagDoesNotSplitAStatement) {
  Policy p;
  ASSERT_TRUE(p.policy.begin(StatementHint::create("SELECT a", false, {"SCAN t"}), p.pages.view()));
  p.observe(4);
  ASSERT_TRUE(p.policy.end());
  EXPECT_EQ(p.begin("SELECT a"), (Pages{4}));
}

TEST(TraceStatementPolicy, EvictsByOrderOfLastStoreNotOfLookup) {
  Policy p(0, 2);
  p.run("A", {1});
  p.run("B", {2});
  // Looking A up and ending before it reads does not save it.
  p.run("A", {});
  p.run("C", {3});
  // The bound is 2. The empty run of A stores nothing, so the order of stores is still A, B and
  // storing C pushes A out. The lookup goes through stored_trace, which needs no begin.
  EXPECT_EQ(p.policy.stored_trace(StatementIdentity::from(hint("A"))), nullptr);
  EXPECT_EQ(p.begin("B"), (Pages{2}));
  EXPECT_EQ(p.begin("C"), (Pages{3}));

  // Storing again moves an identity to the back instead of adding it twice.
  Policy q(0, 2);
  // After A is stored again the order is B, A, so C evicts B, and A with its new trace stays
  // beside C.
  q.run("A", {1});
  q.run("B", {2});
  q.run("A", {5});
  q.run("C", {3});
  EXPECT_EQ(q.policy.stored_trace(StatementIdentity::from(hint("B"))), nullptr);
  EXPECT_EQ(q.begin("A"), (Pages{5}));
  EXPECT_EQ(q.policy.stored_count(), 2u);
}

TEST(TraceStatementPolicy, BeginDropsAnExecutionStillInProgress) {
  Policy p;
  p.begin("A");
  p.observe(1);
  p.run("B", {2});  // begins over A's unfinished execution
  // Page 1 was observed for A but its execution never reached end, so only B's trace is stored.
  EXPECT_EQ(p.begin("A"), Pages{});
  EXPECT_EQ(p.policy.stored_count(), 1u);
}

TEST(TraceStatementPolicy, ObservationsWithoutAStatementRecordNothing) {
  Policy p(2);
  // The read-ahead window works without a begin: page 3 with a read-ahead of 2 proposes 4 and 5.
  // Ending with no statement open succeeds and stores nothing.
  EXPECT_EQ(p.observe(3), (Pages{4, 5}));
  ASSERT_TRUE(p.policy.end());
  EXPECT_EQ(p.policy.stored_count(), 0u);
}

TEST(TraceStatementPolicy, ResetForgetsTracesAndTheExecution) {
  Policy p;
  p.run("A", {1});
  p.begin("B");
  p.observe(2);
  // One trace is stored and a second execution is half done at this point. The end that follows
  // must find nothing to store, or B's page 2 would survive the reset.
  ASSERT_TRUE(p.policy.reset());
  ASSERT_TRUE(p.policy.end());
  EXPECT_EQ(p.policy.stored_count(), 0u);
  EXPECT_EQ(p.begin("A"), Pages{});
}

TEST(TraceStatementPolicy, ReadAheadWindowStopsAtThePageCountAndSaturates) {
  struct Case {
    std::uint64_t read_ahead;
    std::uint64_t pages;
    std::uint64_t index;
    Pages proposed;
  };
  // The window starts after the page read and is cut at the last page: from 95 a window of 8 would
  // reach 103 and stops at 99. The rows with UINT64_MAX guard against wrapping: 1 plus that
  // read-ahead would come to 0, and the page after that index would be page 0.
  const Case cases[] = {
      {8, 100, 10, {11, 12, 13, 14, 15, 16, 17, 18}},
      {8, 100, 95, {96, 97, 98, 99}},
      {8, 100, 99, {}},
      {0, 100, 10, {}},
      {8, 100, 500, {}},
      {UINT64_MAX, 4, 1, {2, 3}},
      {8, 4, UINT64_MAX, {}},
      {3, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.read_ahead << " " << c.pages << " " << c.index);
    Policy p(c.read_ahead);
    // The page count must be replaced before begin and observe, since both are handed a view of
    // `pages`.
    p.pages = View(c.pages);
    p.begin("A");
    EXPECT_EQ(p.observe(c.index), c.proposed);
  }
}

}  // namespace trace_statement_policy_test
}  // namespace tessoradb::runtime
