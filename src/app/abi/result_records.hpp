// The records in which exports report what they did: their initial contents
// (what init writes, and what an output holds from the frame's output check
// until the export fills it), the check of a record output, and the release
// of what a sync result or conflict resolution holds.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/abi/abi_errors.hpp"
#include "app/sdk/tessoradb_error.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {

// Writes the record's initial contents: its size, then zeros, except the
// embedded headers of the connection status ({112, 1} at 24, {192, 1} at
// 136) and the empty error record at 88 of the sync result.
void write_initial(TessoraDbExecuteResultV1& record) noexcept;
void write_initial(TessoraDbCheckpointResultV1& record) noexcept;
void write_initial(TessoraDbStatementAdmissionV1& record) noexcept;
void write_initial(TessoraDbDatabaseStatusV1& record) noexcept;
void write_initial(TessoraDbConnectionStatusV1& record) noexcept;
void write_initial(TessoraDbSnapshotStatusV1& record) noexcept;
void write_initial(TessoraDbRemoteStatusV1& record) noexcept;
void write_initial(TessoraDbCollectionReportV1& record) noexcept;
void write_initial(TessoraDbKeyRotationReportV1& record) noexcept;
void write_initial(TessoraDbSyncResultV1& record) noexcept;
void write_initial(TessoraDbConflictResolutionV1& record) noexcept;

// The frame's check of a record output named `name`: not null, declared
// size exactly the record's; then it holds its initial contents.
template <class Record>
Result<Record*> take_record_output(Record* output, std::uint32_t declared_size,
                                   std::string_view name) {
  if (output == nullptr) return std::unexpected(null_record_output(name));
  if (declared_size != sizeof(Record)) return std::unexpected(wrong_record_output_size(name));
  write_initial(*output);
  return output;
}

// Frees the lists and buffers the record holds, every one whatever happens
// to the others, then writes its initial contents: whether anything could
// not be freed. The size check is the caller's.
bool release_sync_result_contents(TessoraDbSyncResultV1& record) noexcept;
bool release_conflict_resolution_contents(TessoraDbConflictResolutionV1& record) noexcept;

}  // namespace tessoradb::app::abi
