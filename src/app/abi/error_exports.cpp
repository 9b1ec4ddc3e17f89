// The versions, the error record's helpers, the release of one buffer and
// the storage-callback probe: record helpers, which run no frame.
#include "app/abi/export_frame.hpp"
#include "interface/lib/storage_callback.hpp"
#include "tessoradb/tessoradb.h"

using tessoradb::app::abi::kEmptyErrorRecord;
using tessoradb::app::abi::release_buffer_failed;

extern "C" uint32_t tessoradb_application_abi_version_v1(void) {
  return 1;
}

extern "C" uint32_t tessoradb_c_sdk_version_v1(void) {
  return 1;
}

extern "C" void tessoradb_error_init_v1(TessoraDbErrorV1* error) {
  if (error != nullptr) *error = kEmptyErrorRecord;
}

extern "C" uint32_t tessoradb_error_size_v1(void) {
  return sizeof(TessoraDbErrorV1);
}

// All three buffers are attempted whatever happens to the others, and the
// record is emptied even when one of them failed, so a second release of
// the same record finds nothing left and answers 0.
extern "C" int32_t tessoradb_error_release_v1(TessoraDbErrorV1* error) {
  if (error == nullptr) return 0;
  if (error->size != sizeof(TessoraDbErrorV1) || error->version != 1) return 1;
  bool failed = release_buffer_failed(error->code);
  failed = release_buffer_failed(error->message) || failed;
  failed = release_buffer_failed(error->hint) || failed;
  *error = kEmptyErrorRecord;
  return failed ? 1 : 0;
}

extern "C" int32_t tessoradb_buffer_release_v1(TessoraDbBufferV1* buffer) {
  if (buffer == nullptr) return 0;
  return release_buffer_failed(*buffer) ? 1 : 0;
}

extern "C" int32_t tessoradb_internal_storage_callback_active_v1(void) {
  return tessoradb::interface::storage_callback_active() ? 1 : 0;
}
