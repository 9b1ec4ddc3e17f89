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
// different from every other thread's, never zero; while the thread acts
// for another (ActingIdentity), that other thread's.
ThreadIdentity current_thread_identity() noexcept;

// For its lifetime the calling thread answers to `other`'s identity. A
// thread that runs an owner's work on the owner's behalf takes the owner's
// identity, so every check of "is this the thread that may touch it" passes
// or fails exactly as it would on the owner. Scopes nest; each restores what
// it found. Constructed and destroyed on one thread.
class ActingIdentity {
 public:
  explicit ActingIdentity(ThreadIdentity other) noexcept;
  ~ActingIdentity();
  ActingIdentity(const ActingIdentity&) = delete;
  ActingIdentity& operator=(const ActingIdentity&) = delete;

 private:
  ThreadIdentity previous_;
};

}  // namespace tessoradb::runtime::platform
