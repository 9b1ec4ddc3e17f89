# Configures the library as a host would get it, without building it (the
# flags are what is checked, and compile_commands.json shows them):
#  - alone (no tests, benchmarks or fuzz targets), from a dependency cache
#    that holds only the SQLite and zstd tarballs and with npm out of reach,
#    so that any attempt to fetch DuckDB fails: the build type defaults to
#    Release, whose flags carry no debug information, and warnings are
#    errors;
#  - the same tree again with the tests on: the build type we chose becomes
#    RelWithDebInfo; one given on the command line is kept;
#  - under add_subdirectory of a parent that sets no build type: our code is
#    optimised without -Werror, the parent's own code keeps its (empty) flags.
#
# Inputs: SOURCE (the repository), SUBPROJECT (tests/install/subproject),
# DEPS_CACHE (the build's dependency cache), WORK_DIR, GENERATOR, C_COMPILER,
# CXX_COMPILER.
cmake_minimum_required(VERSION 3.25)

function(run)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "WHAT" "COMMAND")
  execute_process(COMMAND ${arg_COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${arg_WHAT} failed (${rc}):\n${out}\n${err}")
  endif()
endfunction()

# The compile command of the first source compiled into `object_dir` (a
# target's "<name>.dir"), from the tree's compile_commands.json.
function(command_of tree object_dir out_var)
  file(READ "${tree}/compile_commands.json" json)
  string(JSON count LENGTH "${json}")
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON command GET "${json}" ${index} command)
    if(command MATCHES " -o [^ ]*${object_dir}/")
      set(${out_var} " ${command} " PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${tree}/compile_commands.json compiles nothing into ${object_dir}")
endfunction()

function(expect_in command flag what)
  if(NOT command MATCHES " ${flag} ")
    message(FATAL_ERROR "${what} lacks ${flag}:${command}")
  endif()
endfunction()
function(expect_not_in command flag what)
  if(command MATCHES " ${flag} ")
    message(FATAL_ERROR "${what} has ${flag}:${command}")
  endif()
endfunction()

function(cached_build_type tree out_var)
  file(STRINGS "${tree}/CMakeCache.txt" line REGEX "^CMAKE_BUILD_TYPE:")
  string(REGEX REPLACE "^CMAKE_BUILD_TYPE:[A-Z]*=" "" type "${line}")
  set(${out_var} "${type}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(cache "${WORK_DIR}/deps")
file(MAKE_DIRECTORY "${cache}")
foreach(tarball IN ITEMS better-sqlite3-12.11.1.tgz zstd-napi-0.0.13.tgz)
  file(COPY "${DEPS_CACHE}/${tarball}" DESTINATION "${cache}")
endforeach()
set(compilers "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
# Set, so never searched for; it does not exist, so a fetch fails.
set(no_npm "-DTDB_NPM=${WORK_DIR}/npm-is-not-here")

# The library alone.
set(alone "${WORK_DIR}/alone")
set(ENV{TESSORADB_DEPS_CACHE} "${cache}")
run(WHAT "configuring the library alone without DuckDB in the cache" COMMAND
  "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${alone}" -G "${GENERATOR}" ${compilers} ${no_npm}
  -DTESSORADB_BUILD_TESTS=OFF)
file(GLOB fetched RELATIVE "${cache}" "${cache}/*duckdb*" "${cache}/1b9f8247*")
if(fetched)
  message(FATAL_ERROR "the library alone fetched DuckDB: ${fetched}")
endif()
cached_build_type("${alone}" type)
if(NOT type STREQUAL "Release")
  message(FATAL_ERROR "the library alone defaults to build type '${type}', not Release")
endif()
command_of("${alone}" "tessoradb_runtime.dir" runtime)
expect_in("${runtime}" "-O3" "the library alone")
expect_not_in("${runtime}" "-g" "the library alone")
expect_in("${runtime}" "-Werror" "the library alone")

# The same tree with the tests on (which need DuckDB: the build's own cache).
set(ENV{TESSORADB_DEPS_CACHE} "${DEPS_CACHE}")
run(WHAT "configuring the library alone again with the tests on" COMMAND
  "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${alone}" -DTESSORADB_BUILD_TESTS=ON)
cached_build_type("${alone}" type)
if(NOT type STREQUAL "RelWithDebInfo")
  message(FATAL_ERROR "turning the tests on left build type '${type}', not RelWithDebInfo")
endif()
run(WHAT "configuring with a build type of one's own" COMMAND
  "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${alone}" -DCMAKE_BUILD_TYPE=Release
  -DTESSORADB_BUILD_TESTS=OFF)
run(WHAT "configuring with the tests on after choosing" COMMAND
  "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${alone}" -DTESSORADB_BUILD_TESTS=ON)
cached_build_type("${alone}" type)
if(NOT type STREQUAL "Release")
  message(FATAL_ERROR "the build type given was replaced by '${type}'")
endif()

# Under a parent that sets no build type.
set(ENV{TESSORADB_DEPS_CACHE} "${cache}")
set(parent "${WORK_DIR}/parent")
run(WHAT "configuring a parent project that adds the library" COMMAND
  "${CMAKE_COMMAND}" -S "${SUBPROJECT}" -B "${parent}" -G "${GENERATOR}" ${compilers} ${no_npm}
  "-DTESSORADB_SOURCE=${SOURCE}" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
cached_build_type("${parent}" type)
if(NOT type STREQUAL "")
  message(FATAL_ERROR "the library set the parent's build type to '${type}'")
endif()
command_of("${parent}" "tessoradb_runtime.dir" runtime)
expect_in("${runtime}" "-O3" "the library under a parent")
expect_not_in("${runtime}" "-Werror" "the library under a parent")
command_of("${parent}" "tdb_sqlite3.dir" sqlite)
expect_in("${sqlite}" "-O3" "SQLite under a parent")
command_of("${parent}" "parent_app.dir" app)
expect_not_in("${app}" "-O3" "the parent's own program")
