// The coordinator: background waves from binding to installation, the cap,
// digest de-duplication, read-ahead held back until a statement reads on,
// the foreground, stale statement and wave results,
// demands served from a sealed batch, policy failures and closing.
#include "runtime/prefetch/prefetch_runtime.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/prefetch/sequential_background_policy.hpp"
#include "runtime/prefetch/trace_statement_policy.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace prefetch_runtime_test {

using Pages = std::vector<std::uint64_t>;
constexpr std::uint64_t kRuntime = 5;

// The fill is cut to one byte, so fills 256 apart would give identical pages and digests. The
// tests stay far below that.
Bytes page(std::uint64_t fill) { return Bytes(65'536, static_cast<std::uint8_t>(fill)); }

// Page i holds page(fills[i]); equal fills share a digest.
PinnedRevisionRead pinned(const std::vector<std::uint64_t>& fills, Pages hot = {},
                          const std::string& name = "revision") {
  std::vector<Digest> digests;
  for (std::uint64_t fill : fills) digests.push_back(Digest::of(page(fill)));
  // The revision's identity comes from the name alone, not from its pages: binding the same fills
  // under another name binds a different revision.
  return PinnedRevisionRead::create(Digest::of(std::string_view(name)), std::move(digests),
                                    std::move(hot))
      .value();
}

std::vector<std::uint64_t> distinct_fills(std::uint64_t pages) {
  std::vector<std::uint64_t> fills;
  for (std::uint64_t i = 0; i < pages; ++i) fills.push_back(i);
  return fills;
}

// A statement policy whose every call fails one way or another.
class BrokenStatementPolicy final : public StatementPrefetchPolicy {
 public:
  // The three failing calls cover the ways a policy can go wrong: a standard exception here, a
  // returned error from observe and an allocation failure from end. The coordinator must turn each
  // into a count without letting it escape.
  Result<std::vector<std::uint64_t>> begin(const StatementHint&, const CacheView&) override {
    throw std::runtime_error("broken");
  }
  Result<std::vector<std::uint64_t>> observe(const PageObservation&, const CacheView&) override {
    return fail(ErrorKind::InternalFailure, "broken");
  }
  Result<void> end() override { throw std::bad_alloc(); }
  Result<void> reset() override { return {}; }
};

// Tests name just the fields they change. Switching off the statement or background side leaves
// that policy null, so the transfers a test compares come from a single source.
struct Setup {
  bool statement = true;
  bool background = true;
  std::uint64_t target = 0;
  std::uint64_t memory_pages = 64;
  std::size_t pending = 64;
  std::unique_ptr<StatementPrefetchPolicy> statement_policy = nullptr;
};

PrefetchCoordinator coordinator(Setup setup = {}) {
  std::unique_ptr<StatementPrefetchPolicy> statement = std::move(setup.statement_policy);
  // A policy supplied by the test wins over the statement flag; the trace policy is built when
  // none was supplied and the flag is set. With this policy, observing page 3 asks for pages 4 and
  // 5, which the expectations below rely on.
  if (!statement && setup.statement) {
    statement = std::make_unique<TraceStatementPrefetchPolicy>(
        TraceStatementPrefetchPolicy::create(2, 8, 64).value());
  }
  std::unique_ptr<BackgroundFetchPolicy> background;
  if (setup.background) background = std::make_unique<SequentialBackgroundFetchPolicy>();
  auto options = PrefetchOptions::create(
      std::move(statement), std::move(background),
      std::make_unique<FixedConcurrencyPolicy>(FixedConcurrencyPolicy::create(16).value()),
      setup.target, setup.memory_pages * 65'536, 16, setup.pending);
  return PrefetchCoordinator::create(std::move(options).value()).value();
}

// The order of submission is kept, so comparing the result checks which page is asked for first as
// well as which pages are asked for.
Pages pages_of(const PreparedTransfers& transfers) {
  Pages pages;
  for (const auto& t : transfers) pages.push_back(t.transfer.piece.index);
  return pages;
}

// Completes every transfer with its page's bytes (fill = page index unless
// `fills` says otherwise); returns the transfers that followed.
PreparedTransfers complete_all(PrefetchCoordinator& c, PreparedTransfers transfers,
                               const std::vector<std::uint64_t>& fills) {
  // Follow-up transfers are collected but not completed. A caller that gets some back must
  // complete them itself, or they stay in flight.
  PreparedTransfers next;
  for (const auto& t : transfers) {
    // The fill is looked up by page index, so fills must be the same vector the revision was
    // pinned with; otherwise the bytes would not match the pinned digest.
    auto done = c.complete(t.transfer, page(fills[t.transfer.piece.index]), 10);
    EXPECT_TRUE(done.has_value());
    if (done) next.insert(next.end(), done->transfers.begin(), done->transfers.end());
  }
  return next;
}

TEST(PrefetchCoordinator, ABackgroundWaveRunsFromBindingToInstallation) {
  // The 64 pages of memory are far more than the wave needs, so the 3-page local budget given at
  // binding is what limits it.
  auto c = coordinator({.statement = false, .target = 0, .memory_pages = 64});
  const auto fills = distinct_fills(6);
  auto first = c.bind_generation(pinned(fills, {4}), {}, 3 * 65'536);
  ASSERT_TRUE(first.has_value());
  // Cap: min(3 local pages, 6 distinct); the hint comes first.
  EXPECT_EQ(pages_of(*first), (Pages{4, 0, 1}));
  EXPECT_EQ(c.status().state, BackgroundState::InFlight);
  EXPECT_EQ(c.status().background_cap_bytes, 3u * 65'536);

  // Nothing can be sealed while the wave flies.
  EXPECT_FALSE(c.seal_background_wave(kRuntime).value().has_value());
  // No transfer follows the last completion because the three fetched pages already fill the cap.
  // The wave then rests in Idle until someone seals it.
  EXPECT_TRUE(complete_all(c, *first, fills).empty());
  EXPECT_EQ(c.status().state, BackgroundState::Idle);

  auto batch = c.seal_background_wave(kRuntime);
  // There are two layers to check: the outer result says whether sealing was possible at all, the
  // inner optional whether there was anything to seal. While the wave was flying the call
  // succeeded with an empty optional.
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  const SharedPrefetchInstallBatch sealed = **batch;
  // The batch lists its pages in ascending order, although they were requested as 4, 0, 1.
  EXPECT_EQ(sealed->indexes(), (Pages{0, 1, 4}));
  EXPECT_EQ(sealed->generation().runtime_id, kRuntime);
  // The first sealed batch takes sequence 1, which leaves 0 free to stand for an older
  // installation below.
  EXPECT_EQ(sealed->generation().install_sequence, 1u);
  EXPECT_EQ(c.status().state, BackgroundState::Sealed);
  EXPECT_EQ(c.current_install_generation(kRuntime), sealed->generation());

  // A report of another install sequence is ignored and leaves it pending.
  PrefetchInstallGeneration older = sealed->generation();
  older.install_sequence = 0;
  EXPECT_FALSE(c.apply_background_install({std::set<Digest>{}, {}, {}, older,
                                           PrefetchInstallOutcome::Installed})
                   ->applied);
  // Accepting works once per generation. The second call answers false and is not counted, so the
  // accepted counter still reads 1 at the end.
  EXPECT_TRUE(c.accept_background_install(sealed->generation()));
  EXPECT_FALSE(c.accept_background_install(sealed->generation()));

  // Residency is reported by digest, not by index. The fill equals the page index in this test, so
  // page(i) reproduces the bytes that were fetched.
  std::set<Digest> resident;
  for (std::uint64_t i : {0, 1, 4}) resident.insert(Digest::of(page(i)));
  auto applied = c.apply_background_install(
      {resident, {0, 1, 4}, {}, sealed->generation(), PrefetchInstallOutcome::Installed});
  ASSERT_TRUE(applied.has_value());
  EXPECT_TRUE(applied->applied);
  // The cap is covered: nothing more to fetch.
  EXPECT_TRUE(applied->transfers.empty());
  const PrefetchStatus status = c.status();
  EXPECT_EQ(status.state, BackgroundState::NothingToFetch);
  EXPECT_EQ(status.counters.background_pages_installed, 3u);
  EXPECT_EQ(status.counters.background_batches_accepted, 1u);
  EXPECT_EQ(status.counters.background_requests, 3u);
}

TEST(PrefetchCoordinator, TheBackgroundCapFollowsTargetBudgetAndDistinctDigests) {
  struct Case {
    std::uint64_t target;
    std::uint64_t local_budget_pages;
    std::uint64_t pages;
    std::uint64_t cap;
  };
  // The cap is the smallest of the target in whole pages, the local budget in pages and the
  // distinct digests, where a target of 0 sets no limit. For example, 1 << 20 bytes are 16 pages,
  // below both 100 and 40, so the cap is 16; with a local budget of 8 it is 8. One byte over three
  // pages still counts as three.
  const Case cases[] = {
      {0, 100, 40, 40},
      {0, 10, 40, 10},
      {1 << 20, 100, 40, 16},
      {1 << 20, 8, 40, 8},
      {3 * 65'536 + 1, 100, 40, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << " " << c.local_budget_pages);
    auto coordinated = coordinator({.target = c.target});
    ASSERT_TRUE(coordinated.bind_generation(pinned(distinct_fills(c.pages)), {},
                                            c.local_budget_pages * 65'536));
    EXPECT_EQ(coordinated.background_page_cap(), c.cap);
  }
}

TEST(PrefetchCoordinator, PagesSharingADigestCountOnceForBackgroundButNotForAStatement) {
  // Pages 0 and 2 share a digest; page 3 is resident.
  const std::vector<std::uint64_t> fills = {7, 8, 7, 9, 10};
  auto c = coordinator({.background = true});
  // The second argument lists the digests already held locally. Page 3 is found resident through
  // its digest, so the wave needs no request for it.
  auto wave = c.bind_generation(pinned(fills), {Digest::of(page(9))}, 64 * 65'536);
  ASSERT_TRUE(wave.has_value());
  // Four distinct digests, one resident: the policy proposes 0, 1, 2, and
  // page 2 is dropped as a second copy of page 0's digest.
  EXPECT_EQ(c.background_page_cap(), 4u);
  EXPECT_EQ(pages_of(*wave), (Pages{0, 1}));

  // A second coordinator without a background policy: otherwise the background wave would already
  // have asked for pages 1 and 2, and the read-ahead could not be seen on its own.
  auto s = coordinator({.background = false});
  ASSERT_TRUE(s.bind_generation(pinned(fills), {Digest::of(page(9))}, 64 * 65'536));
  ASSERT_TRUE(s.begin_statement(StatementHint::create("SELECT 1", true, {})));
  // The read-ahead of page 0 names 1 and 2; a second observation names 3
  // (resident) and 4, and 5, beyond the page count.
  auto after_0 = s.observe_page(0, true);
  ASSERT_TRUE(after_0.has_value());
  // Page 2 is asked for although it shares its digest with page 0, which a background wave would
  // have dropped as a copy.
  EXPECT_EQ(pages_of(*after_0), (Pages{1, 2}));
  auto after_2 = s.observe_page(2, true);
  ASSERT_TRUE(after_2.has_value());
  EXPECT_EQ(pages_of(*after_2), (Pages{4}));
}

TEST(PrefetchCoordinator, ADemandedPageOpensItsReadAheadOnlyOnceTheStatementReadsOn) {
  struct Step {
    std::uint64_t page;
    bool speculated;
    Pages submitted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Read-ahead opens when the page directly follows the previous one, or when prefetch had already
  // asked for it. In the scan, page 3 opens nothing, page 4 follows it and asks for 5 and 6, and
  // page 5 then adds just 7 because 6 is already requested. Jumps, steps back and repeats open
  // nothing.
  const std::vector<Case> cases = {
      {"a lookup that descends a tree", {{1, false, {}}, {7, false, {}}, {4, false, {}}}},
      {"a scan in page order", {{3, false, {}}, {4, false, {5, 6}}, {5, true, {7}}}},
      {"a page prefetch had asked for", {{3, true, {4, 5}}}},
      {"a step back", {{4, false, {}}, {3, false, {}}}},
      {"the same page again", {{4, false, {}}, {4, false, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new coordinator for each row keeps the previous page and the recorded trace of one case
    // from affecting the next.
    auto coordinated = coordinator({.background = false});
    ASSERT_TRUE(coordinated.bind_generation(pinned(distinct_fills(10)), {}, 64 * 65'536));
    ASSERT_TRUE(coordinated.begin_statement(StatementHint::create("SELECT 1", true, {})));
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.page);
      auto submitted = coordinated.observe_demanded_page(step.page, step.speculated);
      ASSERT_TRUE(submitted.has_value());
      EXPECT_EQ(pages_of(*submitted), step.submitted);
    }
  }

  // The previous page belongs to its statement, and the trace still records
  // what a held-back window's statement read.
  auto c = coordinator({.background = false});
  ASSERT_TRUE(c.bind_generation(pinned(distinct_fills(10)), {}, 64 * 65'536));
  // The same hint begins both statements, which is what lets the second find the trace the first
  // one recorded.
  const auto hint = StatementHint::create("SELECT 1", true, {});
  ASSERT_TRUE(c.begin_statement(hint));
  EXPECT_TRUE(c.observe_demanded_page(3, false)->empty());
  EXPECT_TRUE(c.observe_demanded_page(8, false)->empty());
  ASSERT_TRUE(c.end_statement(std::nullopt));
  auto replayed = c.begin_statement(hint);
  ASSERT_TRUE(replayed.has_value());
  EXPECT_EQ(pages_of(*replayed), (Pages{3, 8}));
  // Page 9 directly follows page 8, but 8 was read by the statement before. Had the previous page
  // survived the end of that statement, 10 pages being pinned or not, this read would count as
  // reading on.
  EXPECT_TRUE(c.observe_demanded_page(9, false)->empty());
  // Observing without a statement submits nothing and remembers nothing.
  ASSERT_TRUE(c.end_statement(std::nullopt));
  EXPECT_TRUE(c.observe_demanded_page(4, false)->empty());
  // A different statement text has no recorded trace to replay. Page 5 directly follows the page 4
  // observed between statements, so an empty answer shows that observation was not kept as the
  // previous page.
  ASSERT_TRUE(c.begin_statement(StatementHint::create("SELECT 2", true, {})));
  EXPECT_TRUE(c.observe_demanded_page(5, false)->empty());
}

TEST(PrefetchCoordinator, TheForegroundPausesWavesAndKeepsFailedAndLeftOutStates) {
  auto c = coordinator({.statement = false});
  const auto fills = distinct_fills(8);
  auto wave = c.bind_generation(pinned(fills), {}, 4 * 65'536);
  ASSERT_EQ(pages_of(*wave).size(), 4u);
  // Entering the foreground changes the state at once, without waiting for the four transfers
  // still in flight. They must still be completed afterwards.
  c.enter_foreground();
  EXPECT_EQ(c.status().state, BackgroundState::Paused);
  // The interrupted wave's pieces are stale once they arrive.
  EXPECT_TRUE(complete_all(c, *wave, fills).empty());
  // The late bytes are not kept as ready pieces, so the paused wave cannot be sealed from them;
  // leaving the foreground starts a fresh wave.
  EXPECT_EQ(c.status().ready_pieces, 0u);
  EXPECT_EQ(c.status().state, BackgroundState::Paused);
  auto resumed = c.leave_foreground();
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(c.status().state, BackgroundState::InFlight);

  // A failed wave stays failed across the foreground.
  auto failing = *resumed;
  for (const auto& t : failing) {
    // A failed read is a normal completion for the coordinator: the call itself succeeds and the
    // failure shows up in the background state.
    ASSERT_TRUE(c.complete(t.transfer, fail(ErrorKind::Missing, "gone"), 10));
  }
  EXPECT_EQ(c.status().state, BackgroundState::Failed);
  c.enter_foreground();
  EXPECT_EQ(c.status().state, BackgroundState::Failed);
  auto left = c.leave_foreground();
  ASSERT_TRUE(left.has_value());
  // Leaving the foreground does not retry a failed wave. Failed blocks further scheduling, unlike
  // Paused, which resumes.
  EXPECT_TRUE(left->empty());
  EXPECT_EQ(c.status().state, BackgroundState::Failed);
}

TEST(PrefetchCoordinator, AStatementResultArrivingAfterItsStatementIsDiscarded) {
  auto c = coordinator({.background = false});
  const auto fills = distinct_fills(10);
  ASSERT_TRUE(c.bind_generation(pinned(fills), {}, 64 * 65'536));
  ASSERT_TRUE(c.begin_statement(StatementHint::create("SELECT 1", true, {})));
  auto ahead = c.observe_page(3, true);
  ASSERT_EQ(pages_of(*ahead), (Pages{4, 5}));
  // The statement ends while pages 4 and 5 are still in flight, which makes their results useless
  // before they arrive.
  ASSERT_TRUE(c.end_statement(std::nullopt));
  EXPECT_TRUE(complete_all(c, *ahead, fills).empty());
  EXPECT_EQ(c.status().ready_pieces, 0u);
  // One discard for each of the two late pages: they are counted and dropped, not held in memory
  // for a later statement.
  EXPECT_EQ(c.status().counters.ready_discards, 2u);
}

TEST(PrefetchCoordinator, ADemandIsServedFromASealedBatchBeforeItIsInstalled) {
  auto c = coordinator({.statement = false});
  const auto fills = distinct_fills(4);
  // The two-page budget limits the wave to pages 0 and 1, which leaves page 3 outside the batch
  // for the demand further down.
  auto wave = c.bind_generation(pinned(fills), {}, 2 * 65'536);
  complete_all(c, *wave, fills);
  // This variable keeps the sealed batch alive. The coordinator does not hold it by itself once
  // sealed, so dropping it early would turn the ready hit below into a fetch.
  auto batch = c.seal_background_wave(kRuntime).value();
  ASSERT_TRUE(batch.has_value());
  auto served = c.demand(1, Digest::of(page(1)));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(std::get<DemandOutcome::Ready>(served->value).bytes, page(1));
  EXPECT_EQ(c.status().counters.demand_ready_hits, 1u);
  // A demand answered from the batch counts as a ready hit and not as a request, since no read was
  // needed.
  EXPECT_EQ(c.status().counters.demand_requests, 0u);

  // Page 3 is not in the batch: a request is made and dispatched.
  auto fetched = c.demand(3, Digest::of(page(3)));
  ASSERT_TRUE(fetched.has_value());
  const auto& dispatch = std::get<DemandOutcome::Dispatch>(fetched->value);
  EXPECT_EQ(dispatch.join, DemandJoin::New);
  EXPECT_EQ(pages_of(dispatch.transfers), (Pages{3}));

  // Once every holder dropped the batch, demands no longer find it.
  batch.reset();
  auto again = c.demand(0, Digest::of(page(0)));
  ASSERT_TRUE(again.has_value());
  // Page 0 was part of the dropped batch, so needing a transfer for it shows that its bytes are
  // gone and must be read again.
  EXPECT_TRUE(std::holds_alternative<DemandOutcome::Dispatch>(again->value));
}

TEST(PrefetchCoordinator, ADemandIsCheckedAgainstThePinnedRevision) {
  auto c = coordinator();
  TDB_ASSERT_ERROR(c.demand(0, Digest::of(page(0))), ErrorKind::ContractViolation,
                   "prefetch demand has no pinned generation");
  // A local budget of 0 leaves no room for a background wave, but the revision is still pinned and
  // demands are still checked against it.
  ASSERT_TRUE(c.bind_generation(pinned(distinct_fills(2)), {}, 0));
  // Index and digest must match together: page 0's digest at index 1 is refused although the
  // revision contains it. An index past the end is a plain false here, while a demand for it is an
  // error.
  EXPECT_TRUE(c.pinned_holds(1, Digest::of(page(1))));
  EXPECT_FALSE(c.pinned_holds(1, Digest::of(page(0))));
  EXPECT_FALSE(c.pinned_holds(2, Digest::of(page(1))));
  TDB_ASSERT_ERROR(c.demand(2, Digest::of(page(1))), ErrorKind::ContractViolation,
                   "piece index is outside the pinned revision");
}

TEST(PrefetchCoordinator, SealingFailsWhenTheInstallSequenceIsExhausted) {
  auto c = coordinator({.statement = false});
  const auto fills = distinct_fills(2);
  auto wave = c.bind_generation(pinned(fills), {}, 2 * 65'536);
  complete_all(c, *wave, fills);
  // The counter is moved to its last value so that the next seal has no number left. It must fail,
  // because wrapping round would let an old report match a new batch.
  c.skip_install_sequence_for_testing(UINT64_MAX);
  TDB_ASSERT_ERROR(c.seal_background_wave(kRuntime), ErrorKind::InternalFailure,
                   "prefetch installation sequence exhausted");
}

TEST(PrefetchCoordinator, InstallVerdictsAndReportsMoveTheState) {
  struct Case {
    const char* name;
    int verdict;  // 0 reject, 1 fail, 2 stale report, 3 left out, 4 short report
    BackgroundState state;
    std::uint64_t accepted;
    std::uint64_t rejected;
  };
  // No row accepts the batch beforehand, yet failing or applying it counts it as accepted; a
  // failed one is therefore counted on both sides. A rejected batch never counts as accepted.
  const Case cases[] = {
      {"rejected", 0, BackgroundState::Failed, 0, 1},
      {"failed", 1, BackgroundState::Failed, 1, 1},
      {"stale report", 2, BackgroundState::Failed, 1, 0},
      {"pages left out", 3, BackgroundState::LeftOut, 1, 0},
      {"a report missing pages", 4, BackgroundState::Failed, 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = coordinator({.statement = false});
    const auto fills = distinct_fills(4);
    auto wave = c.bind_generation(pinned(fills), {}, 2 * 65'536);
    complete_all(c, *wave, fills);
    // Both layers are unwrapped without a check, which relies on the completed two-page wave
    // having something to seal.
    const SharedPrefetchInstallBatch batch = *c.seal_background_wave(kRuntime).value();
    const PrefetchInstallGeneration g = batch->generation();
    switch (k.verdict) {
      case 0:
        EXPECT_TRUE(c.reject_background_install(g));
        break;
      case 1:
        EXPECT_TRUE(c.fail_background_install(g));
        break;
      case 2:
        EXPECT_TRUE(c.apply_background_install({std::nullopt, {}, {}, g,
                                                PrefetchInstallOutcome::Stale})
                        ->applied);
        // A stale report throws away the whole batch, so both sealed pages, 0 and 1, are counted
        // as discarded.
        EXPECT_EQ(c.status().counters.ready_discards, 2u);
        break;
      case 3:
        // Page 0 was installed and page 1 left out. Together the two lists name both sealed pages,
        // so the report is complete and leads to LeftOut, not Failed.
        EXPECT_TRUE(c.apply_background_install({std::set<Digest>{Digest::of(page(0))}, {0}, {1}, g,
                                                PrefetchInstallOutcome::LeftOut})
                        ->applied);
        EXPECT_EQ(c.status().counters.background_pages_not_kept, 1u);
        break;
      default:
        // The batch holds pages 0 and 1, but the report names page 0 alone and puts page 1 in
        // neither list. It is refused with an error, and the wave still ends as Failed.
        TDB_ASSERT_ERROR(c.apply_background_install({std::set<Digest>{}, {0}, {}, g,
                                                     PrefetchInstallOutcome::Installed}),
                         ErrorKind::InternalFailure,
                         "background installation report omitted sealed pages");
    }
    const PrefetchStatus status = c.status();
    EXPECT_EQ(status.state, k.state);
    EXPECT_EQ(status.counters.background_batches_accepted, k.accepted);
    EXPECT_EQ(status.counters.background_batches_rejected, k.rejected);
    // Blocked: leaving the foreground schedules nothing more.
    EXPECT_TRUE(c.leave_foreground()->empty());
  }
}

TEST(PrefetchCoordinator, SelectionPolicyFailuresAreCountedNeverReported) {
  auto c = coordinator({.background = false,
                        .statement_policy = std::make_unique<BrokenStatementPolicy>()});
  ASSERT_TRUE(c.bind_generation(pinned(distinct_fills(4)), {}, 0));
  // The policy throws here, yet the caller gets a successful, empty answer: a broken policy costs
  // the read-ahead but not the statement.
  EXPECT_TRUE(c.begin_statement(StatementHint::create("SELECT 1", true, {}))->empty());
  EXPECT_TRUE(c.observe_page(1, true)->empty());
  EXPECT_TRUE(c.end_statement(std::nullopt));
  // One failure for each of the three calls. The first one does not switch the policy off, or the
  // later two would not have been counted.
  EXPECT_EQ(c.status().counters.policy_failures, 3u);
}

TEST(PrefetchCoordinator, ClosedRefusesWorkButTakesBackTransfers) {
  auto c = coordinator({.statement = false});
  const auto fills = distinct_fills(4);
  auto wave = c.bind_generation(pinned(fills), {}, 2 * 65'536);
  ASSERT_EQ(wave->size(), 2u);
  c.close();
  // Closing twice must be harmless, because an owner may close explicitly and again on
  // destruction.
  c.close();
  EXPECT_EQ(c.status().state, BackgroundState::Closed);
  const char* closed = "prefetch coordinator is closed";
  const StatementHint hint = StatementHint::create("SELECT 1", true, {});
  TDB_ASSERT_ERROR(c.begin_statement(hint), ErrorKind::ContractViolation, closed);
  TDB_ASSERT_ERROR(c.observe_page(0, true), ErrorKind::ContractViolation, closed);
  TDB_ASSERT_ERROR(c.bind_generation(pinned(fills), {}, 0), ErrorKind::ContractViolation, closed);
  TDB_ASSERT_ERROR(c.demand(0, Digest::of(page(0))), ErrorKind::ContractViolation, closed);
  TDB_ASSERT_ERROR(c.seal_background_wave(kRuntime), ErrorKind::ContractViolation, closed);
  // The generation is made up and matches no batch; being closed has to be the reported reason,
  // not the mismatch.
  const PrefetchInstallReport report{std::nullopt, {}, {}, {Digest::of(page(0)), 0, 0, 0},
                                     PrefetchInstallOutcome::Stale};
  TDB_ASSERT_ERROR(c.apply_background_install(report), ErrorKind::ContractViolation, closed);
  TDB_ASSERT_ERROR(c.apply_demand_install(report, false), ErrorKind::ContractViolation, closed);
  // Calls that merely wind work down succeed quietly after close, so callers can clean up without
  // checking for it first.
  EXPECT_TRUE(c.end_statement(std::nullopt));
  EXPECT_TRUE(c.leave_foreground()->empty());
  c.enter_foreground();
  c.fail_resolution();
  c.fail_demand_install();
  // None of the calls above may move the state on: entering the foreground would otherwise give
  // Paused and a failed resolution Failed.
  EXPECT_EQ(c.status().state, BackgroundState::Closed);
  // Transfers in flight come back as stale.
  for (const auto& t : *wave) {
    auto done = c.complete(t.transfer, page(fills[t.transfer.piece.index]), 1);
    // Completions are still accepted after close because the transfers were already handed out.
    // Refusing them would leave the active count stuck at 2.
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(std::holds_alternative<CompletionDisposition::Stale>(
        done->completed.disposition.value));
  }
  EXPECT_EQ(c.status().active, 0u);
}

TEST(PrefetchCoordinator, AFailedResolutionStopsBackgroundOnce) {
  auto c = coordinator({.statement = false});
  ASSERT_TRUE(c.bind_generation(pinned(distinct_fills(4)), {}, 2 * 65'536));
  c.fail_resolution();
  EXPECT_EQ(c.status().state, BackgroundState::Failed);
  EXPECT_EQ(c.status().background_cap_bytes, 0u);
  // The pin goes with the failed resolution, so until the next binding there is no revision to
  // check a demand against.
  EXPECT_FALSE(c.pinned_read().has_value());
  // The second failure finds nothing left to stop, so the counter stays at 1.
  c.fail_resolution();
  EXPECT_EQ(c.status().counters.speculative_failures, 1u);
  // A new binding starts again.
  auto wave = c.bind_generation(pinned(distinct_fills(4), {}, "other"), {}, 2 * 65'536);
  ASSERT_TRUE(wave.has_value());
  // A failed resolution blocks background work until a revision is bound again, and not for good:
  // the new binding sends out its own wave at once.
  EXPECT_EQ(c.status().state, BackgroundState::InFlight);
}

}  // namespace prefetch_runtime_test
}  // namespace tessoradb::runtime
