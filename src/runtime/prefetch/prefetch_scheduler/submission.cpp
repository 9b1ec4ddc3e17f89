// Creating requests, submitting demands and speculative work, dispatching.
#include <algorithm>
#include <cassert>
#include <limits>
#include <utility>

#include "runtime/prefetch/prefetch_errors.hpp"
#include "runtime/prefetch/prefetch_scheduler.hpp"
#include "runtime/prefetch/saturating.hpp"

namespace tessoradb::runtime {

// The order of the tests matters: the generation is dereferenced only once known to be bound, and
// the index is bounded before it is used. With 3 pieces, index 3 is refused without reading
// pieces[3].
Result<void> PrefetchScheduler::validate_piece(const PrefetchPiece& piece) const {
  if (!generation_) return fail(prefetch::generation_not_bound());
  if (piece.revision != generation_->revision) return fail(prefetch::piece_of_another_revision());
  const std::vector<Digest>& pieces = *generation_->pieces;
  if (piece.index >= pieces.size() || pieces[piece.index] != piece.digest) {
    return fail(prefetch::piece_disagrees_with_manifest());
  }
  return {};
}

// Registers one request in requests_, queue_, pending_map_ and the generation's pending set, which
// must agree afterwards. The caller must have validated the piece and made room, because neither
// the bound generation nor the page limit is tested here.
Result<RequestToken> PrefetchScheduler::create_request(const PrefetchPiece& piece,
                                                       FetchPriority priority,
                                                       std::uint64_t selection, bool demanded) {
  // The largest value is never issued, so the increment cannot wrap and each token stays unique
  // and below next_token_.
  if (next_token_ == std::numeric_limits<std::uint64_t>::max()) {
    return fail(prefetch::request_sequence_overflowed());
  }
  const RequestToken token = next_token_++;
  requests_.emplace(token, Request{
                               .token = token,
                               .generation = generation_->id,
                               .policy_epoch = policy_epoch_,
                               .selection = selection,
                               .piece = piece,
                               .priority = priority,
                               .queued_priority = priority,
                               .demanded = demanded,
                               .dispatched = false,
                           });
  // The token also fixes the place within a class, so a request promoted later keeps its age
  // relative to the others there.
  queue_.insert(QueueEntry{priority, token, token});
  pending_map_.insert_or_assign(piece.index, token);
  generation_->pending.insert(piece.index);
  return token;
}

// Withdraws a request that has not been dispatched yet. A dispatched one is refused with nullopt,
// since it still occupies a slot in active_.
std::optional<CancelledRequest> PrefetchScheduler::cancel_request(RequestToken token) {
  auto found = requests_.find(token);
  if (found == requests_.end() || found->second.dispatched) return std::nullopt;
  Request request = std::move(found->second);
  requests_.erase(found);
  // The entry must be rebuilt from queued_priority, not priority. A Background request promoted to
  // Statement sits in the queue under Statement, and erasing it as Background would leave a stray
  // entry.
  queue_.erase(QueueEntry{request.queued_priority, request.token, request.token});
  // The mapping goes only if it still names this token; another request for the same page keeps
  // its own.
  if (auto mapped = pending_map_.find(request.piece.index);
      mapped != pending_map_.end() && mapped->second == token) {
    pending_map_.erase(mapped);
  }
  release_page(request.piece.index);
  return CancelledRequest{std::move(request.piece), token, request.demanded};
}

// Callers must first remove their own entry from pending_map_ or ready_; while either still holds
// the index, the page stays pending and keeps counting against the limit.
void PrefetchScheduler::release_page(std::uint64_t index) {
  if (!generation_ || pending_map_.contains(index) || ready_.contains(index)) return;
  generation_->pending.erase(index);
}

// Tries the cheapest answer first: bytes already ready, then a request already pending for the
// page, then a new request. Only the last needs room, and it may give up speculative work to get
// it.
Result<DemandSubmission> PrefetchScheduler::submit_demand(const PrefetchPiece& piece) {
  if (closed_) return fail(prefetch::scheduler_closed());
  if (auto valid = validate_piece(piece); !valid) return std::unexpected(std::move(valid.error()));

  // A validated piece is the bound manifest's: its index names it.
  if (auto ready = ready_.find(piece.index); ready != ready_.end()) {
    // The bytes are taken before erase_ready() destroys their entry. Ready bytes serve one demand,
    // after which the page is no longer held.
    Bytes bytes = std::move(ready->second.bytes);
    erase_ready(ready);
    release_page(piece.index);
    add_saturating(counters_.demand_ready_hits, 1);
    assert_invariants();
    return DemandSubmission{DemandSubmission::Ready{std::move(bytes)}};
  }

  if (auto mapped = pending_map_.find(piece.index); mapped != pending_map_.end()) {
    auto found = requests_.find(mapped->second);
    if (found == requests_.end()) return fail(prefetch::current_request_absent());
    Request& request = found->second;
    DemandJoin join = DemandJoin::Joined;
    // A queued request is re-keyed by erase and insert because the set is ordered by the priority.
    // A dispatched one can no longer be moved forward, so the demand simply joins it.
    if (!request.dispatched && request.queued_priority != FetchPriority::Demand) {
      queue_.erase(QueueEntry{request.queued_priority, request.token, request.token});
      queue_.insert(QueueEntry{FetchPriority::Demand, request.token, request.token});
      request.queued_priority = FetchPriority::Demand;
      join = DemandJoin::Promoted;
    }
    // Set for dispatched requests too; for queued ones it also shields them from the victim search
    // below.
    request.demanded = true;
    add_saturating(counters_.demand_joins, 1);
    assert_invariants();
    return DemandSubmission{DemandSubmission::Queued{{}, request.token, join}};
  }

  std::vector<CancelledRequest> cancelled;
  // Each pass gives up one holder of a page and tests the limit again. Undemanded queued requests
  // go before ready pages, whose transfer has already been paid for; when neither is left, the
  // demand is answered with Saturated.
  while (pending_pages() >= pending_limit()) {
    // The newest request of the least urgent class goes first: it has had
    // the least time to become useful. Queued requests all belong to the
    // bound generation, and demanded ones sort among class 0.
    std::optional<RequestToken> victim;
    for (auto entry = queue_.rbegin(); entry != queue_.rend(); ++entry) {
      auto request = requests_.find(entry->token);
      if (request != requests_.end() && !request->second.demanded) {
        victim = entry->token;
        break;
      }
    }
    if (victim) {
      // The victim came from queue_, so it is undispatched and cancel_request() returns a value to
      // dereference.
      cancelled.push_back(*cancel_request(*victim));
      add_saturating(counters_.speculative_cancellations, 1);
      continue;
    }
    if (!ready_.empty()) {
      // Background before statement, the highest page first.
      auto drop = ready_.begin();
      // For ready pages 3 (Statement), 7 (Background) and 9 (Background), drop moves from 3 to 7
      // on priority and from 7 to 9 on index, so page 9 is dropped.
      for (auto candidate = ready_.begin(); candidate != ready_.end(); ++candidate) {
        if (candidate->second.priority > drop->second.priority ||
            (candidate->second.priority == drop->second.priority &&
             candidate->first > drop->first)) {
          drop = candidate;
        }
      }
      // The index is copied because erasing the entry invalidates drop, and release_page() can run
      // only after that erase.
      const std::uint64_t dropped = drop->first;
      erase_ready(drop);
      release_page(dropped);
      add_saturating(counters_.ready_discards, 1);
      continue;
    }
    assert_invariants();
    return DemandSubmission{DemandSubmission::Saturated{}};
  }

  auto token = create_request(piece, FetchPriority::Demand, 0, true);
  if (!token) return std::unexpected(std::move(token.error()));
  add_saturating(counters_.demand_requests, 1);
  assert_invariants();
  return DemandSubmission{DemandSubmission::Queued{std::move(cancelled), *token, DemandJoin::New}};
}

// Unlike a demand, speculative work displaces nothing: at the limit it is turned away with
// AtCapacity. Demand priority is refused, since only submit_demand() marks a request as demanded.
Result<SpeculativeSubmission> PrefetchScheduler::submit_speculative(const PrefetchPiece& piece,
                                                                    FetchPriority priority,
                                                                    std::uint64_t selection) {
  if (closed_) return fail(prefetch::scheduler_closed());
  if (priority != FetchPriority::Statement && priority != FetchPriority::Background) {
    return fail(prefetch::speculative_demand_priority());
  }
  if (auto valid = validate_piece(piece); !valid) return std::unexpected(std::move(valid.error()));

  if (ready_.contains(piece.index)) return SpeculativeSubmission{SpeculativeSubmission::AlreadyReady{}};

  if (auto mapped = pending_map_.find(piece.index); mapped != pending_map_.end()) {
    auto found = requests_.find(mapped->second);
    if (found == requests_.end()) return fail(prefetch::current_request_absent());
    Request& request = found->second;
    // A request is never demoted. A queued Statement request asked for again as Background stays
    // as it is, while a queued Background one asked for as Statement is moved up.
    if (request.dispatched || request.queued_priority <= priority) {
      return SpeculativeSubmission{SpeculativeSubmission::Pending{request.token}};
    }
    queue_.erase(QueueEntry{request.queued_priority, request.token, request.token});
    queue_.insert(QueueEntry{priority, request.token, request.token});
    // Only the queue position changes; priority and selection keep the values given at creation,
    // and next_dispatch() reports those.
    request.queued_priority = priority;
    assert_invariants();
    return SpeculativeSubmission{SpeculativeSubmission::Promoted{request.token}};
  }

  if (pending_pages() >= pending_limit()) {
    return SpeculativeSubmission{SpeculativeSubmission::AtCapacity{}};
  }
  auto token = create_request(piece, priority, selection, false);
  if (!token) return std::unexpected(std::move(token.error()));
  add_saturating(priority == FetchPriority::Statement ? counters_.statement_requests
                                                      : counters_.background_requests,
                 1);
  assert_invariants();
  return SpeculativeSubmission{SpeculativeSubmission::Queued{*token}};
}

// Hands out at most one transfer per call and counts it in active_. The request stays in requests_
// and pending_map_, so a demand arriving meanwhile joins it instead of starting a second transfer.
std::optional<ScheduledTransfer> PrefetchScheduler::next_dispatch() {
  while (!closed_ && active_ < limit_ && !queue_.empty()) {
    const QueueEntry entry = *queue_.begin();
    // With one slot left only demand may take it, so a statement never
    // waits behind speculative work; a limit of 1 serves any class.
    const std::uint64_t speculative_slots = std::max<std::uint64_t>(limit_, 2) - 1;
    // A limit of 4 leaves 3 speculative slots, so with 3 active only a demand passes; a limit of 1
    // still leaves 1. Returning is enough because the queue's first entry is the most urgent: if
    // it is not a demand, none is waiting.
    if (active_ >= speculative_slots && entry.queued_priority != FetchPriority::Demand) {
      return std::nullopt;
    }
    queue_.erase(queue_.begin());
    auto found = requests_.find(entry.token);
    if (found == requests_.end() || found->second.dispatched ||
        found->second.queued_priority != entry.queued_priority) {
      // Unreachable while the invariants hold. Dropping the entry and
      // looking at the next keeps one stray entry from stopping dispatch
      // for good: the owner drains until nothing comes back.
      assert(false && "queue entry without a matching queued request");
      continue;
    }
    Request& request = found->second;
    request.dispatched = true;
    ++active_;
    assert_invariants();
    return ScheduledTransfer{request.piece, request.token, request.selection, request.priority};
  }
  return std::nullopt;
}

}  // namespace tessoradb::runtime
