// The interface version, the error record and the release of buffers.
#include "interface/lib/buffers.hpp"
#include "interface/lib/call_boundary.hpp"
#include "tessoradb/tessoradb_runtime.h"

using tessoradb::interface::release_buffer;
using tessoradb::interface::reset_error_record;
using tessoradb::interface::run_export;

extern "C" uint32_t tessoradb_runtime_abi_version_v1(void) {
  return 1;
}

extern "C" void tessoradb_runtime_error_init_v1(TessoraDbRuntimeErrorV1* error) {
  reset_error_record(error);
}

extern "C" uint32_t tessoradb_runtime_error_size_v1(void) {
  return sizeof(TessoraDbRuntimeErrorV1);
}

// The token is passed by value, so a host may release the message of the very
// record it passes here: the record is reset first, the block freed after.
extern "C" int32_t tessoradb_runtime_buffer_release_v1(uint64_t token,
                                                       TessoraDbRuntimeErrorV1* error) {
  return run_export(error, [&] { return release_buffer(token); });
}
