#include "runtime/session/pending_record_check.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "runtime/platform/parallel_work.hpp"

namespace tessoradb::runtime {
namespace {

// A turn reads at most 32 records (about 0.1 ms of one-row commits) and at
// most 1 MiB; a longer record is read alone, 1 MiB per turn, so that a
// call waits behind a slice, never behind the whole record (a 131 MB record
// of 200,000 statements took the owner about 1.1 s to read at once).
// Reading is all the owner does of a long record: decoding it takes seconds
// (about 3.5 s for that record), so a batch of more than 64 KiB is decoded
// on a helper thread and its outcome comes back as a maintenance job.
// Smaller batches cost less than starting a thread.
constexpr std::size_t kRecordsPerTurn = 32;
constexpr std::size_t kBytesPerTurn = std::size_t{1} << 20;
constexpr std::size_t kDecodedHereUpTo = std::size_t{64} << 10;

// A batch decoded beside the owner, and the thread decoding it. Whoever
// lets go of it last joins the thread: the owner's job that takes the
// outcome, or a shutdown dropping that job, either only once the thread
// has queued it and touches nothing of the owner's any more. The thread
// itself is last only when the owner refused the job, and then detaches
// as its final act.
struct DecodedBeside {
  explicit DecodedBeside(local_branch::PendingRecordBatch records) : batch(std::move(records)) {}
  DecodedBeside(const DecodedBeside&) = delete;
  DecodedBeside& operator=(const DecodedBeside&) = delete;
  ~DecodedBeside() {
    if (!helper.joinable()) return;
    if (helper.get_id() == std::this_thread::get_id()) {
      helper.detach();
    } else {
      helper.join();
    }
  }

  local_branch::PendingRecordBatch batch;
  std::optional<std::string> damage;
  std::thread helper;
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
          decoded->helper.join();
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
  decoded->helper = std::move(*helper);
}

// One turn; a batch still being read goes on to the next. Shared, because
// the owner's jobs are copied.
void check_turn(const OwnerClient<LocalBranch>& client,
                std::shared_ptr<local_branch::PendingRecordBatch> batch) {
  static_cast<void>(client.submit_maintenance([client, batch](LocalBranch& branch) {
    // A store that fails a read ends the check; the readers of each record
    // meet the failure themselves.
    if (!branch.read_pending_records(*batch, kRecordsPerTurn, kBytesPerTurn)) return;
    if (!batch->complete()) {
      if (auto* hook = testing_hooks::after_pending_record_slice.load()) hook();
      return check_turn(client, batch);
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
