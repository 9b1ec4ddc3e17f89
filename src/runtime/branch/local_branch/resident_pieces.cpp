// The eviction order lives beside the order numbers so that planning walks
// only as far as it must.
#include "runtime/branch/local_branch/resident_pieces.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <functional>
#include <limits>

#include "runtime/branch/branch_errors.hpp"
#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/domain/checked_arithmetic.hpp"

namespace tessoradb::runtime::local_branch {

namespace {

// Shared by every branch of the process, so that a stamp names one set of
// one branch at one time.
std::uint64_t next_watched_stamp() noexcept {
  // Counting starts at 1, so a stamp is never 0, which assert_invariants relies on. Relaxed order
  // is enough because only the uniqueness of each value matters; no other data is published
  // through it.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// The set takes a stamp even before a base is watched, so two fresh sets can already be told
// apart.
ResidentPieces::ResidentPieces(std::uint64_t first_number) noexcept : next_(first_number) {
  watch_.stamp = next_watched_stamp();
}

std::set<Digest> ResidentPieces::digests() const {
  std::set<Digest> resident;
  for (const auto& entry : order_) resident.insert(entry.first);
  return resident;
}

// Bases are compared by pointer, not by content: an equal list in another vector is watched anew
// and gets a new stamp. Holding the shared pointer keeps the old list alive, so its address cannot
// come back as a different base.
void ResidentPieces::watch(const std::shared_ptr<const std::vector<Digest>>& base) const {
  assert(base != nullptr);
  if (watch_.base == base) return;
  std::vector<Digest> distinct(base->begin(), base->end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::set<Digest> resident;
  for (const Digest& digest : distinct) {
    // The digests arrive sorted, so each belongs at the end and the hint spares a search.
    if (order_.contains(digest)) resident.insert(resident.end(), digest);
  }
  watch_ = BaseWatch{base, std::move(distinct), std::move(resident), next_watched_stamp()};
}

// The reference points into the watch itself: add and forget change the set behind it, and asking
// about another base replaces it.
const std::set<Digest>& ResidentPieces::base_resident(
    const std::shared_ptr<const std::vector<Digest>>& base) const {
  watch(base);
  return watch_.resident;
}

// The stamp moves when a piece of the base arrives or leaves, or when another base is watched.
// Touching or verifying a piece leaves it alone.
std::uint64_t ResidentPieces::base_resident_stamp(
    const std::shared_ptr<const std::vector<Digest>>& base) const {
  watch(base);
  return watch_.stamp;
}

std::uint64_t ResidentPieces::take_number() noexcept {
  const std::uint64_t number = next_;
  // At the maximum the number stays put instead of wrapping to 0, which would make the newest
  // pieces look oldest. Repeated numbers are harmless to the age index, since its entries also
  // carry the digest.
  if (next_ != std::numeric_limits<std::uint64_t>::max()) ++next_;
  return number;
}

// A piece added again becomes the newest and counts as verified, whatever it was before.
void ResidentPieces::add(const Digest& digest) {
  const std::uint64_t number = take_number();
  auto [entry, inserted] = order_.try_emplace(digest, Entry{number, true});
  if (!inserted) {
    // The age entry must go while the old number is still known; overwriting first would leave a
    // stale pair behind.
    by_age_.erase({entry->second.number, digest});
    entry->second = Entry{number, true};
  }
  by_age_.emplace(number, digest);
  if (inserted && std::binary_search(watch_.distinct.begin(), watch_.distinct.end(), digest)) {
    watch_.resident.insert(digest);
    watch_.stamp = next_watched_stamp();
  }
}

// Makes a resident piece the newest without changing whether it is verified.
void ResidentPieces::touch(const Digest& digest) {
  auto entry = order_.find(digest);
  assert(entry != order_.end());
  by_age_.erase({entry->second.number, digest});
  entry->second.number = take_number();
  by_age_.emplace(entry->second.number, digest);
}

void ResidentPieces::forget(const Digest& digest) {
  if (auto entry = order_.find(digest); entry != order_.end()) {
    by_age_.erase({entry->second.number, digest});
    order_.erase(entry);
    if (watch_.resident.erase(digest) != 0) watch_.stamp = next_watched_stamp();
  }
}

void ResidentPieces::forget(std::span<const Digest> digests) {
  for (const Digest& digest : digests) forget(digest);
}

void ResidentPieces::mark_verified(const Digest& digest) {
  auto entry = order_.find(digest);
  assert(entry != order_.end());
  if (entry != order_.end()) entry->second.verified = true;
}

void ResidentPieces::unverify(const Digest& digest) {
  if (auto entry = order_.find(digest); entry != order_.end()) entry->second.verified = false;
}

// Counts what would be held if nothing were evicted. With 4 resident pieces and 3 incoming, one of
// them already resident, the count is 6.
Result<std::uint64_t> ResidentPieces::prospective_bytes(const std::set<Digest>& incoming) const {
  std::uint64_t count = order_.size();
  for (const Digest& digest : incoming) {
    if (contains(digest)) continue;
    auto grown = checked_add<std::uint64_t>(count, 1);
    if (!grown) return fail(ErrorKind::InternalFailure, "resident piece count overflowed");
    count = *grown;
  }
  return piece_bytes(count);
}

// An empty list means everything fits already; no list at all means the budget cannot be met.
// Nothing is changed here: the caller forgets the pieces once their removal is written.
Result<std::optional<std::vector<Digest>>> ResidentPieces::plan_evictions(
    const std::set<Digest>& incoming, const DigestSet& protected_set, std::uint64_t budget_bytes,
    std::span<const Digest> leaving) const {
  using Plan = std::optional<std::vector<Digest>>;
  auto bytes = prospective_bytes(incoming);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Pieces already leaving free their room first. With a budget of 4 pages, 4 resident, 2 new and
  // 1 leaving, 5 remain and one eviction is needed.
  std::uint64_t left = 0;
  for (const Digest& digest : leaving) left += contains(digest) ? 1 : 0;
  *bytes -= std::min(*bytes, left * kPageBytes);
  if (*bytes <= budget_bytes) return Plan(std::vector<Digest>());
  DigestSet leaving_set;
  if (!leaving.empty()) leaving_set.insert(leaving.begin(), leaving.end());

  const std::uint64_t excess = *bytes - budget_bytes;
  // Rounds up without an addition that could overflow: an excess of one page needs 1 eviction, one
  // byte more needs 2.
  const std::uint64_t needed = excess / kPageBytes + (excess % kPageBytes != 0 ? 1 : 0);
  // Only resident pieces can be evicted; the bound also keeps the
  // reservation within what exists.
  if (needed > by_age_.size()) return Plan();
  std::vector<Digest> evictions;
  evictions.reserve(static_cast<std::size_t>(needed));
  // Walks from the oldest number up. Leaving pieces are skipped because their room was already
  // counted.
  for (const auto& [number, digest] : by_age_) {
    if (evictions.size() == needed) break;
    if (!protected_set.contains(digest) && !leaving_set.contains(digest)) {
      evictions.push_back(digest);
    }
  }
  if (evictions.size() < needed) return Plan();
  return Plan(std::move(evictions));
}

#ifndef NDEBUG
void ResidentPieces::assert_invariants() const {
  assert(order_.size() == by_age_.size());
  for (const auto& [number, digest] : by_age_) {
    const auto entry = order_.find(digest);
    assert(entry != order_.end() && entry->second.number == number);
    (void)entry;
  }
  assert(watch_.base != nullptr || watch_.distinct.empty());
  // Finds any neighbours that are equal or out of order; the binary search in add needs the list
  // strictly ascending.
  assert(std::adjacent_find(watch_.distinct.begin(), watch_.distinct.end(),
                            std::greater_equal<Digest>()) == watch_.distinct.end());
  std::set<Digest> resident;
  for (const Digest& digest : watch_.distinct) {
    if (order_.contains(digest)) resident.insert(digest);
  }
  assert(resident == watch_.resident);
  assert(watch_.stamp != 0);
}
#endif

Result<PagePlan> ResidentPieces::plan_pages(
    const std::map<Digest, std::span<const std::uint8_t>>& pieces, const DigestSet& protected_after,
    std::uint64_t budget_bytes, std::span<const Digest> leaving) const {
  // Protected pieces cannot be evicted, so if they alone exceed the budget no plan can help, and
  // the error can name the bytes required.
  auto required = piece_bytes(protected_after.size());
  if (!required) return std::unexpected(std::move(required.error()));
  if (*required > budget_bytes) {
    return std::unexpected(
        branch::pieces_above_budget(ErrorKind::WriteCapacityExceeded, *required, budget_bytes));
  }

  PagePlan plan;
  std::set<Digest> incoming;
  for (const auto& entry : pieces) {
    if (contains(entry.first)) continue;
    plan.store.push_back(entry.first);
    // The map iterates in digest order, so the end hint holds here too.
    incoming.insert(incoming.end(), entry.first);
  }
  auto evictions = plan_evictions(incoming, protected_after, budget_bytes, leaving);
  if (!evictions) return std::unexpected(std::move(evictions.error()));
  if (!*evictions) {
    return fail(ErrorKind::WriteCapacityExceeded, "unpublished commit cannot fit in local budget");
  }
  plan.evict = std::move(**evictions);
  return plan;
}

}  // namespace tessoradb::runtime::local_branch
