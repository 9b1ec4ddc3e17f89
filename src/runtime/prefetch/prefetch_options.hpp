// `PrefetchOptions`: how a sparse session prefetches. Three owned policies
// (how many transfers fly, which pages a statement wants ahead, which pages
// a background wave takes) and four limits. Moved whole into the coordinator
// when the session starts prefetching; nothing changes them afterwards.
// Limits count whole 65,536-byte pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/domain/error.hpp"
#include "runtime/prefetch/selection_policy.hpp"
#include "runtime/remote/concurrency_policy.hpp"

namespace tessoradb::runtime {

class PrefetchOptions {
 public:
  static constexpr std::uint64_t kDefaultMemoryBudgetBytes = 64ull << 20;
  static constexpr std::size_t kDefaultConcurrency = 128;
  static constexpr std::size_t kDefaultPendingPageMaximum = 4096;
  static constexpr std::size_t kMaximumConcurrency = 256;
  static constexpr std::size_t kMaximumPendingPages = 65'536;

  // Refuses, first failure deciding and every policy dropped: a memory
  // budget below one page, a concurrency outside 1..256, a pending-page
  // maximum outside 1..65,536 (all contract_violation), and a null
  // concurrency policy. An absent statement or background policy turns that
  // kind of prefetch off. The background target is not checked.
  static Result<PrefetchOptions> create(std::unique_ptr<StatementPrefetchPolicy> statement_policy,
                                        std::unique_ptr<BackgroundFetchPolicy> background_policy,
                                        std::unique_ptr<ConcurrencyPolicy> concurrency_policy,
                                        std::uint64_t background_target_bytes,
                                        std::uint64_t memory_budget_bytes,
                                        std::size_t concurrency,
                                        std::size_t pending_page_maximum);
  // Adaptive concurrency (1/16/128, window 8, starting at 16), the trace
  // policy's defaults, the sequential policy, target 0, 64 MiB, 128, 4,096.
  static PrefetchOptions defaults();

  std::uint64_t background_target_bytes() const noexcept { return background_target_bytes_; }
  std::uint64_t memory_budget_bytes() const noexcept { return memory_budget_bytes_; }
  // Whole pages of the memory budget; at least 1.
  std::uint64_t memory_pages() const noexcept;
  std::size_t concurrency() const noexcept { return concurrency_; }
  std::size_t pending_page_maximum() const noexcept { return pending_page_maximum_; }
  bool has_statement_policy() const noexcept { return statement_policy_ != nullptr; }
  bool has_background_policy() const noexcept { return background_policy_ != nullptr; }

  // Everything, for the one owner the options are moved into.
  struct Parts {
    std::unique_ptr<StatementPrefetchPolicy> statement_policy;
    std::unique_ptr<BackgroundFetchPolicy> background_policy;
    std::unique_ptr<ConcurrencyPolicy> concurrency_policy;  // never null
    std::uint64_t background_target_bytes;
    std::uint64_t memory_budget_bytes;
    std::size_t concurrency;
    std::size_t pending_page_maximum;
  };
  Parts into_parts() &&;

 private:
  PrefetchOptions(std::unique_ptr<StatementPrefetchPolicy> statement_policy,
                  std::unique_ptr<BackgroundFetchPolicy> background_policy,
                  std::unique_ptr<ConcurrencyPolicy> concurrency_policy,
                  std::uint64_t background_target_bytes, std::uint64_t memory_budget_bytes,
                  std::size_t concurrency, std::size_t pending_page_maximum);

  std::unique_ptr<StatementPrefetchPolicy> statement_policy_;
  std::unique_ptr<BackgroundFetchPolicy> background_policy_;
  std::unique_ptr<ConcurrencyPolicy> concurrency_policy_;  // never null
  std::uint64_t background_target_bytes_;
  std::uint64_t memory_budget_bytes_;  // >= one page
  std::size_t concurrency_;            // 1..256
  std::size_t pending_page_maximum_;   // 1..65,536
};

}  // namespace tessoradb::runtime
