# How CTest runs a GoogleTest program: one process per case (the default,
# which lets `ctest -R` pick a single case), or one process per test suite.
#
# A process start is not free under the sanitizers: the runtime's own
# set-up, registering and shadowing the globals of a program of 100-200 MB,
# the first case's warm-up and AddressSanitizer's leak scan at exit cost
# 0.1-0.9 CPU-s per process, and a per-case tree starts more than 2,000. Per suite, the cases of a suite share one process, as
# they do in a plain run of the program; every case still runs, in its own
# fixture, and a leak or race is still reported (once per process, naming the
# case that failed in the program's output).
#
# The cases listed in tests/slow_tests.cmake keep a process of their own in
# either mode, under the same test name, so that their costs still start
# them first and none of them holds up a suite's shorter cases.
set(TESSORADB_TEST_PROCESSES "case" CACHE STRING
  "How CTest runs each test program: one process per \"case\" or per \"suite\"")
set_property(CACHE TESSORADB_TEST_PROCESSES PROPERTY STRINGS case suite)
if(NOT TESSORADB_TEST_PROCESSES MATCHES "^(case|suite)$")
  message(FATAL_ERROR "TESSORADB_TEST_PROCESSES must be case or suite, "
    "not \"${TESSORADB_TEST_PROCESSES}\"")
endif()

# Adds the tests of GoogleTest program `target`, found when CTest starts (a
# program is listed again only once it was rebuilt). The remaining arguments
# are test properties, as for set_tests_properties.
#
# Both modes list the cases with this project's own script rather than
# CMake's gtest_discover_tests, whose names for typed suites with named types
# (`Stores/LocalStorageContract/Memory`) come out garbled: each case is named
# as GoogleTest names it, `<suite>.<case>`.
function(tdb_add_gtest_program target)
  if(TESSORADB_TEST_PROCESSES STREQUAL "case")
    set(per_case TRUE)
  else()
    set(per_case FALSE)
  endif()
  # Every value bracket-quoted on its own, so that a list in one of them
  # reaches the generated file unsplit.
  set(properties "")
  foreach(item IN LISTS ARGN)
    string(APPEND properties " [==[${item}]==]")
  endforeach()
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(tdb_suite_program [==[$<TARGET_FILE:${target}>]==])
set(tdb_suite_list_file [==[${list_file}]==])
set(tdb_suite_working_directory [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(tdb_suite_properties WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]${properties})
set(tdb_suite_per_case ${per_case})
set(tdb_slow_tests_file [==[${PROJECT_SOURCE_DIR}/tests/slow_tests.cmake]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/gtest_suites_add_tests.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
