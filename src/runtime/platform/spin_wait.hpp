// What a thread needs to poll briefly for another thread instead of
// sleeping: a pause for each polling step, and whether polling can pay at
// all (it cannot when the process may run on one CPU only, since the thread
// it waits for cannot run while this one polls).
#pragma once

namespace tessoradb::runtime::platform {

// One step of a polling loop: tells the CPU that this thread is spinning,
// which frees its core's sibling and saves power.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// How many CPUs the calling thread may run on (its affinity mask), at least
// one; one when the mask cannot be read.
unsigned usable_cpu_count() noexcept;

// Whether the machine has more threads ready to run than the calling thread
// has CPUs, as sampled at most every few milliseconds from the kernel's
// count of runnable threads; false when the count cannot be read. While it
// holds, a thread that polls takes a CPU from a thread that would work,
// quite possibly the one it polls for.
bool cpus_oversubscribed() noexcept;

}  // namespace tessoradb::runtime::platform
