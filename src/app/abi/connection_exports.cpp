// The connection exports apart from statements and transactions: status,
// a manual checkpoint, close (which gives the database its place back) and
// release.
#include <utility>

#include "app/abi/abi_errors.hpp"
#include "app/abi/export_frame.hpp"
#include "app/abi/live_owner.hpp"
#include "app/abi/owner_entries.hpp"
#include "app/abi/owner_frame.hpp"
#include "app/abi/result_records.hpp"
#include "app/integrator/status_records.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {

namespace {

// Each export runs its work as a lambda inside a frame that is given the caller's error record,
// takes the output record first where there is one, and then reads or changes the connection's
// fields under the entry's lock. Ending a connection takes two calls in order: close sets the
// closed flag and lowers the database's connection count, and release is refused until that flag
// is set and no transaction is active. Checkpoint and close are refused while a transaction is
// active, whereas status has no such check and can describe a closed connection.
constexpr std::string_view kConnectionStatusName = "connection status";
constexpr std::string_view kCheckpointResultName = "checkpoint result";
// What the SDK reports as the prefetch state of a connection without one.
constexpr std::uint32_t kNoPrefetchState = 9;

// Writes the checkpoint and prefetch parts just when the SDK reported them; otherwise their flags
// and values keep what the record held before the call.
void fill_status(TessoraDbConnectionStatusV1& record, const ConnectionStatus& status,
                 bool in_transaction) {
  record.in_transaction = in_transaction ? 1 : 0;
  record.closed = status.closed ? 1 : 0;
  if (status.checkpoint) {
    const integrator::CheckpointStatus& from = *status.checkpoint;
    TessoraDbRuntimeCheckpointStatusV1& image = record.checkpoint;
    record.checkpoint_status_present = 1;
    image.available = 1;
    image.soft_checkpoint_due = from.soft_checkpoint_due ? 1 : 0;
    image.soft_checkpoint_queued = from.soft_checkpoint_queued ? 1 : 0;
    image.soft_limit_bytes = from.soft_limit_bytes;
    image.forced_limit_bytes = from.forced_limit_bytes;
    image.wal_bytes = from.wal_bytes;
    image.soft_scheduled_count = from.soft_scheduled_count;
    image.forced_attempt_count = from.forced_attempt_count;
    image.manual_count = from.manual_count;
    image.completed_count = from.completed_count;
    image.failure_count = from.failure_count;
    image.stale_command_count = from.stale_command_count;
    image.verified_page_count = from.verified_page_count;
    image.reclaimed_byte_count = from.reclaimed_byte_count;
  }
  // Two cases leave the prefetch part out: no prefetch value at all, and one whose
  // background_state is 9. A state of 0 still sets both presence flags.
  if (status.prefetch && status.prefetch->background_state != kNoPrefetchState) {
    record.prefetch_status_present = 1;
    record.prefetch.present = 1;
    record.prefetch.state = status.prefetch->background_state;
    integrator::set_prefetch_counters(record.prefetch, status.prefetch->counters);
  }
}

}  // namespace

}  // namespace tessoradb::app::abi

using namespace tessoradb::app;
using namespace tessoradb::app::abi;

extern "C" {

int32_t tessoradb_connection_status_v1(uint64_t connection, TessoraDbConnectionStatusV1* status,
                                       uint32_t status_size, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&]() -> Result<void> {
    auto record = take_record_output(status, status_size, kConnectionStatusName);
    if (!record) return std::unexpected(std::move(record.error()));
    // Declared before `fields` so that it is destroyed after it: the lock is let go while the
    // entry is still alive.
    std::shared_ptr<ConnectionEntry> entry;
    auto fields = lock_owner_entry<ConnectionFields>(connection, entry);
    if (!fields) return std::unexpected(std::move(fields.error()));
    auto reported = (*fields)->connection->status();
    if (!reported) return std::unexpected(std::move(reported.error()));
    bool in_transaction = false;
    // A closed connection is not asked about its transaction, so its record gets closed = 1 and
    // in_transaction = 0.
    if (!reported->closed) {
      auto active = (*fields)->connection->application_transaction_active();
      if (!active) return std::unexpected(std::move(active.error()));
      in_transaction = *active;
    }
    // Filled last, so that an error from either SDK call returns before a status field is written
    // here.
    fill_status(**record, *reported, in_transaction);
    return {};
  });
}

int32_t tessoradb_connection_checkpoint_v1(uint64_t connection, TessoraDbCheckpointResultV1* result,
                                           uint32_t result_size, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&]() -> Result<void> {
    auto record = take_record_output(result, result_size, kCheckpointResultName);
    if (!record) return std::unexpected(std::move(record.error()));
    std::shared_ptr<ConnectionEntry> entry;
    auto fields = lock_owner_entry<ConnectionFields>(connection, entry);
    if (!fields) return std::unexpected(std::move(fields.error()));
    if (auto live = check_open((*fields)->lifecycle, kConnectionClosed); !live) return live;
    // Goes by the transaction noted in the entry, where the status export asks the SDK connection
    // instead.
    if (auto free = ensure_no_transaction((*fields)->active_transaction, kConnectionHandles.word);
        !free) {
      return free;
    }
    // Runs with the entry still locked, so another call that needs this entry's lock waits until
    // the checkpoint returns.
    auto done = (*fields)->connection->checkpoint();
    if (!done) return std::unexpected(std::move(done.error()));
    (*record)->log_frames = static_cast<std::uint32_t>(done->log_frames);
    (*record)->checkpointed_frames = static_cast<std::uint32_t>(done->checkpointed_frames);
    return {};
  });
}

int32_t tessoradb_connection_close_v1(uint64_t connection, TessoraDbErrorV1* error) {
  return run_close_export(error, [&]() -> Result<void> {
    std::shared_ptr<ConnectionEntry> entry;
    auto fields = lock_owner_entry<ConnectionFields>(connection, entry);
    if (!fields) return std::unexpected(std::move(fields.error()));
    ConnectionFields& owner = **fields;
    // A repeated close succeeds and changes nothing. Going on would count the same connection down
    // twice, for example from 2 to 0 while another one is still open.
    if (owner.lifecycle.closed) return {};
    if (auto free = ensure_no_transaction(owner.active_transaction, kConnectionHandles.word);
        !free) {
      return free;
    }
    // When the SDK's close fails, the flag and the database's count stay as they were, and a later
    // call tries the close again.
    if (auto closed = owner.connection->close(); !closed) return closed;
    // Set before the database is locked: an error from there on is returned, but the next close
    // stops at the check above and reports success.
    owner.lifecycle.closed = true;
    // The connection stays closed whatever the bookkeeping below finds.
    auto database = owner.database->lock(kDatabaseHandles.word);
    if (!database) return std::unexpected(std::move(database.error()));
    // The database refuses its own close until this count is 0. Its lock is taken here inside the
    // connection's; connect_database drops the database's lock before it registers a connection,
    // so it does not nest the two the other way round.
    return count_down((*database)->connections, database_connection_underflow);
  });
}

int32_t tessoradb_connection_release_v1(uint64_t connection, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&]() -> Result<void> {
    auto entry = connection_registry().lookup(connection);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // Asked before the registry's release, whose callback takes the entry's lock.
    if (auto refused = refuse_from_own_hook(**entry); !refused) return refused;
    // The checks and the released flag share one hold of the lock, so no close or new transaction
    // that needs this lock can slip in between them.
    return connection_registry().release(connection, [](ConnectionEntry& released) -> Result<void> {
      auto fields = released.lock(kConnectionHandles.word);
      if (!fields) return std::unexpected(std::move(fields.error()));
      if (!(*fields)->lifecycle.closed || (*fields)->active_transaction) {
        return std::unexpected(connection_release_refused());
      }
      (*fields)->lifecycle.released = true;
      return {};
    });
  });
}

}  // extern "C"
