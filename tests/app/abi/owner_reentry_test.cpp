// Exports called back from inside a host storage callback: the call that
// runs the callback holds the remote's entry lock, so any export that locks
// must refuse at once rather than wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/abi/abi_test_support.hpp"
#include "interface/forwarding_hosts.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi_test {
namespace {

// What the callbacks saw when they called back into the interface.
struct Reentry {
  std::atomic<std::uint64_t> remote{0};
  // A second remote, for a re-encryption from inside the callback.
  std::atomic<std::uint64_t> other{0};
  // Set by the first callback that acts. It is swapped atomically, so one callback at most makes
  // the calls even if reads come from several threads.
  std::atomic<bool> done{false};
  // Guards probe and refusals, which the callback writes and the test reads.
  std::mutex mutex;
  // Stays -1 until a callback has stored its answer; inside a callback the probe must be 1.
  int probe = -1;
  // In call order. A call that does not answer 1 adds nothing, so a missing refusal shows in the
  // count.
  std::vector<ReportedError> refusals;
};

Reentry& reentry() {
  static Reentry state;
  return state;
}

// Runs inside a bucket read, while the outer export is still in progress. It tries status, close,
// release and a re-encryption on the same remote and keeps the error of each one that is refused.
void call_back_once() {
  Reentry& state = reentry();
  // The handle is tested before done is swapped, so a read made before the test has stored its
  // remote does not use up the single attempt.
  if (state.remote.load() == 0 || state.done.exchange(true)) return;
  const std::uint64_t remote = state.remote.load();
  // Gathered locally and stored in one step at the end, so the mutex is not held during calls into
  // the interface.
  std::vector<ReportedError> seen;
  TessoraDbErrorV1 error;
  TessoraDbRemoteStatusV1 status;
  tessoradb_error_init_v1(&error);
  if (tessoradb_remote_status_v1(remote, &status, sizeof status, &error) == 1) {
    seen.push_back(take_reported(error));
  }
  if (tessoradb_remote_close_v1(remote, &error) == 1) seen.push_back(take_reported(error));
  if (tessoradb_remote_release_v1(remote, &error) == 1) seen.push_back(take_reported(error));
  TessoraDbReencryptOptionsV1 options;
  tessoradb_reencrypt_options_init_v1(&options);
  TessoraDbKeyRotationReportV1 report;
  // Here the remote under test is the target. The source handle is still 0 if no test has stored
  // one, and the recursion refusal is expected even then, so it has to come before the handles are
  // looked up.
  if (tessoradb_admin_reencrypt_v1(state.other.load(), remote, &options, &report, sizeof report,
                                   &error) == 1) {
    seen.push_back(take_reported(error));
  }
  std::lock_guard lock(state.mutex);
  state.probe = tessoradb_internal_storage_callback_active_v1();
  state.refusals = std::move(seen);
}

// A memory bucket whose reads first call back into the interface.
class ReenteringHost : public interface::test_hosts::BucketHost {
 public:
  ReenteringHost() : BucketHost(std::make_shared<runtime::MemoryBucketStorage>()) {}

  // Returns the memory bucket's table with its head, floor and list reads replaced. The table
  // points back at this host, which must therefore outlive the remotes made from it.
  TessoraDbRuntimeBucketAdapterV1 reentering_table() {
    TessoraDbRuntimeBucketAdapterV1 t = table();
    // Saved before the entries are replaced. Taken afterwards, inner_ would hold the new functions
    // and a read would call itself without end.
    inner_ = t;
    t.context = this;
    // A lambda without captures converts to the plain function pointer the table needs, so the
    // host comes back through c. The saved function is then given its own context, inner_.context.
    t.head_get = [](void* c, TessoraDbRuntimeEmitV1 emit, void* sink,
                    TessoraDbRuntimeHostErrorV1* error) {
      call_back_once();
      auto* host = static_cast<ReenteringHost*>(c);
      return host->inner_.head_get(host->inner_.context, emit, sink, error);
    };
    t.floor_get = [](void* c, TessoraDbRuntimeEmitV1 emit, void* sink,
                     TessoraDbRuntimeHostErrorV1* error) {
      call_back_once();
      auto* host = static_cast<ReenteringHost*>(c);
      return host->inner_.floor_get(host->inner_.context, emit, sink, error);
    };
    t.list = [](void* c, const TessoraDbRuntimeBytesV1* prefix, TessoraDbRuntimeEmitV1 emit,
                void* sink, TessoraDbRuntimeHostErrorV1* error) {
      call_back_once();
      auto* host = static_cast<ReenteringHost*>(c);
      return host->inner_.list(host->inner_.context, prefix, emit, sink, error);
    };
    return t;
  }

 private:
  TessoraDbRuntimeBucketAdapterV1 inner_{};
};

TEST(OwnerReentry, ExportsCalledFromABucketCallbackAreRefusedWithoutWaiting) {
  ReenteringHost host;
  TessoraDbRuntimeBucketAdapterV1 adapter = host.reentering_table();
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t remote = 0;
  ASSERT_EQ(tessoradb_remote_from_storage_v1(&adapter, nullptr, &remote, &error), 0)
      << take_reported(error).message;
  // Stored once the remote exists and before the collection, whose bucket reads set off the
  // callback.
  reentry().remote.store(remote);

  TessoraDbRetentionPolicyV1 policy;
  tessoradb_retention_policy_init_v1(&policy);
  TessoraDbCollectionReportV1 report;
  // The failure to catch is a deadlock, where the callback waits for a lock that its own caller
  // holds, so the call goes through unless_hung.
  const int collected = unless_hung(
      [&] { return tessoradb_remote_collect_v1(remote, &policy, &report, sizeof report, &error); });
  EXPECT_EQ(collected, 0) << take_reported(error).message;
  ASSERT_TRUE(reentry().done.load()) << "the collection called no bucket read";

  {
    std::lock_guard lock(reentry().mutex);
    EXPECT_EQ(reentry().probe, 1);
    // In the order of call_back_once: status, close, release, re-encryption. Close has a wording
    // of its own, while release shares the general one.
    const std::vector<std::string> expected{
        "recursive application call from a storage callback is refused",
        "recursive close from a storage callback is refused",
        "recursive application call from a storage callback is refused",
        "recursive application call from a storage callback is refused"};
    ASSERT_EQ(reentry().refusals.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const ReportedError& refusal = reentry().refusals[i];
      EXPECT_EQ(refusal.message, expected[i]);
      EXPECT_EQ(refusal.code, "invalid_state");
      EXPECT_EQ(refusal.error_class, 1u);
    }
  }

  // The refusals changed nothing: the remote is still open and closes.
  TessoraDbRemoteStatusV1 status;
  ASSERT_EQ(tessoradb_remote_status_v1(remote, &status, sizeof status, &error), 0);
  EXPECT_EQ(status.closed, 0u);
  EXPECT_EQ(tessoradb_remote_close_v1(remote, &error), 0);
  EXPECT_EQ(tessoradb_remote_release_v1(remote, &error), 0);
}

// A re-encryption holds both remotes' locks while the runtime calls the
// source's bucket: the callback's calls on either remote are refused at
// once, and the rotation itself finishes.
TEST(OwnerReentry, ARotationReadingFromAReenteringBucketFinishes) {
  ReenteringHost host;
  TessoraDbRuntimeBucketAdapterV1 adapter = host.reentering_table();
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t source = 0;
  ASSERT_EQ(tessoradb_remote_from_storage_v1(&adapter, nullptr, &source, &error), 0)
      << take_reported(error).message;
  // The target uses the unchanged table, so callbacks come from reads of the source alone.
  ReenteringHost target_host;
  TessoraDbRuntimeBucketAdapterV1 target_adapter = target_host.table();
  std::uint64_t target = 0;
  ASSERT_EQ(tessoradb_remote_from_storage_v1(&target_adapter, nullptr, &target, &error), 0)
      << take_reported(error).message;
  // Stored first: a nonzero remote is what arms the callback, and by then other has to be in
  // place.
  reentry().other.store(target);
  reentry().remote.store(source);

  TessoraDbReencryptOptionsV1 options;
  tessoradb_reencrypt_options_init_v1(&options);
  options.new_key[0] = 1;
  TessoraDbKeyRotationReportV1 report;
  const int rotated = unless_hung([&] {
    return tessoradb_admin_reencrypt_v1(source, target, &options, &report, sizeof report, &error);
  });
  ASSERT_TRUE(reentry().done.load()) << "the rotation called no bucket read";
  // The empty source has nothing to rotate.
  EXPECT_EQ(rotated, 1);
  // The rotation fails for its own reason; the refusals inside the callback must not have replaced
  // its error.
  EXPECT_EQ(take_reported(error).message, "key rotation requires a published source");
  {
    std::lock_guard lock(reentry().mutex);
    ASSERT_EQ(reentry().refusals.size(), 4u);
    // Matched by the ending that the general wording and the close wording have in common.
    for (const ReportedError& refusal : reentry().refusals) {
      EXPECT_EQ(refusal.code, "invalid_state");
      EXPECT_NE(refusal.message.find("from a storage callback is refused"), std::string::npos)
          << refusal.message;
    }
  }
  // Both remotes must still close and release, so the failed rotation has left no borrow behind.
  for (std::uint64_t remote : {source, target}) {
    EXPECT_EQ(tessoradb_remote_close_v1(remote, &error), 0);
    EXPECT_EQ(tessoradb_remote_release_v1(remote, &error), 0);
  }
}

}  // namespace
}  // namespace tessoradb::app::abi_test
