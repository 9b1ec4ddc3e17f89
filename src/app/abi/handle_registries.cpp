/*
 * Hands out handle numbers from one atomic counter, and supplies the flag checks and bounded
 * counter steps used on an entry's fields. Only the handle counter is atomic; the flags and counts
 * are plain memory, so callers must hold the lock that guards them.
 */
#include "app/abi/handle_registries.hpp"

#include <atomic>
#include <limits>

namespace tessoradb::app::abi {

namespace {

constexpr std::uint64_t kSpentHandle = std::numeric_limits<std::uint64_t>::max();

// Shared by every registry of the application interface.
std::atomic<std::uint64_t>& next_handle_counter() {
  // Never freed, so a handle can still be taken while static destructors run at exit.
  static std::atomic<std::uint64_t>* counter = new std::atomic<std::uint64_t>(1);
  return *counter;
}

}  // namespace

Result<std::uint64_t> take_handle(const HandleKind& kind) {
  auto& counter = next_handle_counter();
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  // A failed exchange reloads `current`, so the limit is tested again before each attempt; a bare
  // increment could wrap to 0. From 2^64 - 2 the call returns that number, and later calls fail.
  do {
    if (current == kSpentHandle) {
      return std::unexpected(handle_space_exhausted(kind.exhaustion_word));
    }
  } while (!counter.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  return current;
}

namespace testing_hooks {

std::uint64_t next_handle() noexcept {
  return next_handle_counter().load();
}

void set_next_handle(std::uint64_t value) noexcept {
  next_handle_counter().store(value);
}

}  // namespace testing_hooks

Result<void> check_not_released(const Lifecycle& lifecycle, std::string_view word) {
  if (lifecycle.released) return std::unexpected(entry_released(word));
  return {};
}

Result<void> check_open(const Lifecycle& lifecycle, const ClosedKind& kind) {
  if (auto live = check_not_released(lifecycle, kind.word); !live) return live;
  if (lifecycle.closed) return std::unexpected(entry_closed(kind.word, kind.code, kind.hint));
  return {};
}

Result<void> count_up(std::uint64_t& counter, TessoraDBError (*overflow)()) {
  // Tested before the step, so a refused call leaves the counter unchanged.
  if (counter == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(overflow());
  ++counter;
  return {};
}

Result<void> count_down(std::uint64_t& counter, TessoraDBError (*underflow)()) {
  if (counter == 0) return std::unexpected(underflow());
  --counter;
  return {};
}

}  // namespace tessoradb::app::abi
