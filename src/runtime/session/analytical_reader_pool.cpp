/*
 * Keeps idle readers in a list used as a stack: checkouts take from the tail and returns append to
 * it, so the latest returned are reused first. One mutex guards the list and the closed flag.
 * Readers leave by value, so the slow work of closing them, which joins threads, runs outside that
 * mutex.
 */
#include "runtime/session/analytical_reader_pool.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <optional>
#include <utility>

#include "runtime/session/session_errors.hpp"
#include "runtime/session/session_runtime.hpp"

namespace tessoradb::runtime {

Result<std::vector<AnalyticalReader>> AnalyticalReaderPool::checkout(std::uint64_t count) {
  const std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(session::session_closed());
  // The minimum is taken in 64 bits before narrowing. With 5 idle, a count of 3 takes indexes 2 to
  // 4; a count of 8 takes all 5.
  const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(count, idle_.size()));
  const auto first = idle_.end() - static_cast<std::ptrdiff_t>(taken);
  std::vector<AnalyticalReader> out(std::make_move_iterator(first),
                                    std::make_move_iterator(idle_.end()));
  // The moved-from handles are null and must go before the lock does, or a later checkout would
  // hand them out.
  idle_.erase(first, idle_.end());
  assert_invariants();
  return out;
}

std::vector<AnalyticalReader> AnalyticalReaderPool::give_back(std::vector<AnalyticalReader> readers) {
  const std::lock_guard lock(mutex_);
  if (closed_) return readers;
  // The inner minimum keeps the unsigned subtraction from wrapping. With 62 idle and 5 given, room
  // is 2 and 3 go back to the caller.
  const std::size_t room = kIdleLimit - std::min(kIdleLimit, idle_.size());
  const std::size_t kept = std::min(room, readers.size());
  const auto split = readers.begin() + static_cast<std::ptrdiff_t>(kept);
  idle_.insert(idle_.end(), std::make_move_iterator(readers.begin()),
               std::make_move_iterator(split));
  // Drops the nulls left by the move, since closing dereferences every handle it is given.
  readers.erase(readers.begin(), split);
  assert_invariants();
  return readers;
}

std::vector<AnalyticalReader> AnalyticalReaderPool::close() {
  scan_cache_->close();
  const std::lock_guard lock(mutex_);
  closed_ = true;
  std::vector<AnalyticalReader> idle = std::exchange(idle_, {});
  assert_invariants();
  return idle;
}

bool AnalyticalReaderPool::closed() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t AnalyticalReaderPool::idle_count() const {
  const std::lock_guard lock(mutex_);
  return idle_.size();
}

std::vector<AnalyticalReader> AnalyticalReaderPool::idle_for_testing() const {
  const std::lock_guard lock(mutex_);
  return idle_;
}

// Callers must hold the mutex.
void AnalyticalReaderPool::assert_invariants() const {
  assert(idle_.size() <= kIdleLimit);
  assert(!closed_ || idle_.empty());
}

Result<void> close_analytical_readers(std::vector<AnalyticalReader> readers) {
  std::optional<TessoraDbRuntimeError> first;
  for (const AnalyticalReader& reader : readers) {
    // A later failure is discarded but does not stop the loop.
    if (auto closed = reader->close_unchecked(); !closed && !first) first = std::move(closed.error());
  }
  readers.clear();
  if (first) return std::unexpected(std::move(*first));
  return {};
}

}  // namespace tessoradb::runtime
