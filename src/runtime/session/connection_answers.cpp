/*
 * Packs the transaction state and the attached flag into one atomic byte that is read without a
 * lock, while verdicts sit in a table behind a mutex. For example, publish(true, true) stores 2 |
 * 4 = 6, and in_transaction masks that with 3 to get 2, inside.
 */
#include "runtime/session/connection_answers.hpp"


namespace tessoradb::runtime {
namespace {

constexpr std::uint8_t kUnknown = 0;
constexpr std::uint8_t kOutside = 1;
constexpr std::uint8_t kInside = 2;
constexpr std::uint8_t kTransactionBits = 3;
constexpr std::uint8_t kAttached = 4;

}  // namespace

std::optional<bool> ConnectionAnswers::in_transaction() const noexcept {
  switch (published_.load(std::memory_order_acquire) & kTransactionBits) {
    case kOutside: return false;
    case kInside: return true;
    default: return std::nullopt;
  }
}

void ConnectionAnswers::publish(std::optional<bool> inside, bool attached) noexcept {
  std::uint8_t value = !inside ? kUnknown : *inside ? kInside : kOutside;
  if (attached) value |= kAttached;
  published_.store(value, std::memory_order_release);
}

std::optional<bool> ConnectionAnswers::readonly_verdict(std::string_view sql) const {
  // Tested before the mutex is taken; publishing a detached state only hides the remembered
  // verdicts, it does not erase them.
  if (sql.empty() || (published_.load(std::memory_order_acquire) & kAttached) == 0) {
    return std::nullopt;
  }
  const std::lock_guard lock(verdicts_mutex_);
  return verdicts_.find(sql);
}

void ConnectionAnswers::remember_readonly_verdict(std::string_view sql, bool readonly) {
  const std::lock_guard lock(verdicts_mutex_);
  verdicts_.remember(sql, readonly);
}

}  // namespace tessoradb::runtime
