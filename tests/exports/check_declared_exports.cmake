# Fails unless the functions the public headers declare with
# TESSORADB_EXPORT and the tessoradb_ symbols the library exports are one
# set: nothing declared is missing from the library, nothing exported is
# undeclared.
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND nm -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "tessoradb_[A-Za-z0-9_]+" exported "${symbols}")
list(REMOVE_DUPLICATES exported)

file(GLOB headers "${INCLUDE_DIR}/tessoradb/*.h")
set(declared "")
foreach(header IN LISTS headers)
  file(READ "${header}" text)
  # A declaration: TESSORADB_EXPORT, the result type, the name, "(".
  string(REGEX MATCHALL "TESSORADB_EXPORT[^;(]*[ \n*](tessoradb_[A-Za-z0-9_]+)\\(" found "${text}")
  foreach(match IN LISTS found)
    string(REGEX REPLACE ".*[ \n*](tessoradb_[A-Za-z0-9_]+)\\($" "\\1" name "${match}")
    list(APPEND declared "${name}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES declared)

set(problems "")
foreach(name IN LISTS declared)
  if(NOT name IN_LIST exported)
    string(APPEND problems "\n  declared but not exported: ${name}")
  endif()
endforeach()
foreach(name IN LISTS exported)
  if(NOT name IN_LIST declared)
    string(APPEND problems "\n  exported but not declared: ${name}")
  endif()
endforeach()
if(NOT problems STREQUAL "")
  message(FATAL_ERROR "the headers and the library disagree:${problems}")
endif()
list(LENGTH declared count)
message(STATUS "${count} declared exports, all exported")
