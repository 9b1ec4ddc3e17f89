# Installs the built library into a fresh prefix, stripped as the README
# offers, and builds and runs two consumers of it: a CMake project through
# find_package(TessoraDB), and a C program compiled with the flags
# `pkg-config --cflags --libs tessoradb` gives. Installing copies the built
# files; nothing of the library is built again.
#
# Inputs: BUILD_DIR, WORK_DIR, SOURCE_DIR (tests/install/consumer), LIBDIR,
# GENERATOR, C_COMPILER, CXX_COMPILER, READELF (may be empty).
cmake_minimum_required(VERSION 3.25)

function(run)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "WHAT" "COMMAND")
  execute_process(COMMAND ${arg_COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${arg_WHAT} failed (${rc}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

run(WHAT "cmake --install --strip" COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}"
  --prefix "${prefix}" --strip)
foreach(installed IN ITEMS
    "include/tessoradb/tessoradb.h" "include/tessoradb/tessoradb_runtime.h"
    "include/tessoradb/tessoradb_version.h" "include/tessoradb/tessoradb_export.h"
    "${LIBDIR}/libtessoradb.so" "${LIBDIR}/pkgconfig/tessoradb.pc"
    "${LIBDIR}/cmake/TessoraDB/TessoraDBConfig.cmake"
    "${LIBDIR}/cmake/TessoraDB/TessoraDBConfigVersion.cmake"
    "share/doc/tessoradb/LICENSE" "share/doc/tessoradb/THIRD_PARTY_NOTICES")
  if(NOT EXISTS "${prefix}/${installed}")
    message(FATAL_ERROR "the install did not write ${installed}")
  endif()
endforeach()

# The developer's tree keeps its debug information; the stripped install
# drops it.
if(READELF)
  run(WHAT "readelf" COMMAND "${READELF}" -S "${prefix}/${LIBDIR}/libtessoradb.so")
  if(run_output MATCHES "\\.debug_info")
    message(FATAL_ERROR "the stripped install kept its debug information")
  endif()
endif()

# find_package, with nothing but the prefix to find it by.
set(project_build "${WORK_DIR}/find_package")
run(WHAT "configuring the find_package consumer" COMMAND "${CMAKE_COMMAND}"
  -S "${SOURCE_DIR}" -B "${project_build}" -G "${GENERATOR}"
  "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
  "-DCMAKE_PREFIX_PATH=${prefix}" "-DEXPECTED_PREFIX=${prefix}"
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run(WHAT "building the find_package consumer" COMMAND "${CMAKE_COMMAND}" --build "${project_build}")
foreach(program IN ITEMS consumer_c consumer_cxx)
  run(WHAT "running ${program}" COMMAND "${project_build}/${program}" "${WORK_DIR}/${program}_db")
  message(STATUS "${program}: ${run_output}")
endforeach()

# pkg-config, with only the installed .pc on its path.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
set(ENV{PKG_CONFIG_LIBDIR} "${prefix}/${LIBDIR}/pkgconfig")
run(WHAT "pkg-config" COMMAND "${PKG_CONFIG}" --cflags --libs tessoradb)
separate_arguments(flags UNIX_COMMAND "${run_output}")
set(program "${WORK_DIR}/pkg_config_consumer")
run(WHAT "compiling the pkg-config consumer" COMMAND "${C_COMPILER}" -std=c11 -Wall -Wextra
  -Wpedantic -Werror "${SOURCE_DIR}/consumer.c" -o "${program}" ${flags})
set(ENV{LD_LIBRARY_PATH} "${prefix}/${LIBDIR}")
run(WHAT "running the pkg-config consumer" COMMAND "${program}" "${WORK_DIR}/pkg_config_db")
message(STATUS "pkg_config_consumer: ${run_output}")
