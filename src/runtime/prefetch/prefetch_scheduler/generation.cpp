// Binding, clearing and closing the cache generation, and what it covers.
#include <algorithm>
#include <limits>
#include <utility>

#include "runtime/prefetch/prefetch_errors.hpp"
#include "runtime/prefetch/prefetch_scheduler.hpp"
#include "runtime/prefetch/saturating.hpp"

namespace tessoradb::runtime {
namespace scheduler_generation {

// Binds the scheduler to one revision's page list, clears it again, and keeps a running count of
// the distinct digests covered. Binding validates first, then clears the old generation, takes a
// fresh id and counts the resident digests. Coverage is the sum of two disjoint parts: manifest
// digests in the resident set, and ready digests that set lacks. store_ready and erase_ready
// adjust the second part piece by piece, while a changed resident set calls for a recount of both.
// Clearing leaves in-flight requests in place, to be recognised as stale by their generation id.
std::vector<Digest> distinct_sorted(const std::vector<Digest>& pieces) {
  std::vector<Digest> distinct(pieces.begin(), pieces.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  return distinct;
}

// Both sides are sorted: one merge walk counts the common digests.
std::uint64_t count_common(const std::vector<Digest>& distinct, const std::set<Digest>& resident) {
  std::uint64_t common = 0;
  auto held = resident.begin();
  for (const Digest& digest : distinct) {
    while (held != resident.end() && *held < digest) ++held;
    // The digests left are greater than everything held, so none can match.
    if (held == resident.end()) break;
    // For distinct A, C, D and resident B, C, D, E the walk skips B, matches C and D, and returns
    // 2.
    if (*held == digest) ++common;
  }
  return common;
}

// With 5 pages, 0, 3, 4 passes; 0, 3, 3 fails for the repeat and 0, 5 for the range. An empty list
// passes.
bool hints_valid(const std::vector<std::uint64_t>& hints, std::uint64_t page_count) {
  for (std::size_t i = 0; i < hints.size(); ++i) {
    if (hints[i] >= page_count || (i > 0 && hints[i - 1] >= hints[i])) return false;
  }
  return true;
}

}  // namespace scheduler_generation

Result<SchedulerInvalidation> PrefetchScheduler::bind_generation(
    Digest revision, std::shared_ptr<const std::vector<Digest>> pieces,
    std::set<Digest> resident, std::shared_ptr<const std::vector<std::uint64_t>> hints) {
  if (closed_) return fail(prefetch::scheduler_closed());
  if (!pieces) pieces = std::make_shared<const std::vector<Digest>>();
  if (!hints) hints = std::make_shared<const std::vector<std::uint64_t>>();
  // Checked before anything is cleared, so bad hints leave the old binding intact.
  if (!scheduler_generation::hints_valid(*hints, pieces->size())) {
    return fail(prefetch::hints_unsorted_or_out_of_range());
  }
  // The first binding keeps the limit the policy started with.
  SchedulerInvalidation invalidation = clear_generation(generation_.has_value());
  if (generation_counter_ == std::numeric_limits<std::uint64_t>::max()) {
    return fail(prefetch::generation_overflowed());
  }
  // Ids are not reused, since complete tells a stale transfer by comparing them.
  ++generation_counter_;
  // Built before pieces is moved into the generation below.
  std::vector<Digest> distinct = scheduler_generation::distinct_sorted(*pieces);
  generation_.emplace(Generation{
      .revision = std::move(revision),
      .pieces = std::move(pieces),
      .hints = std::move(hints),
      .id = generation_counter_,
      .resident = std::move(resident),
      .pending = {},
      .distinct = std::move(distinct),
      .resident_distinct = 0,
  });
  count_resident_coverage();
  assert_invariants();
  return invalidation;
}

Result<bool> PrefetchScheduler::update_resident(const Digest& revision,
                                                std::set<Digest> resident) {
  if (!generation_) return fail(prefetch::generation_not_bound());
  if (revision != generation_->revision) return false;
  generation_->resident = std::move(resident);
  // Both counts depend on the resident set. Without a recount, erase_ready would test the new set
  // against a count made with the old one.
  count_resident_coverage();
  assert_invariants();
  return true;
}

SchedulerInvalidation PrefetchScheduler::clear_generation(bool reset_policy) {
  SchedulerInvalidation invalidation;
  if (generation_) {
    const std::uint64_t bound = generation_->id;
    std::vector<RequestToken> tokens;
    for (const auto& [token, request] : requests_) {
      // Dispatched requests stay in requests_ and keep their slot in active_ until complete takes
      // them back.
      if (request.generation == bound && !request.dispatched) tokens.push_back(token);
    }
    std::uint64_t speculative = 0;
    for (RequestToken token : tokens) {
      auto removed = cancel_request(token);
      if (!removed) continue;
      // Demanded requests are returned as cancelled too, but only the others count as speculative
      // cancellations.
      if (!removed->demanded) ++speculative;
      invalidation.cancelled.push_back(std::move(*removed));
    }
    add_saturating(counters_.speculative_cancellations, speculative);
  }
  // This also drops the entries of in-flight requests, so the next generation can ask for the same
  // page indexes.
  pending_map_.clear();
  invalidation.discarded_ready = ready_.size();
  add_saturating(counters_.ready_discards, ready_.size());
  // Emptied in one go rather than through erase_ready, so the digest counts are reset alongside.
  ready_.clear();
  ready_digests_.clear();
  ready_not_resident_ = 0;
  generation_.reset();
  if (reset_policy) {
    // Requests carry the epoch they were made in; moving it on makes complete withhold their
    // timings from the reset policy.
    add_saturating(policy_epoch_, 1);
    this->reset_policy();
  }
  assert_invariants();
  return invalidation;
}

SchedulerInvalidation PrefetchScheduler::close() {
  if (closed_) return {};
  closed_ = true;
  return clear_generation(true);
}

std::uint64_t PrefetchScheduler::distinct_digest_count() const {
  return generation_ ? generation_->distinct.size() : 0;
}

std::uint64_t PrefetchScheduler::covered_unique_pages() const {
  if (!generation_) return 0;
  // With A and B resident and B and C ready, this is 2 + 1 = 3: B counts once, on the resident
  // side.
  return generation_->resident_distinct + ready_not_resident_;
}

void PrefetchScheduler::store_ready(std::uint64_t index, ReadyPiece piece) {
  // Copied before the piece is moved into the map.
  const Digest digest = piece.piece.digest;
  auto [slot, inserted] = ready_.try_emplace(index, std::move(piece));
  // try_emplace leaves its argument untouched when the key exists, so piece is still whole for the
  // second attempt. The old entry goes through erase_ready to keep the digest counts right.
  if (!inserted) {
    erase_ready(slot);
    slot = ready_.try_emplace(index, std::move(piece)).first;
  }
  // Several pages may share a digest; only its first holder can add to the coverage.
  if (++ready_digests_[digest] == 1 && !generation_->resident.contains(digest)) {
    ++ready_not_resident_;
  }
}

std::map<std::uint64_t, PrefetchScheduler::ReadyPiece>::iterator PrefetchScheduler::erase_ready(
    std::map<std::uint64_t, ReadyPiece>::iterator ready) {
  auto counted = ready_digests_.find(ready->second.piece.digest);
  if (--counted->second == 0) {
    // Runs before the digest entry is erased, as it still reads the key. Only the last holder
    // leaving can lower the coverage.
    if (!generation_->resident.contains(counted->first)) --ready_not_resident_;
    ready_digests_.erase(counted);
  }
  // The iterator to the next piece lets remove_ready_selection go on with its walk.
  return ready_.erase(ready);
}

void PrefetchScheduler::count_resident_coverage() {
  Generation& bound = *generation_;
  bound.resident_distinct = scheduler_generation::count_common(bound.distinct, bound.resident);
  // Ready pieces are at most L: recounting them is cheap.
  ready_not_resident_ = 0;
  // Walks digests rather than pieces, so one held by three ready pieces counts once.
  for (const auto& [digest, holders] : ready_digests_) {
    if (!bound.resident.contains(digest)) ++ready_not_resident_;
  }
}

std::uint64_t PrefetchScheduler::recount_covered_unique_pages() const {
  if (!generation_) return 0;
  const Generation& bound = *generation_;
  // The set folds duplicates and overlaps, giving a result independent of the running counts.
  std::set<Digest> covered;
  for (const Digest& digest : *bound.pieces) {
    if (bound.resident.contains(digest)) covered.insert(digest);
  }
  for (const auto& [index, ready] : ready_) covered.insert(ready.piece.digest);
  return covered.size();
}

std::optional<CacheView> PrefetchScheduler::cache_view() const {
  if (!generation_) return std::nullopt;
  return CacheView(generation_->revision, *generation_->pieces, generation_->resident,
                   generation_->pending, *generation_->hints);
}

std::optional<std::uint64_t> PrefetchScheduler::generation_id() const {
  if (!generation_) return std::nullopt;
  return generation_->id;
}

}  // namespace tessoradb::runtime
