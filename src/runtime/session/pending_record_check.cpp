#include "runtime/session/pending_record_check.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "runtime/platform/parallel_work.hpp"

namespace tessoradb::runtime {
namespace {

// A turn reads in steps of at most 32 records (about 0.1 ms of one-row
// commits) and 64 KiB, up to 1 MiB; a longer record is read alone, a step
// at a time, so that a call waits behind a step, never behind the whole
// record (a 131 MB record of 200,000 statements took the owner about 1.1 s
// to read at once). A turn ends after any step that finds a call waiting:
// a query reading a hundred pages through the owner would otherwise wait
// for a whole turn (several ms, most of it first touch of the record's
// buffer) at each page.
// Reading is all the owner does of a long record: decoding it takes seconds
// (about 3.5 s for that record), so a batch of more than 64 KiB is decoded
// on a helper thread and its outcome comes back as a maintenance job.
// Smaller batches cost less than starting a thread.
constexpr std::size_t kRecordsPerTurn = 32;
constexpr std::size_t kBytesPerStep = std::size_t{64} << 10;
constexpr std::size_t kBytesPerTurn = std::size_t{1} << 20;
constexpr std::size_t kDecodedHereUpTo = std::size_t{64} << 10;
// A turn that gave way to a call leaves the owner to the callers until
// none came for 2 ms, or for 50 ms at most: a host that never stops calling
// still has a long record checked, 64 KiB per 50 ms (131 MB in about 100 s
// of calls), and at full speed once it stops.
constexpr std::chrono::milliseconds kQuietBeforeTurn{2};
constexpr std::chrono::milliseconds kLongestPause{50};

// A thread beside the owner whose job comes back to the owner. Whoever
// lets go of it last joins it: the owner's job it queued, or a shutdown
// dropping that job, either only once the thread has queued it and touches
// nothing of the owner's any more. The thread itself is last only when the
// owner refused the job, and then detaches as its final act.
struct BesideThread {
  BesideThread() = default;
  BesideThread(const BesideThread&) = delete;
  BesideThread& operator=(const BesideThread&) = delete;
  ~BesideThread() {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  std::thread thread;
};

// A batch decoded beside the owner, and the thread decoding it.
struct DecodedBeside {
  explicit DecodedBeside(local_branch::PendingRecordBatch records) : batch(std::move(records)) {}

  local_branch::PendingRecordBatch batch;
  std::optional<std::string> damage;
  // Last, so that it is joined before the batch goes.
  BesideThread helper;
};

void take_outcome(const OwnerClient<LocalBranch>& client, LocalBranch& branch,
                  const local_branch::PendingRecordBatch& batch,
                  std::optional<std::string> damage) {
  if (!branch.pending_records_checked(batch, std::move(damage))) {
    check_pending_records_when_idle(client);
  }
}

void decode_beside(const OwnerClient<LocalBranch>& client, LocalBranch& branch,
                   local_branch::PendingRecordBatch batch) {
  auto decoded = std::make_shared<DecodedBeside>(std::move(batch));
  auto helper = platform::start_named_thread(platform::kParallelWorkThreadName, [client, decoded] {
    if (auto* hold = testing_hooks::before_pending_record_decode.load()) hold();
    decoded->damage = decoded->batch.first_damage();
    // Refused once the owner stopped: the outcome is nobody's any more.
    static_cast<void>(client.submit(
        [client, decoded](LocalBranch& owned) -> Result<void> {
          decoded->helper.thread.join();
          take_outcome(client, owned, decoded->batch, std::move(decoded->damage));
          return {};
        },
        OwnerLane::Maintenance));
  });
  if (!helper) {
    // No thread to be had: decoded here, as a short batch is.
    take_outcome(client, branch, decoded->batch, decoded->batch.first_damage());
    return;
  }
  decoded->helper.thread = std::move(*helper);
}

void check_turn(const OwnerClient<LocalBranch>& client,
                std::shared_ptr<local_branch::PendingRecordBatch> batch);

// The next turn, queued only once the callers paused: the turn before
// ended for a call, and a host's query or commit makes a burst of calls (a
// page each) that an idle owner answers at once, where a busy one makes
// each wait for a step and a wake-up.
void check_turn_after_pause(const OwnerClient<LocalBranch>& client,
                            std::shared_ptr<local_branch::PendingRecordBatch> batch) {
  auto paused = std::make_shared<BesideThread>();
  auto helper = platform::start_named_thread(platform::kParallelWorkThreadName, [client, batch,
                                                                                  paused] {
    const OwnerQueue& queue = *client.queue();
    const auto begun = std::chrono::steady_clock::now();
    for (std::uint64_t seen = queue.client_calls_taken();;) {
      std::this_thread::sleep_for(kQuietBeforeTurn);
      const std::uint64_t taken = queue.client_calls_taken();
      if (taken == seen || std::chrono::steady_clock::now() - begun >= kLongestPause) break;
      seen = taken;
    }
    // Refused once the owner stopped: the check ends with it.
    static_cast<void>(client.submit(
        [client, batch, paused](LocalBranch&) -> Result<void> {
          paused->thread.join();
          check_turn(client, batch);
          return {};
        },
        OwnerLane::Maintenance));
  });
  // No thread to be had: no pause either.
  if (!helper) return check_turn(client, std::move(batch));
  paused->thread = std::move(*helper);
}

// One turn; a batch still being read goes on to the next. Shared, because
// the owner's jobs are copied.
void check_turn(const OwnerClient<LocalBranch>& client,
                std::shared_ptr<local_branch::PendingRecordBatch> batch) {
  static_cast<void>(client.submit_maintenance([client, batch](LocalBranch& branch) {
    // A store that fails a read ends the check; the readers of each record
    // meet the failure themselves.
    std::size_t left = kBytesPerTurn;
    for (;;) {
      const std::size_t step = std::min(kBytesPerStep, left);
      if (!branch.read_pending_records(*batch, kRecordsPerTurn, step)) return;
      if (batch->complete()) break;
      left -= step;
      if (auto* hook = testing_hooks::after_pending_record_step.load()) hook();
      const bool call_waiting = client.queue()->client_job_waiting();
      if (left == 0 || call_waiting) {
        if (auto* hook = testing_hooks::after_pending_record_slice.load()) hook();
        if (call_waiting) return check_turn_after_pause(client, batch);
        return check_turn(client, batch);
      }
    }
    if (batch->byte_count > kDecodedHereUpTo) return decode_beside(client, branch, std::move(*batch));
    std::optional<std::string> damage = batch->first_damage();
    take_outcome(client, branch, *batch, std::move(damage));
  }));
}

}  // namespace

void check_pending_records_when_idle(const OwnerClient<LocalBranch>& client) {
  check_turn(client, std::make_shared<local_branch::PendingRecordBatch>());
}

}  // namespace tessoradb::runtime
