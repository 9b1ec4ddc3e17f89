// CPU-bound work spread over a few short-lived helper threads besides the
// calling one, for passes that would otherwise keep one core busy while the
// others idle (hashing every resident piece when a store opens).
#pragma once

#include <cstddef>
#include <functional>

#include "runtime/platform/named_thread.hpp"

namespace tessoradb::runtime::platform {

// The name of every helper thread of a parallel pass, here and elsewhere.
inline constexpr ThreadName kParallelWorkThreadName{"tessoradb_runtime-parallel-work",
                                                    "tdb-parallel"};

// Calls `work(i)` once for every i in [0, count): on the calling thread and
// on up to `helpers` threads started for this call, and returns once every
// call has returned and every helper has been joined. Indices are handed out
// one at a time, so calls of uneven cost balance. A helper the system will
// not start is simply absent: the calling thread does what it leaves, so the
// work always completes. `work` must not throw.
void run_parallel(std::size_t count, std::size_t helpers,
                  const std::function<void(std::size_t)>& work) noexcept;

// Helpers worth starting for CPU-bound work on this machine: one fewer than
// its hardware threads, at most `cap`.
std::size_t parallel_helpers(std::size_t cap) noexcept;

// The most helpers a pass that could use every core starts: beyond this
// many, threads cost more to start than they save on any one pass.
inline constexpr std::size_t kMostParallelHelpers = 31;

}  // namespace tessoradb::runtime::platform
