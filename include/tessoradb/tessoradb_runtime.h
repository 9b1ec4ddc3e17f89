/* TessoraDB runtime interface (tessoradb_runtime_*_v1). */
#ifndef TESSORADB_RUNTIME_H
#define TESSORADB_RUNTIME_H

#include <stdint.h>

#include "tessoradb/tessoradb_export.h"

TESSORADB_EXTERN_C_BEGIN

/* The version of the runtime interface's record layouts and calling
   conventions; always 1 for the _v1 functions. */
TESSORADB_EXPORT uint32_t tessoradb_runtime_abi_version_v1(void);

TESSORADB_EXTERN_C_END

#endif
