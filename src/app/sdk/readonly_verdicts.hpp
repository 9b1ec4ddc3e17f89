// SQLite's read-only verdicts the SDK already heard for a few SQL texts, so
// that a statement run again (the common case: one INSERT with new bindings
// many times over) does not cross to the runtime to be judged again.
//
// Only texts whose verdict follows from the kind of statement their first
// keyword names are kept (SELECT, INSERT, UPDATE, DELETE, REPLACE, WITH,
// VALUES): no schema change can turn an INSERT read-only or a SELECT into a
// write. The runtime keeps verdicts by the same rule; a text it would judge
// from its own memory is the only kind answered here. Not thread-safe: its
// owner uses it under the owner's operation lock.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessoradb::app {

class ReadonlyVerdicts {
 public:
  // The verdict heard for exactly this text, while it is kept.
  std::optional<bool> find(std::string_view sql) noexcept;
  // Keeps a verdict SQLite gave, when the text's kind decides it.
  void remember(std::string_view sql, bool readonly);

 private:
  static constexpr std::size_t kKept = 8;
  static constexpr std::size_t kLongestKept = 4096;

  struct Verdict {
    std::string sql;
    bool readonly = false;
  };

  // Empty texts are free slots.
  std::array<Verdict, kKept> kept_;
  // Where the last verdict was found or written: a statement repeated back
  // to back is found on the first comparison.
  std::size_t last_ = 0;
  std::size_t next_ = 0;
};

// Whether SQLite's read-only verdict on a statement follows from its first
// keyword alone.
bool readonly_verdict_follows_from_text(std::string_view sql) noexcept;

}  // namespace tessoradb::app
