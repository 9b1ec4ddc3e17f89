// How many jobs other threads have handed to an owner thread in this
// process: each is a thread hand-off (a queue push, a wake-up, a reply to wait
// for), the unit a public call's overhead is counted in. Process-wide and
// relaxed: the figure is read by measurements, never to order anything.
#pragma once

#include <cstdint>

namespace tessoradb::runtime {

// Jobs pushed onto any owner queue from a thread other than its owner since
// the process started. The owner's own maintenance jobs are not hand-offs.
std::uint64_t owner_handoffs() noexcept;
// Operations run on the caller's own thread on a loan of an idle owner's
// state since the process started: the visits to an owner that cost no
// hand-off.
std::uint64_t owner_loans() noexcept;

namespace owner_handoffs_detail {
void count_handoff() noexcept;
void count_loan() noexcept;
}  // namespace owner_handoffs_detail

}  // namespace tessoradb::runtime
