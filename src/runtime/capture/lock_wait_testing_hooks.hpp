// A test's view of SQLite's lock waits: when set, it runs on the waiting
// connection's thread each time SQLite's busy handler is about to sleep
// between two tries of a lock, before the sleep. A test can thereby know
// that a call is waiting for another connection's lock, and keep it
// waiting there while it watches what other calls do meanwhile, instead of
// guessing from the clock. Null by default; set and cleared only while no
// connection of the test's can wait for a lock.
#pragma once

#include <atomic>

namespace tessoradb::runtime::testing_hooks {

inline std::atomic<void (*)()> before_lock_wait{nullptr};

}  // namespace tessoradb::runtime::testing_hooks
