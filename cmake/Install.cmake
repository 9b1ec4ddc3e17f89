# Install rules: the shared library with its soname links, the public
# headers, a CMake package (TessoraDB::tessoradb) and a pkg-config file, and
# the licences. Everything is relative to the prefix, so
# `cmake --install build --prefix P` may choose P after configuring.
include(CMakePackageConfigHelpers)

set(TDB_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/TessoraDB")

set_target_properties(tessoradb PROPERTIES EXPORT_NAME tessoradb)
install(TARGETS tessoradb EXPORT TessoraDBTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT development)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/tessoradb"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT development
  FILES_MATCHING PATTERN "*.h")
install(EXPORT TessoraDBTargets NAMESPACE TessoraDB::
  DESTINATION "${TDB_CMAKE_PACKAGE_DIR}" COMPONENT development)

configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/TessoraDBConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/TessoraDBConfig.cmake"
  INSTALL_DESTINATION "${TDB_CMAKE_PACKAGE_DIR}")
# The soname carries the major version: any other major is another ABI.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/TessoraDBConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/TessoraDBConfig.cmake"
              "${PROJECT_BINARY_DIR}/TessoraDBConfigVersion.cmake"
  DESTINATION "${TDB_CMAKE_PACKAGE_DIR}" COMPONENT development)

# pkg-config finds the prefix from where the file lies, not from the prefix
# given at configure time.
file(RELATIVE_PATH TDB_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" TDB_PC_TO_PREFIX "${TDB_PC_TO_PREFIX}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/tessoradb.pc.in"
  "${PROJECT_BINARY_DIR}/tessoradb.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/tessoradb.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT development)

install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_SOURCE_DIR}/THIRD_PARTY_NOTICES"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT runtime)
