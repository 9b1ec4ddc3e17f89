# Unity builds in batches per area: the sources of one area (src/runtime/sync,
# tests/runtime/sync, ...) are compiled a few at a time as one translation
# unit, which parses their shared headers and instantiates their shared
# templates once per batch instead of once per file. Batches never mix
# areas, so a file-local name only has to be unique within its area
# (CONTRIBUTING.md, "Unity builds").
#
# TDB_UNITY_BATCH sets the number of files per batch; 0 puts each area into a
# single batch, which shows every name that could collide within an area
# whatever the batches happen to be.
set(TDB_UNITY_BATCH 8 CACHE STRING "Source files per unity batch (0: one batch per area)")

# The area of a source below `base`: its first two folders (runtime/sync), or
# its only one (interface), or "top" for a file directly in `base`.
function(tdb_area_of base source out)
  file(RELATIVE_PATH relative "${base}" "${source}")
  string(REGEX MATCH "^[^/]+(/[^/]+)?/" area "${relative}")
  if(area STREQUAL "")
    set(area "top/")
  endif()
  string(REGEX REPLACE "/$" "" area "${area}")
  string(REPLACE "/" "_" area "${area}")
  set(${out} "${area}" PARENT_SCOPE)
endfunction()

# Builds `target` as unity batches of its C++ sources below `base`, per area.
function(tdb_unity_by_area target base)
  get_target_property(sources ${target} SOURCES)
  list(SORT sources)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    tdb_area_of("${base}" "${source}" area)
    if(NOT DEFINED count_${area})
      set(count_${area} 0)
    endif()
    if(TDB_UNITY_BATCH GREATER 0)
      math(EXPR batch "${count_${area}} / ${TDB_UNITY_BATCH}")
    else()
      set(batch 0)
    endif()
    math(EXPR count_${area} "${count_${area}} + 1")
    set_source_files_properties("${source}" PROPERTIES UNITY_GROUP "${area}_${batch}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
