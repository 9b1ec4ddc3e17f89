# Each area of src/runtime includes only itself and the areas below it. The
# floors, lowest first (an area may include the areas listed on its line):
#
#   platform  files, locks, named threads, thread identity, PoisonableMutex
#   domain    names, errors, bytes, encodings, records
#   storage   local store and bucket adapters
#   owner     owner threads, queues, reply channels, the admission gate
#   remote    reading and verifying the bucket
#   sync      publication plans, rebase and quarantine records, their ports
#   branch    the records of the branch, LocalBranch, BranchAccess
#   prefetch  sparse reads and the installation of fetched pieces
#   capture   the VFSes and the transaction captures
#   sql       the SQLite connection and captured execution
#   session   the session and connection runtimes
#
# Above the runtime stand the top-level areas of src/. Each may include every
# area of the runtime, the public headers (tessoradb/) and itself; nothing in
# src/runtime includes one of them:
#
#   interface  the runtime interface: call boundary, registries, buffers,
#              host adapters and the tessoradb_runtime_*_v1 exports
#   analytics  the DuckDB bridge: loading, admission, the result buffer,
#              the analytical runtime, its queries and the table scan
#   app        the application SDK: the runtime-interface client
#              (app/integrator), the application model (app/sdk) and the
#              application C ABI (app/abi)
#
# The interface also includes analytics (its analytical exports own the
# DuckDB runtimes); analytics never includes the interface.
#
# The application SDK reaches the runtime only through the runtime interface's
# C functions, as a foreign host would: of the runtime it includes just the
# platform layer and domain's neutral helpers (message formatting, UTF-8,
# bytes). Only app/abi includes the interface, for the runtime-owned buffers
# its error records hand out, the storage-callback marker, and the mark that
# tells the runtime's exports its SQL text was already checked as UTF-8.
#
# A new area gets its line in the issue that brings it.
cmake_minimum_required(VERSION 3.25)

set(allowed_platform "platform")
set(allowed_domain "domain")
set(allowed_storage "storage;domain;platform")
set(allowed_owner "owner;domain;platform")
set(allowed_remote "remote;storage;domain;platform")
set(allowed_sync "sync;remote;storage;domain;platform")
set(allowed_branch "branch;sync;remote;owner;storage;domain;platform")
set(allowed_prefetch "prefetch;branch;sync;remote;owner;storage;domain;platform")
set(allowed_capture "capture;prefetch;branch;sync;remote;owner;storage;domain;platform")
set(allowed_sql "sql;capture;prefetch;branch;sync;remote;owner;storage;domain;platform")
set(allowed_session
    "session;sql;capture;prefetch;branch;sync;remote;owner;storage;domain;platform")

set(runtime_areas
    "session;sql;capture;prefetch;branch;sync;remote;owner;storage;domain;platform")
set(upper_areas "interface;analytics;app")
set(upper_allowed_interface "analytics")
set(upper_allowed_analytics "")
set(upper_allowed_app "")
set(upper_allowed_app_abi "interface")
set(upper_runtime_interface "${runtime_areas}")
set(upper_runtime_analytics "${runtime_areas}")
set(upper_runtime_app "platform;domain")

set(violations 0)

file(GLOB_RECURSE files "${SRC}/runtime/*.hpp" "${SRC}/runtime/*.cpp")
foreach(file IN LISTS files)
  file(RELATIVE_PATH relative "${SRC}/runtime" "${file}")
  string(REGEX MATCH "^[a-z_]+" area "${relative}")
  if(NOT DEFINED allowed_${area})
    message(SEND_ERROR "src/runtime/${relative}: area '${area}' has no floor in this check")
    math(EXPR violations "${violations} + 1")
    continue()
  endif()
  file(STRINGS "${file}" includes REGEX "^#include \"runtime/")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "runtime/([a-z_]+)/" _ "${line}")
    if(NOT CMAKE_MATCH_1 IN_LIST allowed_${area})
      message(SEND_ERROR "src/runtime/${relative}: ${area} may not include ${line}")
      math(EXPR violations "${violations} + 1")
    endif()
  endforeach()
  foreach(upper IN LISTS upper_areas)
    file(STRINGS "${file}" upward REGEX "^#include \"${upper}/")
    foreach(line IN LISTS upward)
      message(SEND_ERROR "src/runtime/${relative}: the runtime may not include ${line}")
      math(EXPR violations "${violations} + 1")
    endforeach()
  endforeach()
endforeach()

foreach(upper IN LISTS upper_areas)
  file(GLOB_RECURSE files "${SRC}/${upper}/*.hpp" "${SRC}/${upper}/*.cpp")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH relative "${SRC}" "${file}")
    set(allowed_tops ${upper_allowed_${upper}})
    if(relative MATCHES "^app/abi/")
      list(APPEND allowed_tops ${upper_allowed_app_abi})
    endif()
    file(STRINGS "${file}" includes REGEX "^#include \"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX MATCH "^#include \"([a-z_]+)/([a-z_]+/)?" _ "${line}")
      set(top "${CMAKE_MATCH_1}")
      string(REGEX REPLACE "/$" "" second "${CMAKE_MATCH_2}")
      if(top STREQUAL upper OR top STREQUAL "tessoradb" OR top IN_LIST allowed_tops)
        continue()
      elseif(top STREQUAL "runtime" AND second IN_LIST upper_runtime_${upper})
        continue()
      endif()
      message(SEND_ERROR "src/${relative}: ${upper} may not include ${line}")
      math(EXPR violations "${violations} + 1")
    endforeach()
  endforeach()
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) break the floors of src/")
endif()
