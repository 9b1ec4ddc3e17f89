// The fixed-size records the checkpoint and status exports fill. Each
// `clear_*` writes the header and zeros (what a failed call leaves behind);
// each `write_*` fills the whole record from the runtime's report.
#pragma once

#include <optional>

#include "runtime/branch/local_branch/branch_status.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/prefetch/prefetch_runtime.hpp"
#include "runtime/session/checkpoint_policy.hpp"
#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"
#include "runtime/sync/collection.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {

template <class Record>
void clear_record(Record& record) noexcept {
  record = Record{};
  record.size = sizeof(Record);
  record.version = 1;
}

void write_checkpoint_result(TessoraDbRuntimeCheckpointResultV1& record,
                             const runtime::CheckpointCounts& counts) noexcept;
// Absent: `available` 0 and zeros.
void write_checkpoint_status(TessoraDbRuntimeCheckpointStatusV1& record,
                             const std::optional<runtime::CheckpointStatus>& status) noexcept;
// Absent: `present` 0 and zeros.
void write_prefetch_status(TessoraDbRuntimePrefetchStatusV1& record,
                           const std::optional<runtime::PrefetchStatus>& status) noexcept;
// Absent: `available` 0 and zeros. Floors as their raw digest bytes.
void write_collection_report(TessoraDbRuntimeCollectionReportV1& record,
                             const std::optional<runtime::CollectionReport>& report) noexcept;
void write_session_status(TessoraDbRuntimeSessionStatusV1& record, bool closed,
                          bool exact_revision) noexcept;
// internal_failure for a rebase phase the record has no number for; the
// record is then left cleared.
runtime::Result<void> write_branch_status(TessoraDbRuntimeBranchStatusV1& record,
                                          const runtime::BranchStatus& status);

}  // namespace tessoradb::interface
