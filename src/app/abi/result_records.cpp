/*
 * Sets result records to their starting contents and frees what the sync result and the conflict
 * resolution hold. Each overload zeroes the record and stamps its size, and two then fill in
 * embedded records. Both release functions finish with write_initial, so a released record keeps
 * no old handle that a second release could free again.
 */
#include "app/abi/result_records.hpp"

#include "app/abi/export_frame.hpp"
#include "app/abi/string_lists.hpp"

namespace tessoradb::app::abi {

namespace {

// Size first, every other byte zero.
template <class Record>
void write_sized_zeros(Record& record) noexcept {
  // Clears the size too, so the size must be set after it.
  record = Record{};
  record.size = sizeof(Record);
}

}  // namespace

void write_initial(TessoraDbExecuteResultV1& record) noexcept {
  write_sized_zeros(record);
}

void write_initial(TessoraDbCheckpointResultV1& record) noexcept {
  write_sized_zeros(record);
}

void write_initial(TessoraDbStatementAdmissionV1& record) noexcept {
  write_sized_zeros(record);
}

void write_initial(TessoraDbDatabaseStatusV1& record) noexcept {
  write_sized_zeros(record);
}

void write_initial(TessoraDbConnectionStatusV1& record) noexcept {
  write_sized_zeros(record);
  // The embedded records carry headers of their own, with their own sizes and not the outer
  // record's. They are written after the zeroing, which would erase them.
  record.checkpoint.size = sizeof(TessoraDbRuntimeCheckpointStatusV1);
  record.checkpoint.version = 1;
  record.prefetch.size = sizeof(TessoraDbRuntimePrefetchStatusV1);
  record.prefetch.version = 1;
}

void write_initial(TessoraDbSnapshotStatusV1& record) noexcept {
  write_sized_zeros(record);
}

void write_initial(TessoraDbRemoteStatusV1& record) noexcept {
  write_sized_zeros(record);
}

void write_initial(TessoraDbCollectionReportV1& record) noexcept {
  write_sized_zeros(record);
}

void write_initial(TessoraDbKeyRotationReportV1& record) noexcept {
  write_sized_zeros(record);
}

void write_initial(TessoraDbSyncResultV1& record) noexcept {
  write_sized_zeros(record);
  record.error = kEmptyErrorRecord;
}

void write_initial(TessoraDbConflictResolutionV1& record) noexcept {
  write_sized_zeros(record);
}

bool release_sync_result_contents(TessoraDbSyncResultV1& record) noexcept {
  // `failed` stands last in each line so that the call before it always runs; with `failed ||`
  // first, one failure would skip and leak the rest. The list helper returns true on success and
  // the buffer helper true on failure, hence the `!` on the lists alone.
  bool failed = !remove_string_list(record.first_list);
  failed = !remove_string_list(record.second_list) || failed;
  failed = release_buffer_failed(record.text) || failed;
  failed = release_buffer_failed(record.error.code) || failed;
  failed = release_buffer_failed(record.error.message) || failed;
  failed = release_buffer_failed(record.error.hint) || failed;
  // Comes last because it overwrites the handles the calls above need.
  write_initial(record);
  return failed;
}

bool release_conflict_resolution_contents(TessoraDbConflictResolutionV1& record) noexcept {
  // This record holds four lists and no buffers; failures are gathered as in
  // release_sync_result_contents.
  bool failed = !remove_string_list(record.first_transaction_ids);
  failed = !remove_string_list(record.second_transaction_ids) || failed;
  failed = !remove_string_list(record.quarantined_transaction_ids) || failed;
  failed = !remove_string_list(record.third_transaction_ids) || failed;
  write_initial(record);
  return failed;
}

}  // namespace tessoradb::app::abi
