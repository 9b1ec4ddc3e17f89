// Where a transaction's list of recorded statements holds a change summary.
// Each mutation inside a transaction records two queries of SQLite's change
// counts around it (`ChangeSummary`); their texts, bindings and outcomes are
// always the same, so the list marks their places instead of holding an
// entry for each. `SummaryMarks` holds those places, a few bits a statement:
// a long transaction records three statements for every mutation, and every
// entry it holds is written into fresh memory (public_call_cost_bench
// BM_TransactionOfInserts).
//
// Pure values: no I/O; used by one thread at a time, as any value.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tessoradb::runtime {

// The two summaries of what a mutation changed: SQLite's total change count
// before it, and its changes with the total after it.
enum class ChangeSummary : std::uint8_t {
  Total = 0,
  ChangesAndTotal = 1,
};

// The query a recipe records for `summary`, as a host's query of the counts
// would be recorded; it never changes.
constexpr std::string_view change_summary_sql(ChangeSummary summary) noexcept {
  return summary == ChangeSummary::Total ? "SELECT total_changes()"
                                         : "SELECT changes(), total_changes()";
}

// The places of the summaries in a list of recorded statements; every other
// place holds a stored entry, in order. Places are marked in increasing order
// and only the last one is taken back.
class SummaryMarks {
 public:
  // How many places are marked.
  std::size_t count() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }

  // The summary at `place`; none for a stored entry.
  std::optional<ChangeSummary> at(std::size_t place) const noexcept {
    const std::size_t word = place / kBits;
    if (word >= words_.size()) return std::nullopt;
    const std::uint64_t bit = std::uint64_t{1} << (place % kBits);
    if ((words_[word].marked & bit) == 0) return std::nullopt;
    return (words_[word].changes & bit) != 0 ? ChangeSummary::ChangesAndTotal
                                             : ChangeSummary::Total;
  }
  // How many stored entries come before `place`: the index of its entry
  // when `place` is not marked.
  std::size_t stored_before(std::size_t place) const noexcept {
    const std::size_t word = place / kBits;
    if (word >= words_.size()) return place - count_;
    const std::uint64_t below = (std::uint64_t{1} << (place % kBits)) - 1;
    return place - words_[word].marked_before -
           static_cast<std::size_t>(std::popcount(words_[word].marked & below));
  }

  // Marks `place`, which lies beyond every place recorded so far. May throw
  // std::bad_alloc, changing nothing.
  void mark(std::size_t place, ChangeSummary summary) {
    const std::size_t word = place / kBits;
    if (word >= words_.size()) words_.resize(word + 1, Word{0, 0, count_});
    const std::uint64_t bit = std::uint64_t{1} << (place % kBits);
    words_[word].marked |= bit;
    if (summary == ChangeSummary::ChangesAndTotal) words_[word].changes |= bit;
    ++count_;
  }
  // Takes back the mark of `place`, the last place recorded.
  void unmark(std::size_t place) noexcept {
    const std::size_t word = place / kBits;
    const std::uint64_t bit = std::uint64_t{1} << (place % kBits);
    words_[word].marked &= ~bit;
    words_[word].changes &= ~bit;
    --count_;
  }
  void clear() noexcept {
    words_.clear();
    count_ = 0;
  }

 private:
  static constexpr std::size_t kBits = 64;
  // Sixty-four places: which are marked, which of those are
  // `ChangesAndTotal`, and how many places before them are marked.
  struct Word {
    std::uint64_t marked;
    std::uint64_t changes;
    std::size_t marked_before;
  };

  std::vector<Word> words_;
  std::size_t count_ = 0;
};

}  // namespace tessoradb::runtime
