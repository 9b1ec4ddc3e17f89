// Advice to the kernel about memory the process already holds. Only advice:
// a kernel that refuses it leaves the memory working as before.
#pragma once

#include <cstddef>

namespace tessoradb::runtime::platform {

// Offers the whole pages inside `bytes` bytes at `memory` for transparent
// huge pages, so that pages not yet touched fault in 2 MiB at a time where
// the kernel takes the offer: on virtual machines a fault per 4 KiB page can
// cost more than the work that touched it. For large blocks written soon
// after they are allocated and kept; the memory may come from the heap.
void advise_huge_pages(const void* memory, std::size_t bytes) noexcept;

// `advise_huge_pages` for a block of at least `kLargeBlockBytes`; smaller
// ones are left alone: they hold few whole huge pages, and a block of the
// heap split off for advice of its own costs the kernel a mapping.
// public_call_cost_bench BM_TransactionOfInserts chose it: a transaction's
// lists of recorded statements and outcomes, kept with its recipe, fault in
// fresh memory every transaction, 21.6 MB at 100,000 INSERTs.
inline constexpr std::size_t kLargeBlockBytes = std::size_t{4} << 20;
void advise_huge_pages_if_large(const void* memory, std::size_t bytes) noexcept;

}  // namespace tessoradb::runtime::platform
