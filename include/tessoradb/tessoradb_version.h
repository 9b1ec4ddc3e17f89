/* The library's version. The build reads these lines to name the shared
   library (libtessoradb.so.MAJOR, then MAJOR.MINOR.PATCH) and the CMake and
   pkg-config packages, so a program compiled against this header and the
   library it loads agree on the major version. */
#ifndef TESSORADB_VERSION_H
#define TESSORADB_VERSION_H

#define TESSORADB_VERSION_MAJOR 0
#define TESSORADB_VERSION_MINOR 1
#define TESSORADB_VERSION_PATCH 0
/* "MAJOR.MINOR.PATCH", and the same as one number for comparisons. */
#define TESSORADB_VERSION "0.1.0"
#define TESSORADB_VERSION_NUMBER \
  (TESSORADB_VERSION_MAJOR * 1000000 + TESSORADB_VERSION_MINOR * 1000 + TESSORADB_VERSION_PATCH)

#endif
