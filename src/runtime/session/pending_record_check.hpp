// The check of the pending records an open took on trust: each one read
// and decoded once per open, in the background, so that damage is reported
// through the branch's status while local calls go on.
#pragma once

#include <atomic>

#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/owner/owner_client.hpp"

namespace tessoradb::runtime {

// Queues the check's next turn on the database owner's maintenance lane;
// each turn queues the next until none is left. Only the owner's thread
// may call it.
void check_pending_records_when_idle(const OwnerClient<LocalBranch>& client);

namespace testing_hooks {

// A test's hold on the check: when set, it runs on the helper thread that
// decodes a batch of long records, before it decodes them, so that a test
// can watch the owner serve calls meanwhile. Null by default; set and
// cleared only while no session checks.
inline std::atomic<void (*)()> before_pending_record_decode{nullptr};
// Runs on the database owner after each turn that read a slice of a long
// record and left more to read, before the next turn is queued.
inline std::atomic<void (*)()> after_pending_record_slice{nullptr};
// Runs on the database owner after each step of a turn that left more of
// a long record to read, before the turn looks for a waiting call.
inline std::atomic<void (*)()> after_pending_record_step{nullptr};

}  // namespace testing_hooks

}  // namespace tessoradb::runtime
