// The helpers of the result records and the two string-list readers.
#include <memory>

#include "app/abi/export_frame.hpp"
#include "app/abi/result_records.hpp"
#include "app/abi/string_lists.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {
namespace {

// Ignores a null record. The record's type selects the write_initial overload, so a type without
// one does not compile.
template <class Record>
void init_record(Record* record) noexcept {
  if (record != nullptr) write_initial(*record);
}

}  // namespace
}  // namespace tessoradb::app::abi

using tessoradb::app::Result;
using tessoradb::app::abi::init_record;

// The generated functions stand at global scope and call init_record unqualified, so they rely on
// the using-declaration above. No initial function is passed, because the record type alone
// decides the contents.
#define TESSORADB_RESULT_RECORD_HELPERS(name, type)          \
  extern "C" void tessoradb_##name##_init_v1(type* record) { \
    init_record(record);                                     \
  }                                                          \
  extern "C" uint32_t tessoradb_##name##_size_v1(void) {     \
    return sizeof(type);                                     \
  }

// These are the types write_initial is overloaded for; a new record needs its overload before a
// line here will compile.
TESSORADB_RESULT_RECORD_HELPERS(execute_result, TessoraDbExecuteResultV1)
TESSORADB_RESULT_RECORD_HELPERS(checkpoint_result, TessoraDbCheckpointResultV1)
TESSORADB_RESULT_RECORD_HELPERS(statement_admission, TessoraDbStatementAdmissionV1)
TESSORADB_RESULT_RECORD_HELPERS(database_status, TessoraDbDatabaseStatusV1)
TESSORADB_RESULT_RECORD_HELPERS(connection_status, TessoraDbConnectionStatusV1)
TESSORADB_RESULT_RECORD_HELPERS(snapshot_status, TessoraDbSnapshotStatusV1)
TESSORADB_RESULT_RECORD_HELPERS(remote_status, TessoraDbRemoteStatusV1)
TESSORADB_RESULT_RECORD_HELPERS(collection_report, TessoraDbCollectionReportV1)
TESSORADB_RESULT_RECORD_HELPERS(key_rotation_report, TessoraDbKeyRotationReportV1)
TESSORADB_RESULT_RECORD_HELPERS(sync_result, TessoraDbSyncResultV1)
TESSORADB_RESULT_RECORD_HELPERS(conflict_resolution, TessoraDbConflictResolutionV1)

#undef TESSORADB_RESULT_RECORD_HELPERS

extern "C" int32_t tessoradb_sync_result_release_v1(TessoraDbSyncResultV1* result) {
  // There is no error record here, so the result is only 0 or 1. Null means there was nothing to
  // release and counts as success.
  if (result == nullptr) return 0;
  // Compared before any handle is read: in a record that was never initialised, or has another
  // layout, those fields mean nothing. Such a record is left as it is and nothing is freed.
  if (result->size != sizeof(TessoraDbSyncResultV1)) return 1;
  return tessoradb::app::abi::release_sync_result_contents(*result) ? 1 : 0;
}

// Follows the same rules as tessoradb_sync_result_release_v1: null gives 0, a wrong size gives 1
// with nothing freed, and otherwise 1 means that some list could not be freed.
extern "C" int32_t tessoradb_conflict_resolution_release_v1(
    TessoraDbConflictResolutionV1* resolution) {
  if (resolution == nullptr) return 0;
  if (resolution->size != sizeof(TessoraDbConflictResolutionV1)) return 1;
  return tessoradb::app::abi::release_conflict_resolution_contents(*resolution) ? 1 : 0;
}

extern "C" int32_t tessoradb_string_list_count_v1(uint64_t list, uint64_t* count,
                                                  TessoraDbErrorV1* error) {
  using namespace tessoradb::app::abi;
  return run_export(error, [&]() -> Result<void> {
    auto out = take_output(count, string_list_count_output_null);
    if (!out) return std::unexpected(std::move(out.error()));
    // Handle 0 stands for an empty list, so it succeeds without a lookup.
    if (list == 0) return {};
    auto texts = lookup_string_list(list);
    if (!texts) return std::unexpected(std::move(texts.error()));
    **out = (*texts)->size();
    return {};
  });
}

// The slice borrows the registered text: the list never changes and lives
// until its owning record is released, so the bytes stay where they are.
extern "C" int32_t tessoradb_string_list_get_v1(uint64_t list, uint64_t index,
                                                TessoraDbSliceV1* value, TessoraDbErrorV1* error) {
  using namespace tessoradb::app::abi;
  return run_export(error, [&]() -> Result<void> {
    auto out = take_output(value, string_list_value_output_null);
    if (!out) return std::unexpected(std::move(out.error()));
    // An empty list has no valid index, so handle 0 is an error here although counting it
    // succeeds.
    if (list == 0) return std::unexpected(empty_string_list_has_no_values());
    auto texts = lookup_string_list(list);
    if (!texts) return std::unexpected(std::move(texts.error()));
    // Compared at 64 bits before the cast below. Where size_t has 32 bits, an index of 4294967296
    // would otherwise be cut to 0 and return the first text.
    if (index >= (*texts)->size()) return std::unexpected(string_list_index_out_of_bounds());
    const std::string& text = (**texts)[static_cast<std::size_t>(index)];
    // For an empty text the slice stays as take_output left it, and no pointer into the empty
    // string is handed out.
    if (!text.empty()) {
      **out = TessoraDbSliceV1{reinterpret_cast<const uint8_t*>(text.data()), text.size()};
    }
    return {};
  });
}
