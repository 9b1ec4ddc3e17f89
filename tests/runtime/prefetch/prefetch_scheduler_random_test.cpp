// Seeded random operations against a small model of what the scheduler
// must hold after every step: the pending pages are exactly those of live
// requests and ready pieces and never more than L, `active` counts the
// dispatched requests, dispatch takes the most urgent oldest queued request
// and keeps the last slot for demand, every cancellation and eviction names
// a queued speculative request, and every demand is served (or cancelled
// or ended with its generation) once completions keep arriving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "runtime/prefetch/prefetch_fixture.hpp"
#include "runtime/prefetch/prefetch_scheduler.hpp"

namespace tessoradb::runtime {
namespace prefetch_scheduler_random_test {

using namespace prefetch_fixture;

// Four times as many pages as may be pending, so random picks both collide on the same page and
// run into the limit.
constexpr std::uint64_t kPages = 24;
constexpr std::uint64_t kPendingLimit = 6;

// Answers a random limit from 0 (a failure) to 6 on every call.
class RandomPolicy final : public ConcurrencyPolicy {
 public:
  // The policy draws from its own generator, so the number of policy calls does not shift the
  // sequence of operations picked by the run.
  explicit RandomPolicy(std::uint32_t seed) : random_(seed) {}
  Result<std::uint64_t> start() override { return next(); }
  Result<std::uint64_t> observe(const TransferObservation&) override { return next(); }
  Result<std::uint64_t> reset() override { return next(); }

 private:
  // The top value 6 lies below the concurrency of 8 given to the scheduler, so the cap never
  // changes an answer here.
  std::uint64_t next() { return std::uniform_int_distribution<std::uint64_t>(0, 6)(random_); }
  std::mt19937 random_;
};

// The field priority keeps what the request was first submitted with, while queued is its present
// place in the queue. A Background request joined by a demand has priority Background and queued
// Demand. Dispatch order follows queued, but the transfer reports priority.
struct ModelRequest {
  std::uint64_t page = 0;
  std::uint64_t generation = 0;
  FetchPriority priority = FetchPriority::Demand;
  FetchPriority queued = FetchPriority::Demand;
  std::uint64_t selection = 0;
  bool demanded = false;
  bool dispatched = false;
};

struct ModelReady {
  FetchPriority priority = FetchPriority::Statement;
  std::uint64_t selection = 0;
};

class RandomRun {
 public:
  explicit RandomRun(std::uint32_t seed)
      : random_(seed),
        pieces_(page_manifest(kPages)),
        scheduler_(PrefetchScheduler::create(std::make_unique<RandomPolicy>(seed), 8,
                                             kPendingLimit, 64 * kPageBytes)
                       .value()) {
    rebind();
  }

  // Draws one operation by weight out of 100: 22 demand, 22 speculate, 20 dispatch, 22 complete, 3
  // rebind, 1 invalidate, 2 cancel, 5 on ready pieces, 2 resident updates. The last number closes
  // the scheduler one time in ten, about once in 1000 steps. Once closed, only transfers in flight
  // are completed.
  void step() {
    const int op = pick(0, 99);
    if (closed_) {
      complete_one();
    } else if (op < 22) {
      demand(pick(0, kPages - 1));
    } else if (op < 44) {
      speculate(pick(0, kPages - 1), pick(0, 1) ? FetchPriority::Statement
                                                : FetchPriority::Background,
                pick(0, 2));
    } else if (op < 64) {
      dispatch();
    } else if (op < 86) {
      complete_one();
    } else if (op < 89) {
      rebind();
    } else if (op < 90) {
      apply_invalidation(scheduler_.invalidate_generation());
      generation_ = 0;
    } else if (op < 92) {
      cancel_queued();
    } else if (op < 97) {
      ready_selection(pick(0, 2));
    } else if (op < 99) {
      // The update has to succeed while a generation is bound; with none bound either result is
      // accepted.
      ASSERT_TRUE(scheduler_.update_resident(revision(), {(*pieces_)[pick(0, kPages - 1)]}) ||
                  generation_ == 0);
    } else if (pick(0, 9) == 0) {
      apply_invalidation(scheduler_.close());
      generation_ = 0;
      closed_ = true;
    }
    check();
  }

  // No more submissions: transfers keep completing until nothing is left.
  void drain_to_the_end() {
    // The bound turns a scheduler that stops making progress into failed expectations below
    // instead of an endless loop.
    for (int guard = 0; guard < 10'000; ++guard) {
      while (!closed_ && dispatch()) {
      }
      // Nothing in flight after dispatching as far as possible means the queue is empty too: with
      // no active transfer the first request is admitted at a limit of 1 or more.
      if (in_flight().empty()) break;
      complete_one(true);
      check();
    }
    EXPECT_TRUE(in_flight().empty());
    EXPECT_EQ(scheduler_.snapshot().queued, 0u);
    EXPECT_TRUE(waiting_demands_.empty()) << waiting_demands_.size() << " demands never served";
  }

 private:
  std::uint64_t pick(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random_);
  }
  Digest revision() const { return revision_digest(static_cast<int>(revision_number_)); }
  PrefetchPiece piece(std::uint64_t page) const { return {revision(), page, (*pieces_)[page]}; }

  // Transfers left over from an earlier generation are skipped, since their pages no longer count
  // against the pending limit.
  std::set<std::uint64_t> pending_pages() const {
    std::set<std::uint64_t> pages;
    for (const auto& [token, request] : requests_) {
      if (request.generation == generation_) pages.insert(request.page);
    }
    for (const auto& [page, ready] : ready_) pages.insert(page);
    return pages;
  }
  // Unlike pending_pages(), this includes transfers of earlier generations, which hold their slots
  // until they complete.
  std::vector<RequestToken> in_flight() const {
    std::vector<RequestToken> tokens;
    for (const auto& [token, request] : requests_) {
      if (request.dispatched) tokens.push_back(token);
    }
    return tokens;
  }
  // The generation has to match, so a demand for a page still in flight from an earlier generation
  // must get a new request instead of joining the old one.
  std::optional<RequestToken> request_for(std::uint64_t page) const {
    for (const auto& [token, request] : requests_) {
      if (request.generation == generation_ && request.page == page) return token;
    }
    return std::nullopt;
  }

  // Removes a cancelled request after checking it was never dispatched. Dropping the token from
  // waiting_demands_ as well keeps a cancelled demand from being reported as unserved at the end.
  void forget_cancelled(const CancelledRequest& cancelled) {
    auto found = requests_.find(cancelled.token);
    ASSERT_NE(found, requests_.end());
    EXPECT_FALSE(found->second.dispatched);
    EXPECT_EQ(found->second.page, cancelled.piece.index);
    EXPECT_EQ(found->second.demanded, cancelled.demanded);
    requests_.erase(found);
    waiting_demands_.erase(cancelled.token);
  }

  void demand(std::uint64_t page) {
    // Taken before the model changes, because the eviction check below needs the number of pages
    // pending when the demand arrived.
    const std::set<std::uint64_t> pending = pending_pages();
    auto submitted = scheduler_.submit_demand(piece(page));
    if (generation_ == 0) {
      ASSERT_FALSE(submitted.has_value());
      EXPECT_EQ(submitted.error().message(), "prefetch cache generation is not bound");
      return;
    }
    ASSERT_TRUE(submitted.has_value());
    if (std::holds_alternative<DemandSubmission::Ready>(submitted->value)) {
      // Handing a ready piece to a demand uses it up, so the model forgets it and the page is no
      // longer pending.
      ASSERT_EQ(ready_.erase(page), 1u);
      return;
    }
    // A demand may be turned away only when nothing can make room: no ready piece is left, and
    // each request is either in flight or wanted by a demand.
    if (std::holds_alternative<DemandSubmission::Saturated>(submitted->value)) {
      EXPECT_GE(pending.size(), kPendingLimit);
      EXPECT_TRUE(ready_.empty());
      for (const auto& [token, request] : requests_) {
        EXPECT_TRUE(request.dispatched || request.demanded);
      }
      return;
    }
    const auto& queued = std::get<DemandSubmission::Queued>(submitted->value);
    if (auto existing = request_for(page)) {
      ASSERT_EQ(queued.token, *existing);
      ModelRequest& request = requests_.at(*existing);
      // Only a queued speculative request moves up. One already in flight, or already queued as a
      // demand, is merely joined and keeps its token.
      const bool promotes = !request.dispatched && request.queued != FetchPriority::Demand;
      EXPECT_EQ(queued.join, promotes ? DemandJoin::Promoted : DemandJoin::Joined);
      EXPECT_TRUE(queued.cancelled.empty());
      request.demanded = true;
      if (!request.dispatched) request.queued = FetchPriority::Demand;
    } else {
      EXPECT_EQ(queued.join, DemandJoin::New);
      for (const CancelledRequest& cancelled : queued.cancelled) {
        EXPECT_FALSE(cancelled.demanded);
        forget_cancelled(cancelled);
      }
      // An empty cancel list at a full limit means a ready piece was evicted. The submission does
      // not name it, so the model works out the victim itself, and check() then compares the
      // pending pages. Of two pieces with equal priority on pages 5 and 9, page 9 goes.
      if (queued.cancelled.empty() && pending.size() >= kPendingLimit) {
        // The least urgent ready piece, highest page first, made room.
        auto victim = std::max_element(ready_.begin(), ready_.end(), [](auto& a, auto& b) {
          return std::pair(a.second.priority, a.first) < std::pair(b.second.priority, b.first);
        });
        ASSERT_NE(victim, ready_.end());
        ready_.erase(victim);
      }
      requests_[queued.token] = ModelRequest{page, generation_, FetchPriority::Demand,
                                             FetchPriority::Demand, 0, true, false};
    }
    waiting_demands_.insert(queued.token);
  }

  // Mirrors a speculative submission. No branch removes anything from the model, so speculative
  // work must never push out other requests or ready pieces.
  void speculate(std::uint64_t page, FetchPriority priority, std::uint64_t selection) {
    const std::size_t pending = pending_pages().size();
    auto submitted = scheduler_.submit_speculative(piece(page), priority, selection);
    if (generation_ == 0) {
      ASSERT_FALSE(submitted.has_value());
      EXPECT_EQ(submitted.error().message(), "prefetch cache generation is not bound");
      return;
    }
    ASSERT_TRUE(submitted.has_value());
    const auto& value = submitted->value;
    if (std::holds_alternative<SpeculativeSubmission::AlreadyReady>(value)) {
      EXPECT_TRUE(ready_.contains(page));
    } else if (std::holds_alternative<SpeculativeSubmission::AtCapacity>(value)) {
      EXPECT_GE(pending, kPendingLimit);
      EXPECT_FALSE(request_for(page).has_value());
    } else if (const auto* queued = std::get_if<SpeculativeSubmission::Queued>(&value)) {
      EXPECT_FALSE(request_for(page).has_value());
      requests_[queued->token] =
          ModelRequest{page, generation_, priority, priority, selection, false, false};
    } else if (const auto* promoted = std::get_if<SpeculativeSubmission::Promoted>(&value)) {
      // Only the queue place changes. The original priority stays, because dispatch reports it and
      // a ready piece is filed under it.
      ModelRequest& request = requests_.at(promoted->token);
      EXPECT_TRUE(!request.dispatched && request.queued > priority);
      request.queued = priority;
    } else {
      const auto& kept = std::get<SpeculativeSubmission::Pending>(value);
      ASSERT_EQ(request_for(page), kept.token);
      const ModelRequest& request = requests_.at(kept.token);
      // The request is left as it was because it is already in flight or queued at least as
      // urgently as the new submission asks.
      EXPECT_TRUE(request.dispatched || request.queued <= priority);
    }
  }

  bool dispatch() {
    std::optional<std::pair<FetchPriority, RequestToken>> first;
    std::uint64_t active = 0;
    for (const auto& [token, request] : requests_) {
      if (request.dispatched) {
        ++active;
      } else if (!first || std::pair(request.queued, token) < *first) {
        // Smaller pairs go first: the more urgent queue place wins, then the lower token, which is
        // the older request.
        first = std::pair(request.queued, token);
      }
    }
    const std::uint64_t limit = scheduler_.limit();
    // Below the limit, speculative work must also leave one slot free. At a limit of 4 it starts
    // with up to 2 active, and the fourth slot waits for a demand. The max keeps a limit of 1
    // usable: 2 - 1 = 1, so a speculative request may start when nothing is active.
    const bool allowed =
        first && !closed_ && active < limit &&
        (active < std::max<std::uint64_t>(limit, 2) - 1 || first->first == FetchPriority::Demand);
    auto transfer = scheduler_.next_dispatch();
    EXPECT_EQ(transfer.has_value(), allowed);
    if (!transfer) return false;
    EXPECT_EQ(transfer->token, first->second);
    ModelRequest& request = requests_.at(transfer->token);
    EXPECT_EQ(transfer->piece.index, request.page);
    EXPECT_EQ(transfer->priority, request.priority);
    EXPECT_EQ(transfer->selection, request.selection);
    request.dispatched = true;
    return true;
  }

  void complete_one(bool succeed = false) {
    const std::vector<RequestToken> flying = in_flight();
    if (flying.empty()) return;
    const RequestToken token = flying[pick(0, flying.size() - 1)];
    // Copied, not referenced, because the entry is erased before its fields are compared with the
    // disposition.
    const ModelRequest request = requests_.at(token);
    // Kind 0 is a full page, 1 a page of just 100 bytes, 2 Unavailable and 3 Missing. Only kind 0
    // may count as a success.
    const std::uint64_t kind = succeed ? 0 : pick(0, 3);
    Result<Bytes> result = kind == 0   ? Result<Bytes>(page_bytes(7))
                           : kind == 1 ? Result<Bytes>(page_bytes(7, 100))
                           : kind == 2 ? fail(ErrorKind::Unavailable, "busy")
                                       : fail(ErrorKind::Missing, "gone");
    auto completed = scheduler_.complete(token, std::move(result), pick(0, 5000));
    ASSERT_TRUE(completed.has_value());
    requests_.erase(token);
    // A demand whose generation ended is settled by its stale completion:
    // the owner asks again in the new generation.
    const bool settled = waiting_demands_.erase(token) == 1;
    const auto& disposition = completed->disposition.value;
    // Staleness is decided before the result or a demand is looked at, so even a good page for a
    // waiting demand is Stale once its generation has ended.
    if (generation_ == 0 || request.generation != generation_) {
      EXPECT_TRUE(std::holds_alternative<CompletionDisposition::Stale>(disposition));
    } else if (request.demanded) {
      const auto& delivered = std::get<CompletionDisposition::Demand>(disposition);
      EXPECT_EQ(delivered.result.has_value(), kind == 0);
      EXPECT_TRUE(settled);
    } else if (kind == 0) {
      EXPECT_TRUE(std::holds_alternative<CompletionDisposition::Ready>(disposition));
      // The piece is filed under the original priority and selection, even if the request was
      // promoted while queued, and those are the keys ready_selection() matches.
      ready_[request.page] = ModelReady{request.priority, request.selection};
    } else {
      EXPECT_TRUE(std::holds_alternative<CompletionDisposition::Failed>(disposition));
    }
  }

  void apply_invalidation(const SchedulerInvalidation& invalidation) {
    // Collected before forget_cancelled() erases entries. Queued demands are included, and the map
    // yields ascending tokens, so the order of cancellation is checked too. Dispatched requests
    // stay in the model and later complete as Stale.
    std::vector<RequestToken> expected;
    for (const auto& [token, request] : requests_) {
      if (!request.dispatched) expected.push_back(token);
    }
    std::vector<RequestToken> cancelled;
    for (const CancelledRequest& c : invalidation.cancelled) {
      cancelled.push_back(c.token);
      forget_cancelled(c);
    }
    EXPECT_EQ(cancelled, expected);
    EXPECT_EQ(invalidation.discarded_ready, ready_.size());
    ready_.clear();
  }

  void rebind() {
    // The same revision may be drawn again, and that binding too must cancel the whole queue and
    // discard the ready pieces.
    revision_number_ = pick(0, 2);
    std::vector<std::uint64_t> hot;
    // Page 0 is always hot; the rest follow in ascending order at random gaps of 1 to 8 pages.
    for (std::uint64_t page = 0; page < kPages; page += pick(1, 8)) hot.push_back(page);
    auto bound = scheduler_.bind_generation(revision(), pieces_, {(*pieces_)[pick(0, kPages - 1)]},
                                            hints(hot));
    ASSERT_TRUE(bound.has_value());
    apply_invalidation(*bound);
    // Updated only after the old generation's requests and ready pieces have been settled in the
    // model.
    generation_ = scheduler_.generation_id().value();
  }

  // Queued requests that a demand has joined must survive, though they began as speculative ones.
  void cancel_queued() {
    std::vector<RequestToken> expected;
    for (const auto& [token, request] : requests_) {
      if (!request.dispatched && !request.demanded) expected.push_back(token);
    }
    std::vector<RequestToken> cancelled;
    for (const CancelledRequest& c : scheduler_.cancel_queued_speculative()) {
      cancelled.push_back(c.token);
      forget_cancelled(c);
    }
    EXPECT_EQ(cancelled, expected);
  }

  // A value of 0 takes all ready pieces of one priority and selection, 1 discards them, and 2
  // discards a single page and expects true exactly when the model held it.
  void ready_selection(std::uint64_t how) {
    const FetchPriority priority =
        pick(0, 1) ? FetchPriority::Statement : FetchPriority::Background;
    const std::uint64_t selection = pick(0, 2);
    if (how == 2) {
      const std::uint64_t page = pick(0, kPages - 1);
      EXPECT_EQ(scheduler_.discard_ready(piece(page)), ready_.erase(page) == 1);
      return;
    }
    std::vector<std::uint64_t> expected;
    for (const auto& [page, ready] : ready_) {
      if (ready.priority == priority && ready.selection == selection) expected.push_back(page);
    }
    for (std::uint64_t page : expected) ready_.erase(page);
    if (how == 0) {
      std::vector<std::uint64_t> taken;
      for (const auto& [taken_piece, bytes] : scheduler_.take_ready_selection(priority, selection)) {
        taken.push_back(taken_piece.index);
        EXPECT_EQ(bytes.size(), kPageBytes);
      }
      // Comparing whole lists also checks the order: pieces must come back by ascending page, as
      // the model's map holds them.
      EXPECT_EQ(taken, expected);
    } else {
      EXPECT_EQ(scheduler_.discard_ready_selection(priority, selection), expected.size());
    }
  }

  // Compares the scheduler's snapshot with the model after a step. Active and queued counts cover
  // all requests held, while pending pages cover the bound generation alone and must read 0 when
  // none is bound.
  void check() {
    const SchedulerSnapshot snapshot = scheduler_.snapshot();
    EXPECT_EQ(snapshot.active, in_flight().size());
    EXPECT_EQ(snapshot.queued, requests_.size() - in_flight().size());
    EXPECT_EQ(snapshot.ready_pieces, ready_.size());
    EXPECT_EQ(snapshot.closed, closed_);
    const std::set<std::uint64_t> pending = pending_pages();
    EXPECT_LE(pending.size(), kPendingLimit);
    if (auto view = scheduler_.cache_view()) {
      EXPECT_EQ(view->pending(), pending);
    } else {
      EXPECT_TRUE(pending.empty() || generation_ == 0);
      EXPECT_TRUE(ready_.empty());
    }
    EXPECT_EQ(snapshot.pending_pages, generation_ == 0 ? 0u : pending.size());
  }

  std::mt19937 random_;
  std::shared_ptr<const std::vector<Digest>> pieces_;
  PrefetchScheduler scheduler_;
  std::uint64_t revision_number_ = 0;
  std::uint64_t generation_ = 0;  // 0: none bound
  bool closed_ = false;
  // Ordered by token, which gives dispatch and the expected cancellation lists their oldest-first
  // order.
  std::map<RequestToken, ModelRequest> requests_;
  std::map<std::uint64_t, ModelReady> ready_;
  // Demands still owed an answer. A token leaves on completion or cancellation, and the set must
  // be empty after the drain.
  std::set<RequestToken> waiting_demands_;
};

TEST(PrefetchSchedulerRandom, ModelHoldsAfterEveryStep) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    RandomRun run(seed);
    for (int step = 0; step < 1500; ++step) {
      run.step();
      // An ASSERT inside a helper leaves just that helper, so the run has to be stopped here;
      // otherwise the model and scheduler would drift apart and bury the first failure under later
      // ones.
      if (testing::Test::HasFailure()) {
        ADD_FAILURE() << "first failure at step " << step;
        return;
      }
    }
    run.drain_to_the_end();
    if (testing::Test::HasFailure()) return;
  }
}

}  // namespace prefetch_scheduler_random_test
}  // namespace tessoradb::runtime
