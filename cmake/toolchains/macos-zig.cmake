# Cross-builds for macOS with Zig's clang, libc++ and SDK headers (prepared by
# scripts/macos-deps). Pass -DLUMIVANE_MACOS_ARCH=aarch64|x86_64; LUMIVANE_MACOS_DEPS is the
# folder scripts/macos-deps printed.
set(CMAKE_SYSTEM_NAME Darwin)
set(LUMIVANE_MACOS_ARCH "aarch64" CACHE STRING "Target architecture: aarch64 or x86_64")
set(LUMIVANE_MACOS_DEPS "$ENV{HOME}/.cache/lumivane/macos" CACHE PATH "Output of scripts/macos-deps")
if(LUMIVANE_MACOS_ARCH STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
endif()
# Try-compiles run with their own cache; these carry the choice over.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMIVANE_MACOS_ARCH LUMIVANE_MACOS_DEPS)

set(_lumivane_prefix "${LUMIVANE_MACOS_DEPS}/${LUMIVANE_MACOS_ARCH}")
set(CMAKE_C_COMPILER "${_lumivane_prefix}/bin/cc")
set(CMAKE_CXX_COMPILER "${_lumivane_prefix}/bin/c++")
set(CMAKE_AR "${_lumivane_prefix}/bin/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${_lumivane_prefix}/bin/ranlib" CACHE FILEPATH "")
# CMake asks for Apple's binary tools; LLVM's stand in (only static links are made here).
file(GLOB _lumivane_llvm_bins LIST_DIRECTORIES true /usr/lib/llvm-*/bin)
find_program(CMAKE_INSTALL_NAME_TOOL NAMES llvm-install-name-tool install_name_tool
  PATHS ${_lumivane_llvm_bins} NO_CMAKE_FIND_ROOT_PATH)
find_program(CMAKE_OTOOL NAMES llvm-otool otool PATHS ${_lumivane_llvm_bins} NO_CMAKE_FIND_ROOT_PATH)
# No Xcode here: the SDK comes with the compiler.
set(CMAKE_OSX_SYSROOT "" CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")

# Only the cross-built dependencies: nothing from the host's own folders.
set(CMAKE_FIND_ROOT_PATH "${_lumivane_prefix}" "${LUMIVANE_MACOS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(LUMIVANE_CROSS_MACOS ON)
