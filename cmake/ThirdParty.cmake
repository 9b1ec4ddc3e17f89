# SQLite and zstd, compiled by us with pinned options, static and hidden.
# Warnings are ours to fix, not theirs: third-party code gets no -Werror.

add_library(tdb_sqlite3 STATIC "${TDB_SQLITE_DIR}/sqlite3.c")
target_include_directories(tdb_sqlite3 SYSTEM PUBLIC "${TDB_SQLITE_DIR}")
target_compile_definitions(tdb_sqlite3 PUBLIC
  SQLITE_THREADSAFE=1
  SQLITE_ENABLE_PREUPDATE_HOOK
  SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_OMIT_SHARED_CACHE
  SQLITE_OMIT_UTF16
  SQLITE_DEFAULT_PAGE_SIZE=4096
  SQLITE_MAX_PAGE_SIZE=65536
  SQLITE_MAX_ATTACHED=10
  SQLITE_TEMP_STORE=1
  SQLITE_DEFAULT_MMAP_SIZE=0)
target_compile_options(tdb_sqlite3 PRIVATE -w ${TESSORADB_RUNTIME_COMPILE_OPTIONS})
set_target_properties(tdb_sqlite3 PROPERTIES
  POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
target_link_libraries(tdb_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)

file(GLOB TDB_ZSTD_SOURCES
  "${TDB_ZSTD_DIR}/common/*.c"
  "${TDB_ZSTD_DIR}/compress/*.c"
  "${TDB_ZSTD_DIR}/decompress/*.c"
  "${TDB_ZSTD_DIR}/decompress/*.S")
add_library(tdb_zstd STATIC ${TDB_ZSTD_SOURCES})
target_include_directories(tdb_zstd SYSTEM PUBLIC "${TDB_ZSTD_DIR}")
target_compile_definitions(tdb_zstd
  PUBLIC ZSTD_STATIC_LINKING_ONLY
  PRIVATE ZSTDLIB_VISIBLE= ZSTDERRORLIB_VISIBLE= ZDICTLIB_VISIBLE=)
target_compile_options(tdb_zstd PRIVATE -w ${TESSORADB_RUNTIME_COMPILE_OPTIONS})
set_target_properties(tdb_zstd PROPERTIES
  POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
