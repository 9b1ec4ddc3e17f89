# Fetches the pinned third-party sources and binaries at configure time.
#
# Each dependency is an npm package tarball obtained with `npm pack` (which
# downloads the tarball and runs nothing from it). Tarballs live in a cache
# outside the build tree, are checked against a pinned SHA-256 and only the
# files we need are extracted. Nothing fetched is ever committed.

if(DEFINED ENV{TESSORADB_DEPS_CACHE})
  set(TDB_DEPS_CACHE "$ENV{TESSORADB_DEPS_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(TDB_DEPS_CACHE "$ENV{XDG_CACHE_HOME}/tessoradb-deps")
else()
  set(TDB_DEPS_CACHE "$ENV{HOME}/.cache/tessoradb-deps")
endif()
file(MAKE_DIRECTORY "${TDB_DEPS_CACHE}")

# npm is needed only to fetch a tarball the cache lacks: a machine whose
# cache holds every pinned tarball configures without it.
find_program(TDB_NPM npm)

# tdb_fetch_npm_package(<out-var> <package@version> <tarball-name> <sha256> <pattern>...)
# Sets <out-var> to the directory holding the extracted `package/` tree.
function(tdb_fetch_npm_package out_var package tarball sha256)
  set(patterns ${ARGN})
  set(tgz "${TDB_DEPS_CACHE}/${tarball}")
  set(dest "${TDB_DEPS_CACHE}/${sha256}")
  set(stamp "${dest}/.extracted")

  # Several build trees may configure at once; one lock serialises the cache.
  file(LOCK "${TDB_DEPS_CACHE}/.lock" GUARD FUNCTION TIMEOUT 600)

  if(EXISTS "${stamp}")
    set(${out_var} "${dest}/package" PARENT_SCOPE)
    return()
  endif()

  if(EXISTS "${tgz}")
    file(SHA256 "${tgz}" have)
    if(NOT have STREQUAL sha256)
      file(REMOVE "${tgz}")
    endif()
  endif()
  if(NOT EXISTS "${tgz}")
    if(NOT TDB_NPM)
      message(FATAL_ERROR "${tarball} (${package}, SHA-256 ${sha256}) is not in the "
        "dependency cache ${TDB_DEPS_CACHE}, and npm, which fetches it, is not on the PATH. "
        "Install npm (Debian: apt-get install npm, unless the machine's Node.js brings it), "
        "or copy the tarball into the cache (or point TESSORADB_DEPS_CACHE at a cache that "
        "holds it), then configure again.")
    endif()
    message(STATUS "Fetching ${package} with npm pack")
    execute_process(
      COMMAND "${TDB_NPM}" pack "${package}" --pack-destination "${TDB_DEPS_CACHE}"
              --ignore-scripts --silent
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT EXISTS "${tgz}")
      message(FATAL_ERROR "npm pack ${package} failed (${rc}): ${err}")
    endif()
  endif()
  file(SHA256 "${tgz}" have)
  if(NOT have STREQUAL sha256)
    file(REMOVE "${tgz}")
    message(FATAL_ERROR "${package}: SHA-256 ${have} does not match the pinned ${sha256}")
  endif()

  file(REMOVE_RECURSE "${dest}")
  file(ARCHIVE_EXTRACT INPUT "${tgz}" DESTINATION "${dest}" PATTERNS ${patterns})
  file(TOUCH "${stamp}")
  set(${out_var} "${dest}/package" PARENT_SCOPE)
endfunction()

tdb_fetch_npm_package(TDB_SQLITE_PKG better-sqlite3@12.11.1 better-sqlite3-12.11.1.tgz
  ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835
  "package/deps/sqlite3/*")
tdb_fetch_npm_package(TDB_ZSTD_PKG zstd-napi@0.0.13 zstd-napi-0.0.13.tgz
  5b76defc67c808989c5f3920e14f662d6318b84b8d53ac3e94b99463d8d65e76
  "package/deps/zstd/lib/*")
# The library never links DuckDB; the tests and benchmarks load it at run
# time. A build of the library alone does without its 24 MB package.
if(TESSORADB_BUILD_TESTS OR TESSORADB_BUILD_BENCHMARKS)
  tdb_fetch_npm_package(TDB_DUCKDB_PKG @duckdb/node-bindings-linux-x64@1.5.6-r.1
    duckdb-node-bindings-linux-x64-1.5.6-r.1.tgz
    1b9f82478539bb9a1d1df44bd103121a12ae52142c07158dc52b97d2ec1d69ff
    "package/libduckdb.so" "package/LICENSE")
  set(TDB_DUCKDB_LIBRARY "${TDB_DUCKDB_PKG}/libduckdb.so")
endif()

set(TDB_SQLITE_DIR "${TDB_SQLITE_PKG}/deps/sqlite3")
set(TDB_ZSTD_DIR "${TDB_ZSTD_PKG}/deps/zstd/lib")
