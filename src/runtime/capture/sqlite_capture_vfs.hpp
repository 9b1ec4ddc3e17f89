// `SqliteCaptureVfs`: what captured execution asks of a connection's capture
// VFS, written once over both profiles. The capture behind it is the one
// SQLite's file traffic reaches; the error is the first one a VFS callback
// recorded since the last clear.
#pragma once

#include <optional>

#include "runtime/capture/transaction_capture.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/prefetch/statement_hint.hpp"

namespace tessoradb::runtime {

class SqliteCaptureVfs {
 public:
  virtual TransactionCapture& transaction_capture() = 0;
  // Moves the pending error out; afterwards none is pending and
  // `failed_only_reading` is false.
  virtual std::optional<TessoraDbRuntimeError> take_error() = 0;
  virtual void clear_error() = 0;
  // The capture's open transaction is marked rollback-only.
  virtual bool rollback_only() = 0;
  // A sparse remote with a native prefetch runtime is attached.
  virtual bool prefetch_enabled() = 0;
  // An error is pending and only reads (or write_capacity_exceeded
  // refusals) failed.
  virtual bool failed_only_reading() = 0;
  // Without a prefetch runtime the hint is discarded and this succeeds.
  virtual Result<void> begin_prefetch_statement(StatementHint hint) = 0;
  // Without a sparse remote this succeeds.
  virtual Result<void> end_prefetch_statement(bool wrote) = 0;
  // A prefetch failure that must not become the result of a statement that
  // already committed: the prefetch runtime keeps it as its terminal
  // failure, so the connection's next statement fails with it. Dropped
  // without a prefetch runtime (nothing could have failed then).
  virtual void defer_prefetch_failure(TessoraDbRuntimeError error) = 0;

 protected:
  SqliteCaptureVfs() = default;
  SqliteCaptureVfs(const SqliteCaptureVfs&) = default;
  SqliteCaptureVfs& operator=(const SqliteCaptureVfs&) = default;
  ~SqliteCaptureVfs() = default;
};

}  // namespace tessoradb::runtime
