// Answers about one connection that its owner publishes as its jobs end, so
// that a caller's own thread can give them without handing a job to the owner
// and waiting for it: whether SQLite is inside a transaction, and the
// read-only verdicts of statements the owner has already prepared. A wrong
// answer is never given: whatever the owner cannot vouch for is left
// unknown, and the caller asks the owner as before.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "runtime/domain/readonly_verdicts.hpp"

namespace tessoradb::runtime {

class ConnectionAnswers {
 public:
  ConnectionAnswers() = default;
  ConnectionAnswers(const ConnectionAnswers&) = delete;
  ConnectionAnswers& operator=(const ConnectionAnswers&) = delete;

  // --- Whether SQLite is inside a transaction.

  // As the owner last published it; none when unknown.
  std::optional<bool> in_transaction() const noexcept;
  // On the owner thread, at the end of a job: whether SQLite is inside a
  // transaction (none when the question would have failed), and whether
  // SQLite is attached and sound, so that preparing a statement would reach
  // it rather than fail first.
  void publish(std::optional<bool> inside, bool attached) noexcept;
  // On the owner thread, when the attachment may have changed outside a
  // caller's job: nothing is known until the next publication.
  void forget() noexcept { publish(std::nullopt, false); }

  // --- Read-only verdicts of prepared statements.

  // The verdict the owner gave for exactly this text, while it is remembered
  // and SQLite was last published attached.
  std::optional<bool> readonly_verdict(std::string_view sql) const;
  // Remembers a verdict the owner gave, for statements whose verdict depends
  // on their text alone (SELECT, INSERT, UPDATE, DELETE, REPLACE, WITH,
  // VALUES); others, and texts too long to keep, are not remembered.
  void remember_readonly_verdict(std::string_view sql, bool readonly);

 private:
  // The low bits: 0 unknown, 1 outside a transaction, 2 inside; kAttached
  // set while SQLite is attached and sound. One word, so that both are
  // published together.
  std::atomic<std::uint8_t> published_{0};
  mutable std::mutex verdicts_mutex_;
  // Sixteen texts. Not chosen by a benchmark (sql_exports_bench repeats a
  // few texts, which any count serves): set by reasoning, as a connection's
  // statements repeat a handful of texts, and a miss compares against every
  // kept text, so the count stays small.
  mutable ReadonlyVerdicts<16> verdicts_;
};

}  // namespace tessoradb::runtime
