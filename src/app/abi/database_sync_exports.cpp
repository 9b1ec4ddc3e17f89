// A database's window on its synchronisation: status, an explicit sync, the
// automatic-sync policy, conflict resolution and the quarantine records.
//
// Each export refuses a thread inside the database's own synchronisation
// hook before it takes the entry's lock. A sync or resolution checks the
// entry under its lock, then runs with the entry unlocked: it talks to the
// bucket for as long as the bucket takes, and the database's reads and
// commits go on meanwhile. The database itself keeps two of them apart and
// makes a close wait for one in progress (the entry, which this export
// holds a reference to, keeps the database alive until then). What waits
// for the driver's hook happens with the entry unlocked: a sync or
// resolution pauses the driver before it locks the entry and resumes it
// afterwards, and a policy that stops the driver does so after the entry
// is unlocked.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "app/abi/abi_errors.hpp"
#include "app/abi/database_sync_records.hpp"
#include "app/abi/live_owner.hpp"
#include "app/abi/option_parsers.hpp"
#include "app/abi/owner_entries.hpp"
#include "app/abi/owner_frame.hpp"
#include "app/abi/result_records.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {
namespace {

// Status answers for a closed database; the other operations need it open
// and free of an application transaction.
enum class DatabaseUse : std::uint8_t { status, operation };

template <class Work>
Result<void> with_database_entry(std::uint64_t handle, DatabaseUse use, Work&& work) {
  if (use == DatabaseUse::operation) {
    return with_live_owner<DatabaseFields>(handle, std::forward<Work>(work));
  }
  // A status waits for a synchronisation step under way; with the entry
  // locked meanwhile, every statement on the handle would wait too, even
  // to be answered. The database answers a status beside its statements
  // and its close (a closed one from what it kept), and `entry` keeps it
  // alive.
  std::shared_ptr<DatabaseEntry> entry;
  Database* database = nullptr;
  {
    auto fields = lock_owner_entry<DatabaseFields>(handle, entry);
    if (!fields) return std::unexpected(std::move(fields.error()));
    // Never replaced while the entry lives.
    database = (*fields)->database.get();
  }
  return std::forward<Work>(work)(*database);
}

// An operation (a sync or a resolution) on the live database, with its
// automatic sync paused around it and the entry locked for its checks
// alone: the pause waits for the driver's hook, which may be waiting for
// this entry, or for another database whose own sync is waiting for its
// hook.
template <class Work>
Result<void> with_database_paused(std::uint64_t handle, Work&& work) {
  std::shared_ptr<DatabaseEntry> entry;
  Database* database = nullptr;
  {
    auto fields = lock_owner_entry<DatabaseFields>(handle, entry);
    if (!fields) return std::unexpected(std::move(fields.error()));
    // Never replaced while the entry lives, which `entry` ensures.
    database = (*fields)->database.get();
  }
  return database->with_automatic_sync_paused([&]() -> Result<void> {
    auto admitted = with_database_entry(handle, DatabaseUse::operation,
                                        [](Database&) { return Result<void>{}; });
    if (!admitted) return admitted;
    // A close or a release that comes meanwhile is met by the database,
    // which refuses a closed one as the entry's check would.
    return std::forward<Work>(work)(*database);
  });
}

// Fills `output` from a status the SDK answered.
Result<void> write_status_output(Result<DatabaseStatus> status,
                                 TessoraDbDatabaseStatusV1& output) {
  if (!status) return std::unexpected(std::move(status.error()));
  auto record = database_status_record(*status);
  if (!record) return std::unexpected(std::move(record.error()));
  output = *record;
  return {};
}

}  // namespace
}  // namespace tessoradb::app::abi

using tessoradb::app::Database;
using tessoradb::app::Result;

extern "C" {

int32_t tessoradb_database_status_v1(uint64_t database, TessoraDbDatabaseStatusV1* status,
                                     uint32_t status_size, TessoraDbErrorV1* error) {
  using namespace tessoradb::app::abi;
  return run_owner_export(error, [&]() -> Result<void> {
    auto out = take_record_output(status, status_size, "database status");
    if (!out) return std::unexpected(std::move(out.error()));
    return with_database_entry(database, DatabaseUse::status, [&](Database& owner) {
      return write_status_output(owner.status(), **out);
    });
  });
}

int32_t tessoradb_database_sync_v1(uint64_t database, TessoraDbSyncResultV1* result,
                                   uint32_t result_size, TessoraDbErrorV1* error) {
  using namespace tessoradb::app::abi;
  return run_owner_export(error, [&]() -> Result<void> {
    auto out = take_record_output(result, result_size, "sync result");
    if (!out) return std::unexpected(std::move(out.error()));
    return with_database_paused(database, [&](Database& owner) -> Result<void> {
      auto record = sync_call_record(owner.sync());
      if (!record) return std::unexpected(std::move(record.error()));
      **out = *record;
      return {};
    });
  });
}

int32_t tessoradb_database_set_sync_policy_v1(uint64_t database,
                                              const TessoraDbSyncPolicyV1* policy,
                                              TessoraDbDatabaseStatusV1* status,
                                              uint32_t status_size, TessoraDbErrorV1* error) {
  using namespace tessoradb::app::abi;
  return run_owner_export(error, [&]() -> Result<void> {
    auto out = take_record_output(status, status_size, "database status");
    if (!out) return std::unexpected(std::move(out.error()));
    if (policy == nullptr) return std::unexpected(sync_policy_null());
    auto parsed = parse_sync_policy(*policy);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    std::shared_ptr<DatabaseEntry> entry;
    Database* changed = nullptr;
    bool stop_pending = false;
    std::optional<tessoradb::app::DatabaseStatus> answer;
    auto installed = with_live_owner<DatabaseFields>(database, entry, [&](Database& owner) {
      changed = &owner;
      auto policy_status = owner.install_sync_policy(*parsed, stop_pending);
      if (!policy_status) return Result<void>(std::unexpected(std::move(policy_status.error())));
      answer = std::move(*policy_status);
      return Result<void>{};
    });
    // The driver is stopped with the entry unlocked: its hook may be waiting
    // for this entry, or for another database whose own policy change is
    // waiting for its hook. `entry` keeps the database alive.
    if (stop_pending) {
      auto stopped = changed->finish_sync_policy();
      if (installed && !stopped) return stopped;
    }
    if (!installed) return installed;
    if (stop_pending) answer = changed->status_after_stop(std::move(*answer));
    return write_status_output(std::move(*answer), **out);
  });
}

int32_t tessoradb_database_resolve_conflict_v1(uint64_t database,
                                               TessoraDbConflictResolutionV1* resolution,
                                               uint32_t resolution_size,
                                               TessoraDbErrorV1* error) {
  using namespace tessoradb::app::abi;
  return run_owner_export(error, [&]() -> Result<void> {
    auto out = take_record_output(resolution, resolution_size, "conflict resolution");
    if (!out) return std::unexpected(std::move(out.error()));
    return with_database_paused(database, [&](Database& owner) -> Result<void> {
      auto resolved = owner.resolve_conflict();
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      auto record = conflict_resolution_record(std::move(*resolved));
      if (!record) return std::unexpected(std::move(record.error()));
      **out = *record;
      return {};
    });
  });
}

int32_t tessoradb_database_clear_quarantine_records_v1(uint64_t database, uint64_t* cleared,
                                                       TessoraDbErrorV1* error) {
  using namespace tessoradb::app::abi;
  return run_owner_export(error, [&]() -> Result<void> {
    auto out = take_output(cleared, quarantine_count_output_null);
    if (!out) return std::unexpected(std::move(out.error()));
    return with_database_entry(database, DatabaseUse::operation,
                               [&](Database& owner) -> Result<void> {
                                 auto count = owner.clear_quarantine_records();
                                 if (!count) return std::unexpected(std::move(count.error()));
                                 **out = *count;
                                 return {};
                               });
  });
}

}  // extern "C"
