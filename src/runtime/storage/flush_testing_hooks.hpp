// A test's hold on the local store's flushes: when set, it runs on the
// flushing thread before each flush of a store's log, so that a test can
// keep a commit from becoming durable while it watches what other calls do
// meanwhile. It answers an errno value: 0 lets the flush go ahead, any
// other fails it as the file system would have with that value. Null by
// default; set and cleared only while no flush runs.
#pragma once

#include <atomic>

namespace tessoradb::runtime::testing_hooks {

inline std::atomic<int (*)()> before_local_flush{nullptr};

}  // namespace tessoradb::runtime::testing_hooks
