// SQL, statement descriptions, checkpoints and status on an extra
// connection of a session: the shared bodies (sql_export_bodies.hpp) over
// the connection frame (interface/connection_calls.hpp).
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "interface/connection_calls.hpp"
#include "interface/exports/sql_export_bodies.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace {

namespace interface = tessoradb::interface;
namespace runtime = tessoradb::runtime;
namespace sql_exports = interface::sql_exports;
using interface::SlotWait;
using sql_exports::CallValue;
using sql_exports::TargetCall;

// The connection is resolved by each call, keeping the entry of its session
// for the report of a commit.
class ExtraConnection {
 public:
  // Only stores the number. Nothing is looked up, so building one cannot fail, and a bad handle
  // shows up as the error of the first call made through it.
  explicit ExtraConnection(std::uint64_t handle) : handle_(handle) {}

  template <class Operation>
  auto call(Operation&& operation) const {
    // Ordinary calls use the connection's busy-timeout waiting mode. The empty optional tells
    // `framed` to leave the stored timeout alone.
    return framed(SlotWait::BusyTimeout, std::forward<Operation>(operation), std::nullopt);
  }

  // Waits for another thread's lease on the session instead of refusing;
  // once set, the timeout is how long the connection's later calls wait.
  template <class Operation>
  auto call_for_busy_timeout(std::uint32_t milliseconds, Operation&& operation) const {
    // The new timeout is handed over apart from the wait mode, because it applies to later calls:
    // this call itself runs under `SlotWait::Wait`, not under `milliseconds`.
    return framed(SlotWait::Wait, std::forward<Operation>(operation), milliseconds);
  }

 private:
  // Resolves the handle, runs the operation on the connection, stores a new timeout if one was
  // given, and returns the value together with the session entry. The return type is spelled out
  // because the body returns both `std::unexpected` and a `TargetCall`, from which `auto` could
  // not deduce one type.
  template <class Operation>
  auto framed(SlotWait wait, Operation&& operation,
              std::optional<std::uint32_t> busy_timeout_set) const
      -> runtime::Result<TargetCall<CallValue<Operation>>> {
    // Resolved afresh on each call and held in a local until the end, so the connection is still
    // at hand for the timeout store after the operation has run.
    auto target = interface::resolve_connection(handle_);
    if (!target) return std::unexpected(std::move(target.error()));
    // `wait` decides how a busy session is handled. The operation is forwarded, hence possibly
    // consumed, so it must not be used again after this line.
    auto value = interface::call_connection(*target, wait, std::forward<Operation>(operation));
    if (!value) return std::unexpected(std::move(value.error()));
    // Reached only when the operation succeeded. If 250 is stored and a call to set 5000 fails,
    // 250 stays in force. The optional also keeps "not given" apart from a timeout of 0, which is
    // stored like any other value.
    if (busy_timeout_set) {
      // The field is atomic with a release store, so a thread that reads the new value with an
      // acquire load also sees the writes made before it.
      target->connection->busy_timeout_ms.store(*busy_timeout_set, std::memory_order_release);
    }
    // The session entry is moved out last, once nothing else needs `target`. It leaves with the
    // value so that the shared body can still report a commit after the call has returned.
    return TargetCall<CallValue<Operation>>{std::move(*value), std::move(target->session)};
  }

  // The raw handle, not a pointer: this object keeps neither the connection nor its session alive
  // between calls.
  std::uint64_t handle_;
};

}  // namespace

// Like the exports below, it wraps the handle in a temporary and leaves the rest to the shared
// body. `error` is passed along too, so checks on arguments and the filling of the error record
// belong there, not here.
extern "C" int32_t tessoradb_runtime_connection_execute_v1(uint64_t connection,
                                                           const TessoraDbRuntimeBytesV1* sql,
                                                           const TessoraDbRuntimeBytesV1* bindings,
                                                           TessoraDbRuntimeBufferV1* rows,
                                                           TessoraDbRuntimeErrorV1* error) {
  return sql_exports::execute(ExtraConnection(connection), sql, bindings, rows, error);
}

extern "C" int32_t tessoradb_runtime_connection_execute_mutation_v1(
    uint64_t connection, const TessoraDbRuntimeBytesV1* sql,
    const TessoraDbRuntimeBytesV1* bindings, TessoraDbRuntimeBufferV1* rows, uint64_t* changes,
    uint32_t* has_last_insert, int64_t* last_insert_rowid, TessoraDbRuntimeErrorV1* error) {
  return sql_exports::execute_mutation(ExtraConnection(connection), sql, bindings, rows, changes,
                                       has_last_insert, last_insert_rowid, error);
}

// `calls`, `count` and `mode` go on unchecked; the array must hold `count` entries.
extern "C" int32_t tessoradb_runtime_connection_transact_v1(
    uint64_t connection, const TessoraDbRuntimeStatementCallV1* calls, uint64_t count,
    uint32_t mode, TessoraDbRuntimeBufferV1* rows, TessoraDbRuntimeErrorV1* error) {
  return sql_exports::transact(ExtraConnection(connection), calls, count, mode, rows, error);
}

extern "C" int32_t tessoradb_runtime_connection_statement_info_v1(
    uint64_t connection, const TessoraDbRuntimeBytesV1* sql, uint32_t* readonly,
    uint32_t* parameter_count, TessoraDbRuntimeErrorV1* error) {
  return sql_exports::statement_info(ExtraConnection(connection), sql, readonly, parameter_count,
                                     error);
}

extern "C" int32_t tessoradb_runtime_connection_statement_metadata_v1(
    uint64_t connection, const TessoraDbRuntimeBytesV1* sql, uint32_t* readonly,
    uint32_t* parameter_count, TessoraDbRuntimeBufferV1* columns, TessoraDbRuntimeErrorV1* error) {
  return sql_exports::statement_metadata(ExtraConnection(connection), sql, readonly,
                                         parameter_count, columns, error);
}

extern "C" int32_t tessoradb_runtime_connection_statement_pragma_v1(
    uint64_t connection, const TessoraDbRuntimeBytesV1* sql, uint32_t* present,
    TessoraDbRuntimeBufferV1* name, uint32_t* has_value, TessoraDbRuntimeErrorV1* error) {
  return sql_exports::statement_pragma(ExtraConnection(connection), sql, present, name, has_value,
                                       error);
}

extern "C" int32_t tessoradb_runtime_connection_statement_readonly_v1(
    uint64_t connection, const TessoraDbRuntimeBytesV1* sql, uint32_t* readonly,
    TessoraDbRuntimeErrorV1* error) {
  return sql_exports::statement_readonly(ExtraConnection(connection), sql, readonly, error);
}

// Presence has its own output because SQLite accepts any 64-bit integer as a rowid, which leaves
// no value free to mean "none".
extern "C" int32_t tessoradb_runtime_connection_last_insert_v1(uint64_t connection,
                                                               uint32_t* present, int64_t* rowid,
                                                               TessoraDbRuntimeErrorV1* error) {
  return sql_exports::last_insert(ExtraConnection(connection), present, rowid, error);
}

extern "C" int32_t tessoradb_runtime_connection_transaction_state_v1(
    uint64_t connection, uint32_t* in_transaction, TessoraDbRuntimeErrorV1* error) {
  return sql_exports::transaction_state(ExtraConnection(connection), in_transaction, error);
}

// Takes 64 bits while `call_for_busy_timeout` takes 32, so the range has to be settled in the
// shared body: 4294967296, for one, does not fit.
extern "C" int32_t tessoradb_runtime_connection_initialize_busy_timeout_v1(
    uint64_t connection, uint64_t milliseconds, TessoraDbRuntimeErrorV1* error) {
  return sql_exports::initialize_busy_timeout(ExtraConnection(connection), milliseconds, error);
}

// `size` is the caller's idea of the record's size and travels with the pointer, as in the two
// status exports below.
extern "C" int32_t tessoradb_runtime_connection_checkpoint_v1(
    uint64_t connection, TessoraDbRuntimeCheckpointResultV1* result, uint32_t size,
    TessoraDbRuntimeErrorV1* error) {
  return sql_exports::checkpoint(ExtraConnection(connection), result, size, error);
}

extern "C" int32_t tessoradb_runtime_connection_checkpoint_status_v1(
    uint64_t connection, TessoraDbRuntimeCheckpointStatusV1* status, uint32_t size,
    TessoraDbRuntimeErrorV1* error) {
  return sql_exports::checkpoint_status(ExtraConnection(connection), status, size, error);
}

extern "C" int32_t tessoradb_runtime_connection_prefetch_status_v1(
    uint64_t connection, TessoraDbRuntimePrefetchStatusV1* status, uint32_t size,
    TessoraDbRuntimeErrorV1* error) {
  return sql_exports::prefetch_status(ExtraConnection(connection), status, size, error);
}
