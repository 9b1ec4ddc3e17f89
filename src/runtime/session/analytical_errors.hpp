// The errors of analytical readers, snapshots and cursors, made in one place
// so that every path reporting one of them uses the same kind and text.
#pragma once

#include <cstdint>

#include "runtime/domain/error.hpp"

namespace tessoradb::runtime::analytical_errors {

// contract_violation: a reader count outside 1 to `limit`.
TessoraDbRuntimeError reader_count_out_of_range(std::uint64_t limit);
// contract_violation: the branch holds a rebase whose replay has not ended.
TessoraDbRuntimeError replay_incomplete();
// internal_failure: a pin or reset reached a connection that is no reader.
TessoraDbRuntimeError not_read_only();
// internal_failure: a reset failed and closing the reader failed too.
TessoraDbRuntimeError cleanup_failed(const TessoraDbRuntimeError& reset,
                                     const TessoraDbRuntimeError& close);
// contract_violation: a reader index at or past the snapshot's count.
TessoraDbRuntimeError reader_outside_snapshot();
// storage_unavailable: the snapshot gave its readers back.
TessoraDbRuntimeError snapshot_closed();

// contract_violation: a single statement while cursors are open.
TessoraDbRuntimeError execute_with_open_cursors();
// read_only_revision: a transaction statement, or one SQLite would not
// call read-only.
TessoraDbRuntimeError read_only_statements_only();
// contract_violation: the reader holds `limit` cursors already.
TessoraDbRuntimeError too_many_cursors(std::uint64_t limit);
// contract_violation: a batch size outside 1 to `limit`.
TessoraDbRuntimeError batch_size_out_of_range(std::uint64_t limit);
// internal_failure: the reader's connection has no capture VFS.
TessoraDbRuntimeError no_capture_profile();
// storage_unavailable: the reader's SQLite connection is gone.
TessoraDbRuntimeError reader_closed();
// storage_unavailable: the handle was closed, or the reader no longer holds
// the cursor.
TessoraDbRuntimeError cursor_closed();
// internal_failure: the reader left its pinned transaction or bracket.
TessoraDbRuntimeError lost_pinned_snapshot();
// internal_failure: the reader's cursor ids ran out.
TessoraDbRuntimeError cursor_ids_exhausted();
// internal_failure: a new cursor's id was found taken.
TessoraDbRuntimeError cursor_id_reused();
// internal_failure: a cursor read for a batch found its id taken.
TessoraDbRuntimeError active_cursor_id_reused();

}  // namespace tessoradb::runtime::analytical_errors
