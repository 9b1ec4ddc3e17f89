// `PrefetchScheduler`: the bookkeeping core of one sparse session's
// prefetch. It holds every request to fetch a page of the bound revision,
// chooses the next one to dispatch under a concurrency limit that a
// `ConcurrencyPolicy` adapts from completion timings, bounds the pages
// pending, keeps speculatively fetched pages as ready pieces, and counts.
// No I/O, threads or locks: its one owner (the coordinator) calls it under
// its own lock and performs the transfers it dispatches.
//
// Lifecycle: unbound after `create`; bound by `bind_generation`; unbound
// again by `invalidate_generation`, `clear_generation` or a rebinding that
// failed after clearing; closed for good by `close`. Once closed,
// submissions and binding fail, `next_dispatch` returns nothing and
// `complete` still takes back the transfers that were in flight (Stale).
//
// A request is queued from creation, in flight from dispatch until its
// completion removes it; only a queued request can be cancelled. Its queue
// class only grows more urgent, `demanded` only becomes true. A page is
// pending while a request or a ready piece of the bound generation refers to
// it; never more than L = min(pending-page maximum, memory pages) are, so
// ready pieces hold at most L pages of memory. The last free transfer slot
// is kept for demand. Fetched bytes are moved, never copied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/domain/bytes.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/prefetch/cache_view.hpp"
#include "runtime/prefetch/prefetch_piece.hpp"
#include "runtime/remote/concurrency_policy.hpp"

namespace tessoradb::runtime {

// One remote read to perform. `priority` is the class the request was made
// with, not the class it was dispatched at.
struct ScheduledTransfer {
  PrefetchPiece piece;
  RequestToken token = 0;
  std::uint64_t selection = 0;
  FetchPriority priority = FetchPriority::Demand;
};

// A queued request removed before dispatch; `demanded` tells the caller a
// demand waits for it and must be settled.
struct CancelledRequest {
  PrefetchPiece piece;
  RequestToken token = 0;
  bool demanded = false;
};

struct SchedulerInvalidation {
  std::vector<CancelledRequest> cancelled;  // token order
  std::uint64_t discarded_ready = 0;
};

// What became of a completed transfer.
struct CompletionDisposition {
  // A demand waits for the page: the bytes or the read's failure.
  struct Demand {
    Result<Bytes> result;
  };
  // The bytes became a ready piece.
  struct Ready {};
  // The request's generation is no longer bound; the result was dropped.
  struct Stale {};
  // A speculative transfer failed.
  struct Failed {
    TessoraDbRuntimeError error;
  };
  std::variant<Demand, Ready, Stale, Failed> value;
};

struct CompletedTransfer {
  CompletionDisposition disposition;
  PrefetchPiece piece;
  std::uint64_t selection = 0;
  FetchPriority priority = FetchPriority::Demand;

  CompletionDisposition into_disposition() && { return std::move(disposition); }
};

// How a queued demand relates to the request it waits on (tags fixed).
enum class DemandJoin : std::uint8_t {
  New = 0,       // a request was created for it
  Joined = 1,    // it joined a request in flight or already of the demand class
  Promoted = 2,  // it raised a queued speculative request to the demand class
};

struct DemandSubmission {
  // A ready piece held the page: its bytes, the page no longer pending.
  struct Ready {
    Bytes bytes;
  };
  struct Queued {
    // Speculative requests cancelled to make room, in cancellation order.
    std::vector<CancelledRequest> cancelled;
    RequestToken token = 0;
    DemandJoin join = DemandJoin::New;
  };
  // L pages are pending and nothing can be evicted: read the page another way.
  struct Saturated {};
  std::variant<Ready, Queued, Saturated> value;
};

struct SpeculativeSubmission {
  struct Queued {
    RequestToken token = 0;
  };
  // A request for the page exists and keeps its class.
  struct Pending {
    RequestToken token = 0;
  };
  // A queued background request was raised to the statement class.
  struct Promoted {
    RequestToken token = 0;
  };
  struct AlreadyReady {};
  // L pages are pending; speculative work never evicts.
  struct AtCapacity {};
  std::variant<Queued, Pending, Promoted, AlreadyReady, AtCapacity> value;
};

// Saturating counters, in the order the status reports them.
struct SchedulerCounters {
  std::uint64_t demand_requests = 0;
  std::uint64_t demand_joins = 0;
  std::uint64_t demand_ready_hits = 0;
  std::uint64_t statement_requests = 0;
  std::uint64_t background_requests = 0;
  std::uint64_t speculative_cancellations = 0;
  std::uint64_t speculative_ready = 0;
  std::uint64_t ready_discards = 0;
  std::uint64_t speculative_failures = 0;
  std::uint64_t background_pages_installed = 0;
  std::uint64_t background_pages_not_kept = 0;
  std::uint64_t background_batches_accepted = 0;
  std::uint64_t background_batches_rejected = 0;
  std::uint64_t policy_failures = 0;
  std::uint64_t limit_increases = 0;
  std::uint64_t limit_decreases = 0;

  bool operator==(const SchedulerCounters&) const = default;
};

// 22 values and a flag; the status and the interface record copy them
// position by position.
struct SchedulerSnapshot {
  std::uint64_t limit = 0;
  std::uint64_t active = 0;
  std::uint64_t queued = 0;
  std::uint64_t ready_pieces = 0;
  std::uint64_t ready_bytes = 0;  // ready pieces x one page, saturating
  std::uint64_t pending_pages = 0;  // 0 while unbound
  SchedulerCounters counters;
  bool closed = false;

  std::array<std::uint64_t, 22> values() const;
};

class PrefetchScheduler {
 public:
  // contract_violation, first failure deciding and the policy dropped:
  // concurrency outside 1..256, pending-page maximum outside 1..65,536,
  // memory budget below one page, a null policy. Takes the policy's
  // starting limit.
  static Result<PrefetchScheduler> create(std::unique_ptr<ConcurrencyPolicy> policy,
                                          std::size_t concurrency,
                                          std::size_t pending_page_maximum,
                                          std::uint64_t memory_budget_bytes);

  PrefetchScheduler(PrefetchScheduler&&) noexcept = default;
  PrefetchScheduler& operator=(PrefetchScheduler&&) noexcept = default;

  // Binds a new generation after clearing the old one (resetting the
  // policy only when one was bound). Fails when closed or when the hints
  // do not strictly ascend below the page count (nothing changed), and
  // when the generation numbers are exhausted (cleared, left unbound).
  // Null lists count as empty.
  Result<SchedulerInvalidation> bind_generation(
      Digest revision, std::shared_ptr<const std::vector<Digest>> pieces,
      std::set<Digest> resident, std::shared_ptr<const std::vector<std::uint64_t>> hints);
  // Replaces the bound resident set when `revision` is the bound one;
  // false (set dropped) for another revision. Fails when unbound. Costs a
  // walk over the distinct manifest digests and the set.
  Result<bool> update_resident(const Digest& revision, std::set<Digest> resident);
  // Cancels every queued request (demanded ones included), drops every
  // ready piece and unbinds; in-flight requests complete later as Stale.
  SchedulerInvalidation clear_generation(bool reset_policy);
  SchedulerInvalidation invalidate_generation() { return clear_generation(true); }
  // A second call returns an empty invalidation and changes nothing.
  SchedulerInvalidation close();

  // Serves the page from a ready piece, joins or promotes its request, or
  // queues a new one, at L pending pages first cancelling the newest least
  // urgent queued speculative request, else dropping the least urgent ready
  // piece, else Saturated.
  Result<DemandSubmission> submit_demand(const PrefetchPiece& piece);
  // `priority` must be Statement or Background. Never evicts.
  Result<SpeculativeSubmission> submit_speculative(const PrefetchPiece& piece,
                                                   FetchPriority priority,
                                                   std::uint64_t selection);
  // The next transfer to run, or nothing; call until nothing comes back.
  std::optional<ScheduledTransfer> next_dispatch();
  // Takes back a dispatched transfer: the fetched page (already verified
  // against its digest) or the read's failure, and how long it took. A page
  // of the wrong length counts as a failed transfer, not an error here.
  Result<CompletedTransfer> complete(RequestToken token, Result<Bytes> result,
                                     std::uint64_t duration_ns);

  // Removes the ready pieces of this class and selection, in piece order.
  std::vector<std::pair<PrefetchPiece, Bytes>> take_ready_selection(FetchPriority priority,
                                                                    std::uint64_t selection);
  // Drops them, counted as discards; returns how many.
  std::uint64_t discard_ready_selection(FetchPriority priority, std::uint64_t selection);
  // Drops one ready piece; false when there was none.
  bool discard_ready(const PrefetchPiece& piece);
  // Cancels every queued request without a waiting demand, in token order.
  std::vector<CancelledRequest> cancel_queued_speculative();

  // L minus the pending pages (L while unbound).
  std::uint64_t available_speculative_pages() const;
  // Distinct digests of the bound manifest held locally or by a ready
  // piece; 0 while unbound. A running count: it is asked after every
  // statement, so it must not cost a walk over the resident set.
  std::uint64_t covered_unique_pages() const;
  // Distinct digests of the bound manifest; 0 while unbound.
  std::uint64_t distinct_digest_count() const;
  SchedulerSnapshot snapshot() const;

  // The bound generation as the selection policies see it.
  std::optional<CacheView> cache_view() const;
  // The id of the bound generation (the first is 1).
  std::optional<std::uint64_t> generation_id() const;
  bool is_closed() const noexcept { return closed_; }
  std::uint64_t limit() const noexcept { return limit_; }
  std::uint64_t active() const noexcept { return active_; }
  std::uint64_t policy_epoch() const noexcept { return policy_epoch_; }
  // L.
  std::uint64_t pending_limit() const noexcept;
  const SchedulerCounters& counters() const noexcept { return counters_; }
  // The owner's own contributions to the counters; saturating.
  void add_to_counter(std::uint64_t SchedulerCounters::*counter, std::uint64_t amount) noexcept;

  // Moves the request sequence and generation counter on, to reach their
  // exhaustion in tests.
  void skip_sequences_for_testing(std::uint64_t next_token, std::uint64_t generation_counter);
  // Checks every invariant below; debug builds only.
  void assert_invariants() const;

 private:
  struct Request {
    RequestToken token = 0;
    std::uint64_t generation = 0;
    std::uint64_t policy_epoch = 0;
    std::uint64_t selection = 0;
    PrefetchPiece piece;
    FetchPriority priority = FetchPriority::Demand;
    FetchPriority queued_priority = FetchPriority::Demand;  // <= priority
    bool demanded = false;
    bool dispatched = false;
  };
  // Ordered by class, then age; the order is the token itself, so a
  // promoted request keeps its age among the more urgent class.
  struct QueueEntry {
    FetchPriority queued_priority = FetchPriority::Demand;
    RequestToken order = 0;
    RequestToken token = 0;
    friend auto operator<=>(const QueueEntry&, const QueueEntry&) = default;
  };
  struct ReadyPiece {
    PrefetchPiece piece;
    Bytes bytes;  // exactly one page
    std::uint64_t selection = 0;
    FetchPriority priority = FetchPriority::Statement;
  };
  struct Generation {
    Digest revision;
    std::shared_ptr<const std::vector<Digest>> pieces;        // never null
    std::shared_ptr<const std::vector<std::uint64_t>> hints;  // never null
    std::uint64_t id = 0;
    std::set<Digest> resident;
    std::set<std::uint64_t> pending;
    // The manifest's distinct digests, sorted.
    std::vector<Digest> distinct;
    // How many of `distinct` are in `resident`.
    std::uint64_t resident_distinct = 0;
  };

  PrefetchScheduler(std::unique_ptr<ConcurrencyPolicy> policy, std::size_t concurrency,
                    std::size_t pending_page_maximum, std::uint64_t memory_pages);

  Result<void> validate_piece(const PrefetchPiece& piece) const;
  Result<RequestToken> create_request(const PrefetchPiece& piece, FetchPriority priority,
                                      std::uint64_t selection, bool demanded);
  std::optional<CancelledRequest> cancel_request(RequestToken token);
  void release_page(std::uint64_t index);
  std::uint64_t pending_pages() const noexcept;
  // Ask the policy for a limit and adopt it; a failure, an exception or 0
  // means limit 1 and one more policy failure. Start counts no change.
  void start_policy();
  void observe_policy(const TransferObservation& observation);
  void reset_policy();
  void adopt_limit(const Result<std::uint64_t>& answer, bool count_change);
  // Ready pieces come and go only through these two, which keep the digest
  // counts behind `covered_unique_pages`.
  void store_ready(std::uint64_t index, ReadyPiece piece);
  std::map<std::uint64_t, ReadyPiece>::iterator erase_ready(
      std::map<std::uint64_t, ReadyPiece>::iterator ready);
  // After the resident set changed: recounts both parts of the coverage.
  void count_resident_coverage();
  // The coverage counted from scratch, for the invariant check.
  std::uint64_t recount_covered_unique_pages() const;
  std::uint64_t remove_ready_selection(FetchPriority priority, std::uint64_t selection,
                                       std::vector<std::pair<PrefetchPiece, Bytes>>* taken);

  std::unique_ptr<ConcurrencyPolicy> policy_;  // never null
  std::size_t concurrency_;                    // 1..256
  std::size_t pending_page_maximum_;           // 1..65,536
  std::uint64_t memory_pages_;                 // >= 1
  std::uint64_t limit_ = 1;                    // 1..concurrency_
  // Invariants: active_ counts the dispatched requests, of any generation.
  // queue_ holds exactly one entry per request not dispatched, of its
  // queued class; every such request belongs to the bound generation.
  // pending_map_ and ready_ name only pieces of the bound generation, whose
  // pending set is exactly their page indexes, at most L of them. Nothing
  // is queued, pending or ready while unbound. Within one generation the
  // page index names the piece, so both are keyed by it: piece order is
  // page order, and no digest is compared on the way.
  std::uint64_t active_ = 0;
  std::uint64_t next_token_ = 0;
  std::uint64_t policy_epoch_ = 0;
  std::uint64_t generation_counter_ = 0;
  std::optional<Generation> generation_;
  std::map<RequestToken, Request> requests_;
  std::map<std::uint64_t, RequestToken> pending_map_;
  std::set<QueueEntry> queue_;
  std::map<std::uint64_t, ReadyPiece> ready_;
  // The digests of the ready pieces, each with the number of ready pieces
  // holding it, and how many of them the resident set lacks. With the
  // generation's `resident_distinct` they make `covered_unique_pages`.
  std::map<Digest, std::uint64_t> ready_digests_;
  std::uint64_t ready_not_resident_ = 0;
  SchedulerCounters counters_;
  bool closed_ = false;
};

}  // namespace tessoradb::runtime
