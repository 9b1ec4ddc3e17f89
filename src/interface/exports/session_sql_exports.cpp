// SQL, statement inspection, checkpoints and status on a session: the shared
// bodies (sql_export_bodies.hpp) over the session's primary connection
// (interface/primary_connection.hpp), except the session and branch status,
// which read the session itself.
#include <atomic>
#include <cstdint>
#include <utility>

#include "interface/interface_errors.hpp"
#include "interface/lib/call_boundary.hpp"
#include "interface/exports/export_outputs.hpp"
#include "interface/exports/sql_export_bodies.hpp"
#include "interface/primary_connection.hpp"
#include "interface/sessions.hpp"
#include "interface/status_records.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace {

namespace interface = tessoradb::interface;
namespace runtime = tessoradb::runtime;
namespace sql_exports = interface::sql_exports;
using interface::prepare_record;
using runtime::Result;
using sql_exports::CallValue;
using sql_exports::TargetCall;

// One primary-connection call a session-level call; the entry it hands back
// is the one held since the lookup.
class PrimaryConnection {
 public:
  // Only stores the handle and looks nothing up. An unknown session therefore shows up when a body
  // makes its call, after that body has checked its outputs and arguments.
  explicit PrimaryConnection(std::uint64_t session) : session_(session) {}

  // CallValue strips the Result from what the operation returns: one returning Result<bool> gives
  // a TargetCall<bool> here. Beside the value, the TargetCall carries the session entry, through
  // which the bodies report a local commit.
  template <class Operation>
  auto call(Operation&& operation) const -> Result<TargetCall<CallValue<Operation>>> {
    return interface::call_primary_connection(session_, std::forward<Operation>(operation));
  }

  // Waits for another thread's lease as long as the timeout it sets; once
  // set, every later call on the session waits that long.
  template <class Operation>
  auto call_for_busy_timeout(std::uint32_t milliseconds, Operation&& operation) const
      -> Result<TargetCall<CallValue<Operation>>> {
    // The extra argument is the new timeout itself, so this call already waits by the value it is
    // about to set, not by the one in force before.
    auto ran = interface::call_primary_connection(session_, std::forward<Operation>(operation),
                                                  milliseconds);
    if (!ran) return std::unexpected(std::move(ran.error()));
    // Stored only after the operation succeeded, so a failed setting leaves the earlier wait in
    // place. The store is atomic because other threads may use the same session; release order
    // makes what was written before it visible to a thread that loads the value with acquire.
    ran->session->primary_busy_timeout_ms.store(milliseconds, std::memory_order_release);
    return ran;
  }

 private:
  std::uint64_t session_;
};

}  // namespace

extern "C" int32_t tessoradb_runtime_session_execute_v1(uint64_t session,
                                                        const TessoraDbRuntimeBytesV1* sql,
                                                        const TessoraDbRuntimeBytesV1* bindings,
                                                        TessoraDbRuntimeBufferV1* rows,
                                                        TessoraDbRuntimeErrorV1* error) {
  // The temporary target lives until the whole return expression has ended, so the body can hold
  // it by const reference. The other exports built on a shared body rely on the same rule.
  return sql_exports::execute(PrimaryConnection(session), sql, bindings, rows, error);
}

// All four outputs are mandatory, and if one is null the call fails before writing to the others.
// has_last_insert tells a real rowid of 0 from none: without an insert both it and the rowid stay
// 0.
extern "C" int32_t tessoradb_runtime_session_execute_mutation_v1(
    uint64_t session, const TessoraDbRuntimeBytesV1* sql, const TessoraDbRuntimeBytesV1* bindings,
    TessoraDbRuntimeBufferV1* rows, uint64_t* changes, uint32_t* has_last_insert,
    int64_t* last_insert_rowid, TessoraDbRuntimeErrorV1* error) {
  return sql_exports::execute_mutation(PrimaryConnection(session), sql, bindings, rows, changes,
                                       has_last_insert, last_insert_rowid, error);
}

// The mode is checked before the statements are read, so a bad mode is reported first. All the
// statements go to the target in one call, not one call each.
extern "C" int32_t tessoradb_runtime_session_transact_v1(
    uint64_t session, const TessoraDbRuntimeStatementCallV1* calls, uint64_t count, uint32_t mode,
    TessoraDbRuntimeBufferV1* rows, TessoraDbRuntimeErrorV1* error) {
  return sql_exports::transact(PrimaryConnection(session), calls, count, mode, rows, error);
}

// No last insert is a success with present 0, so the host must test present before using rowid.
extern "C" int32_t tessoradb_runtime_session_last_insert_v1(uint64_t session, uint32_t* present,
                                                            int64_t* rowid,
                                                            TessoraDbRuntimeErrorV1* error) {
  return sql_exports::last_insert(PrimaryConnection(session), present, rowid, error);
}

extern "C" int32_t tessoradb_runtime_session_transaction_state_v1(uint64_t session,
                                                                  uint32_t* in_transaction,
                                                                  TessoraDbRuntimeErrorV1* error) {
  return sql_exports::transaction_state(PrimaryConnection(session), in_transaction, error);
}

// The 64-bit value is range-checked before it is narrowed to 32 bits; cast unchecked, 4294967296
// would become 0. This is the one export here that goes through call_for_busy_timeout.
extern "C" int32_t tessoradb_runtime_session_initialize_busy_timeout_v1(
    uint64_t session, uint64_t milliseconds, TessoraDbRuntimeErrorV1* error) {
  return sql_exports::initialize_busy_timeout(PrimaryConnection(session), milliseconds, error);
}

// Each output that is not null is zeroed before a null one is refused: with parameter_count null,
// readonly still becomes 0 and the call then fails.
extern "C" int32_t tessoradb_runtime_session_statement_info_v1(uint64_t session,
                                                               const TessoraDbRuntimeBytesV1* sql,
                                                               uint32_t* readonly,
                                                               uint32_t* parameter_count,
                                                               TessoraDbRuntimeErrorV1* error) {
  return sql_exports::statement_info(PrimaryConnection(session), sql, readonly, parameter_count,
                                     error);
}

// The column buffer is built before an output is filled in, so if that fails, all three keep their
// empty values.
extern "C" int32_t tessoradb_runtime_session_statement_metadata_v1(
    uint64_t session, const TessoraDbRuntimeBytesV1* sql, uint32_t* readonly,
    uint32_t* parameter_count, TessoraDbRuntimeBufferV1* columns, TessoraDbRuntimeErrorV1* error) {
  return sql_exports::statement_metadata(PrimaryConnection(session), sql, readonly,
                                         parameter_count, columns, error);
}

extern "C" int32_t tessoradb_runtime_session_statement_pragma_v1(
    uint64_t session, const TessoraDbRuntimeBytesV1* sql, uint32_t* present,
    TessoraDbRuntimeBufferV1* name, uint32_t* has_value, TessoraDbRuntimeErrorV1* error) {
  return sql_exports::statement_pragma(PrimaryConnection(session), sql, present, name, has_value,
                                       error);
}

// The text is borrowed, not copied, so the host must keep the bytes unchanged until the call
// returns.
extern "C" int32_t tessoradb_runtime_session_statement_readonly_v1(
    uint64_t session, const TessoraDbRuntimeBytesV1* sql, uint32_t* readonly,
    TessoraDbRuntimeErrorV1* error) {
  return sql_exports::statement_readonly(PrimaryConnection(session), sql, readonly, error);
}

// The result record and the size the host states for it are checked first, so a bad record fails
// the call before a checkpoint is started.
extern "C" int32_t tessoradb_runtime_session_checkpoint_v1(
    uint64_t session, TessoraDbRuntimeCheckpointResultV1* result, uint32_t size,
    TessoraDbRuntimeErrorV1* error) {
  return sql_exports::checkpoint(PrimaryConnection(session), result, size, error);
}

extern "C" int32_t tessoradb_runtime_session_checkpoint_status_v1(
    uint64_t session, TessoraDbRuntimeCheckpointStatusV1* status, uint32_t size,
    TessoraDbRuntimeErrorV1* error) {
  return sql_exports::checkpoint_status(PrimaryConnection(session), status, size, error);
}

// A connection opened without prefetch options is no error: the call succeeds and the record says
// present 0.
extern "C" int32_t tessoradb_runtime_session_prefetch_status_v1(
    uint64_t session, TessoraDbRuntimePrefetchStatusV1* status, uint32_t size,
    TessoraDbRuntimeErrorV1* error) {
  return sql_exports::prefetch_status(PrimaryConnection(session), status, size, error);
}

extern "C" int32_t tessoradb_runtime_session_status_v1(uint64_t session,
                                                       TessoraDbRuntimeSessionStatusV1* status,
                                                       uint32_t size,
                                                       TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto record = prepare_record(status, size, "session status");
    if (!record) return std::unexpected(std::move(record.error()));
    // The entry is declared before the lock and so destroyed after it, which keeps the session
    // alive until the lock on it is gone.
    auto entry = interface::lookup_session(session);
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto held = interface::lock_for_observation(**entry);
    if (!held) return std::unexpected(std::move(held.error()));
    // Written while the lock is still held, so the closed flag and the exact revision describe the
    // same moment.
    interface::write_session_status(**record, held->slot().closed, held->slot().exact_revision);
    return {};
  });
}

extern "C" int32_t tessoradb_runtime_session_branch_status_v1(
    uint64_t session, TessoraDbRuntimeBranchStatusV1* status, uint32_t size,
    TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto record = prepare_record(status, size, "status");
    if (!record) return std::unexpected(std::move(record.error()));
    // The operation gets the SqliteSession itself, not the const SqliteSessionRuntime the shared
    // bodies work on. Its status is brought out as a value, and the host's record is filled in
    // only after the observation has returned.
    auto branch = interface::observe_idle_session(
        session, [](runtime::SqliteSession& runtime) { return runtime.status(); });
    if (!branch) return std::unexpected(std::move(branch.error()));
    // Writing this record can fail too, so its Result is returned as the outcome of the export.
    return interface::write_branch_status(**record, *branch);
  });
}
