// SQLite's read-only verdicts on a few statement texts, remembered so that a
// statement run again (the common case: one INSERT with new bindings many
// times over) is not prepared or asked about again just to be judged.
//
// Only texts whose verdict follows from the kind of statement their first
// keyword names are kept (SELECT, INSERT, UPDATE, DELETE, REPLACE, WITH,
// VALUES): no schema change can turn an INSERT read-only or a SELECT into a
// write. The runtime's connections and the application SDK keep verdicts by
// this one rule, so a text the SDK answers from memory is one the runtime
// would also answer from its own. Not thread-safe: the owner guards it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessoradb::runtime {

// Whether SQLite's read-only verdict on `sql` follows from the kind of
// statement its first keyword names, whatever the schema: the kinds a
// verdict may be remembered for.
bool readonly_verdict_follows_from_text(std::string_view sql) noexcept;

template <std::size_t Kept>
class ReadonlyVerdicts {
 public:
  // The verdict remembered for exactly this text.
  std::optional<bool> find(std::string_view sql) noexcept {
    if (sql.empty()) return std::nullopt;
    for (std::size_t step = 0; step < Kept; ++step) {
      const std::size_t index = (last_ + step) % Kept;
      const Verdict& verdict = kept_[index];
      if (verdict.sql.size() == sql.size() && verdict.sql == sql) {
        last_ = index;
        return verdict.readonly;
      }
    }
    return std::nullopt;
  }

  // Keeps a verdict SQLite gave, when the text's kind decides it; the oldest
  // verdict makes room once all places are taken.
  void remember(std::string_view sql, bool readonly) {
    if (sql.empty() || sql.size() > kLongestKept || !readonly_verdict_follows_from_text(sql)) {
      return;
    }
    if (find(sql)) return;
    Verdict& slot = kept_[next_];
    slot.sql.assign(sql);
    slot.readonly = readonly;
    last_ = next_;
    next_ = (next_ + 1) % Kept;
  }

 private:
  // Not chosen by a benchmark: longer than the statements a host repeats,
  // and it bounds the kept texts at 64 KiB for a connection's sixteen.
  static constexpr std::size_t kLongestKept = 4096;

  struct Verdict {
    std::string sql;
    bool readonly = false;
  };

  // Empty texts are free places.
  std::array<Verdict, Kept> kept_;
  // Where the last verdict was found or written: a statement repeated back
  // to back is found on the first comparison.
  std::size_t last_ = 0;
  std::size_t next_ = 0;
};

}  // namespace tessoradb::runtime
