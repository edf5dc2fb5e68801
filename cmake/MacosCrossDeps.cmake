# The dependencies of the macOS cross-build as imported targets of the same names that
# find_package and pkg-config give on a native build. find_package for the header-only
# libraries (and fmt's headers) would put the host's include folder on the path, so they are
# defined here.
set(_deps "${LUMIVANE_MACOS_DEPS}")
set(_prefix "${_deps}/${LUMIVANE_MACOS_ARCH}")

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE "${_deps}/include")
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 INTERFACE "${_deps}/include")
add_library(fmt::fmt STATIC IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  IMPORTED_LOCATION "${_prefix}/lib/libfmt.a" INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include")

add_library(PkgConfig::SODIUM STATIC IMPORTED)
set_target_properties(PkgConfig::SODIUM PROPERTIES
  IMPORTED_LOCATION "${_prefix}/lib/libsodium.a" INTERFACE_INCLUDE_DIRECTORIES "${_prefix}/include")
add_library(PkgConfig::UTF8PROC STATIC IMPORTED)
set_target_properties(PkgConfig::UTF8PROC PROPERTIES
  IMPORTED_LOCATION "${_prefix}/lib/libutf8proc.a" INTERFACE_INCLUDE_DIRECTORIES "${_prefix}/include"
  INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)

# GoogleTest from the sources Debian ships, compiled for macOS with the rest.
if(LUMIVANE_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Its own CMake project defines the GTest:: targets the tests link.
  add_subdirectory(/usr/src/googletest "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
endif()
