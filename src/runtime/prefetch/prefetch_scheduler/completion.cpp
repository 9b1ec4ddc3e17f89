// Taking back transfers, and the ready pieces they leave behind.
#include <algorithm>
#include <utility>

#include "runtime/domain/page_size.hpp"
#include "runtime/prefetch/prefetch_errors.hpp"
#include "runtime/prefetch/prefetch_scheduler.hpp"
#include "runtime/prefetch/saturating.hpp"

namespace tessoradb::runtime {
namespace scheduler_completion {

// Settles the transfers that dispatch handed out and manages the ready pieces they leave. complete
// takes the request out, frees its slot, feeds the timing to the concurrency policy and then
// routes the result: dropped if its generation is gone, handed to a waiting demand, stored as a
// ready piece, or reported as failed. A page stays pending as it passes from request to ready
// piece, and is released once neither holds it. Ready pieces later leave by selection or singly,
// and queued speculative requests can be cancelled before they run.
TransferOutcome outcome_of(const Result<Bytes>& result) {
  if (result) return TransferOutcome::Completed;
  return result.error().kind() == ErrorKind::Unavailable ? TransferOutcome::Unavailable
                                                         : TransferOutcome::Failed;
}

}  // namespace scheduler_completion

Result<CompletedTransfer> PrefetchScheduler::complete(RequestToken token, Result<Bytes> result,
                                                      std::uint64_t duration_ns) {
  auto found = requests_.find(token);
  if (found == requests_.end()) return fail(prefetch::completion_token_unknown());
  if (!found->second.dispatched) return fail(prefetch::completed_before_dispatch());
  Request request = std::move(found->second);
  requests_.erase(found);
  if (active_ == 0) return fail(prefetch::active_count_underflowed());
  --active_;
  // The token is compared because a newer request may own this index. If token 5 is in flight for
  // page 3, a rebinding empties the map and token 9 asks for page 3 again, completing 5 must leave
  // the entry of 9 in place.
  if (auto mapped = pending_map_.find(request.piece.index);
      mapped != pending_map_.end() && mapped->second == token) {
    pending_map_.erase(mapped);
  }

  // Replaced before the observation is built, so the policy and the routing below both see a
  // failed read.
  if (result && result->size() != kPageBytes) result = fail(prefetch::completion_wrong_page_size());

  // Transfers started before the last reset ran under another configuration
  // and must not steer the new one.
  if (request.policy_epoch == policy_epoch_) {
    // A duration of 0 is raised to 1 ns. The second argument tells the policy whether requests
    // were still waiting when this one finished.
    auto observation = TransferObservation::create(std::max<std::uint64_t>(duration_ns, 1),
                                                   !queue_.empty(),
                                                   scheduler_completion::outcome_of(result));
    if (observation) observe_policy(*observation);
  }

  CompletedTransfer completed{CompletionDisposition{CompletionDisposition::Stale{}},
                              request.piece, request.selection, request.priority};
  // No page is released here: the pending set went with the old generation, and the same index may
  // be pending in the new one.
  if (!generation_ || request.generation != generation_->id) {
    if (request.priority != FetchPriority::Demand) {
      add_saturating(result ? counters_.ready_discards : counters_.speculative_failures, 1);
    }
  } else if (request.demanded) {
    release_page(request.piece.index);
    // A failure goes to the waiting demand too, and is not counted as speculative even if the
    // request began that way.
    completed.disposition.value = CompletionDisposition::Demand{std::move(result)};
  } else if (result) {
    // The page is not released, because the ready piece now keeps it pending.
    store_ready(request.piece.index, ReadyPiece{request.piece, std::move(*result),
                                                request.selection, request.priority});
    add_saturating(counters_.speculative_ready, 1);
    completed.disposition.value = CompletionDisposition::Ready{};
  } else {
    release_page(request.piece.index);
    add_saturating(counters_.speculative_failures, 1);
    completed.disposition.value = CompletionDisposition::Failed{std::move(result.error())};
  }
  assert_invariants();
  return completed;
}

std::uint64_t PrefetchScheduler::remove_ready_selection(
    FetchPriority priority, std::uint64_t selection,
    std::vector<std::pair<PrefetchPiece, Bytes>>* taken) {
  std::uint64_t removed = 0;
  for (auto ready = ready_.begin(); ready != ready_.end();) {
    if (ready->second.priority != priority || ready->second.selection != selection) {
      ++ready;
      continue;
    }
    // Copied first: erase_ready destroys the entry, and release_page still needs the index.
    const std::uint64_t index = ready->first;
    if (taken) taken->emplace_back(std::move(ready->second.piece), std::move(ready->second.bytes));
    ready = erase_ready(ready);
    release_page(index);
    ++removed;
  }
  assert_invariants();
  return removed;
}

std::vector<std::pair<PrefetchPiece, Bytes>> PrefetchScheduler::take_ready_selection(
    FetchPriority priority, std::uint64_t selection) {
  std::vector<std::pair<PrefetchPiece, Bytes>> taken;
  // Pages taken here are handed to the caller and do not count as discards.
  remove_ready_selection(priority, selection, &taken);
  return taken;
}

std::uint64_t PrefetchScheduler::discard_ready_selection(FetchPriority priority,
                                                         std::uint64_t selection) {
  const std::uint64_t removed = remove_ready_selection(priority, selection, nullptr);
  add_saturating(counters_.ready_discards, removed);
  return removed;
}

bool PrefetchScheduler::discard_ready(const PrefetchPiece& piece) {
  auto ready = ready_.find(piece.index);
  // The index alone finds the entry, so the whole piece is compared; a piece with the same index
  // but another digest drops nothing.
  if (ready == ready_.end() || ready->second.piece != piece) return false;
  erase_ready(ready);
  release_page(piece.index);
  add_saturating(counters_.ready_discards, 1);
  assert_invariants();
  return true;
}

std::vector<CancelledRequest> PrefetchScheduler::cancel_queued_speculative() {
  // Tokens are gathered first, so the walk over requests_ is over before cancel_request changes
  // it.
  std::vector<RequestToken> tokens;
  for (const auto& [token, request] : requests_) {
    if (!request.dispatched && !request.demanded) tokens.push_back(token);
  }
  std::vector<CancelledRequest> cancelled;
  cancelled.reserve(tokens.size());
  for (RequestToken token : tokens) {
    if (auto removed = cancel_request(token)) cancelled.push_back(std::move(*removed));
  }
  add_saturating(counters_.speculative_cancellations, cancelled.size());
  assert_invariants();
  return cancelled;
}

}  // namespace tessoradb::runtime
