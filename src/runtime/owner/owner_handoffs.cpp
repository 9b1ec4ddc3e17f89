#include "runtime/owner/owner_handoffs.hpp"

#include <atomic>

namespace tessoradb::runtime {
namespace {

// One cache line of its own, so that counting never slows a neighbour down.
struct alignas(64) HandoffCount {
  std::atomic<std::uint64_t> jobs{0};
};
HandoffCount handoff_count;
HandoffCount loan_count;

}  // namespace

std::uint64_t owner_handoffs() noexcept {
  return handoff_count.jobs.load(std::memory_order_relaxed);
}

std::uint64_t owner_loans() noexcept {
  return loan_count.jobs.load(std::memory_order_relaxed);
}

namespace owner_handoffs_detail {
void count_handoff() noexcept {
  handoff_count.jobs.fetch_add(1, std::memory_order_relaxed);
}
void count_loan() noexcept {
  loan_count.jobs.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace owner_handoffs_detail

}  // namespace tessoradb::runtime
