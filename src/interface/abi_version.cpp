/*
 * Reports ABI version 1 to callers through a C-linkage function.
 */
#include "tessoradb/tessoradb_runtime.h"

extern "C" uint32_t tessoradb_runtime_abi_version_v1(void) {
  return 1;
}
