// A number that names the calling thread for as long as the process lives.
// `std::thread::id` cannot serve: the C library hands an ended thread's id to
// the next thread it creates, so an owner that recorded it could mistake a
// stranger for itself. Identities are drawn once per thread from a
// process-wide counter and never reused; zero is never an identity, so it can
// stand for "no thread".
#pragma once

#include <cstdint>

namespace tessoradb::runtime::platform {

using ThreadIdentity = std::uint64_t;

// The calling thread's identity: the same on every call from one thread,
// different from every other thread's, never zero.
ThreadIdentity current_thread_identity() noexcept;

}  // namespace tessoradb::runtime::platform
