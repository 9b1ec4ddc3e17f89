# Run by CTest as it starts (see cmake/GTestSuites.cmake): adds one test per
# test suite of the program `tdb_suite_program`, named "<program>:<suite>"
# (a suite's name may recur in another program), and one test per case that
# tests/slow_tests.cmake lists, under the case's own name; with
# `tdb_suite_per_case`, one test per case, "<suite>.<case>", each reported
# skipped when the case skips itself. The list is kept
# in `tdb_suite_list_file` and made again whenever the program or the slow
# list is newer.
if(NOT EXISTS "${tdb_suite_program}")
  get_filename_component(tdb_suite_program_name "${tdb_suite_program}" NAME)
  add_test("${tdb_suite_program_name}_NOT_BUILT" "${tdb_suite_program_name}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${tdb_suite_list_file}" OR
   NOT "${tdb_suite_list_file}" IS_NEWER_THAN "${tdb_suite_program}" OR
   NOT "${tdb_suite_list_file}" IS_NEWER_THAN "${tdb_slow_tests_file}" OR
   NOT "${tdb_suite_list_file}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}" OR
   NOT "${tdb_suite_list_file}" IS_NEWER_THAN "${CMAKE_PARENT_LIST_FILE}")
  set(tdb_slow_tests_listed_only TRUE)
  include("${tdb_slow_tests_file}")
  unset(tdb_slow_tests_listed_only)
  set(tdb_alone ${tdb_slowest_tests} ${tdb_slow_tests})

  execute_process(
    COMMAND "${tdb_suite_program}" --gtest_list_tests
    WORKING_DIRECTORY "${tdb_suite_working_directory}"
    OUTPUT_VARIABLE tdb_listing
    ERROR_VARIABLE tdb_listing_errors
    RESULT_VARIABLE tdb_listing_status
    TIMEOUT 60)
  if(NOT tdb_listing_status EQUAL 0)
    message(FATAL_ERROR "${tdb_suite_program} --gtest_list_tests failed "
      "(${tdb_listing_status}):\n${tdb_listing}${tdb_listing_errors}")
  endif()

  get_filename_component(tdb_program_name "${tdb_suite_program}" NAME)
  # A name in brackets survives every character a parameter's name may hold.
  set(tdb_program "[==[${tdb_suite_program}]==]")
  set(tdb_properties "")
  foreach(item IN LISTS tdb_suite_properties)
    string(APPEND tdb_properties " [==[${item}]==]")
  endforeach()
  set(tdb_script "")

  # Writes the tests of the suite read so far: its slow cases each alone,
  # the rest together.
  macro(tdb_flush_suite)
    if(NOT tdb_suite STREQUAL "" AND NOT tdb_suite MATCHES "^DISABLED_")
      set(tdb_rest_count 0)
      set(tdb_excluded "")
      foreach(tdb_case IN LISTS tdb_cases)
        set(tdb_full "${tdb_suite}.${tdb_case}")
        list(FIND tdb_alone "${tdb_full}" tdb_alone_at)
        if(tdb_suite_per_case)
          if(NOT tdb_case MATCHES "^DISABLED_")
            string(APPEND tdb_script
              "add_test([==[${tdb_full}]==] ${tdb_program} [==[--gtest_filter=${tdb_full}]==])\n"
              "set_tests_properties([==[${tdb_full}]==] PROPERTIES${tdb_properties}"
              " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
          endif()
        elseif(NOT tdb_alone_at EQUAL -1)
          string(APPEND tdb_script
            "add_test([==[${tdb_full}]==] ${tdb_program} [==[--gtest_filter=${tdb_full}]==])\n"
            "set_tests_properties([==[${tdb_full}]==] PROPERTIES${tdb_properties})\n")
          string(APPEND tdb_excluded ":${tdb_full}")
        elseif(NOT tdb_case MATCHES "^DISABLED_")
          math(EXPR tdb_rest_count "${tdb_rest_count} + 1")
        endif()
      endforeach()
      if(tdb_rest_count GREATER 0)
        set(tdb_filter "${tdb_suite}.*")
        if(NOT tdb_excluded STREQUAL "")
          string(SUBSTRING "${tdb_excluded}" 1 -1 tdb_excluded)
          string(APPEND tdb_filter "-${tdb_excluded}")
        endif()
        set(tdb_name "${tdb_program_name}:${tdb_suite}")
        string(APPEND tdb_script
          "add_test([==[${tdb_name}]==] ${tdb_program} [==[--gtest_filter=${tdb_filter}]==])\n"
          "set_tests_properties([==[${tdb_name}]==] PROPERTIES${tdb_properties})\n")
      endif()
    endif()
    set(tdb_suite "")
    set(tdb_cases "")
  endmacro()

  # A suite's line ends with its dot, a case's line is indented; either may
  # be followed by "  # GetParam() = ..." or "  # TypeParam = ...".
  set(tdb_suite "")
  set(tdb_cases "")
  string(REPLACE ";" "\\;" tdb_listing "${tdb_listing}")
  string(REPLACE "\n" ";" tdb_lines "${tdb_listing}")
  foreach(tdb_line IN LISTS tdb_lines)
    string(REGEX REPLACE "  # .*$" "" tdb_line "${tdb_line}")
    if(tdb_line MATCHES "^  ([^ ]+)$")
      list(APPEND tdb_cases "${CMAKE_MATCH_1}")
    elseif(tdb_line MATCHES "^([^ ]+)\\.$")
      set(tdb_next_suite "${CMAKE_MATCH_1}")
      tdb_flush_suite()
      set(tdb_suite "${tdb_next_suite}")
    endif()
  endforeach()
  tdb_flush_suite()
  file(WRITE "${tdb_suite_list_file}" "${tdb_script}")
endif()

include("${tdb_suite_list_file}")
