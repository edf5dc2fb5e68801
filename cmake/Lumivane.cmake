# Shared build settings: warnings, sanitizers and the helpers that add libraries and tests.

add_library(lumivane_warnings INTERFACE)
target_compile_options(lumivane_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(LUMIVANE_WERROR)
  target_compile_options(lumivane_warnings INTERFACE -Werror)
endif()

# A sanitizer's report needs line tables only (-g1); full debug information made every test
# compile in these builds 20–40 % slower (more with optimisation on).
if(LUMIVANE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g1)
  add_link_options(-fsanitize=address,undefined)
elseif(LUMIVANE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=thread)
elseif(NOT LUMIVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "LUMIVANE_SANITIZE must be empty, 'address' or 'thread'")
endif()

# LLVM's linker links the sanitizer builds' test programs several times faster than GNU ld.
option(LUMIVANE_LLD "Link with ld.lld where the compiler takes it" ON)
if(LUMIVANE_LLD AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT LUMIVANE_CROSS_MACOS)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld LUMIVANE_LINKER_TAKES_LLD)
  if(LUMIVANE_LINKER_TAKES_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# lumivane_library(NAME SOURCES ... DEPS ...): one static library per subsystem folder.
function(lumivane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE lumivane_warnings)
endfunction()

# The programs find their page in ui/static beside themselves; the build tree links it there.
function(lumivane_place_static target)
  if(NOT TARGET lumivane_static_link)
    add_custom_target(lumivane_static_link ALL
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/ui
      COMMAND ${CMAKE_COMMAND} -E create_symlink ${PROJECT_SOURCE_DIR}/ui/static ${PROJECT_BINARY_DIR}/ui/static)
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  add_dependencies(${target} lumivane_static_link)
endfunction()

# lumivane_add_test(NAME SOURCES ... LIBS ... [NETNS] [LABELS ...] [TIMEOUT s])
# NETNS runs the test inside a private network namespace of its own (scripts/with-test-network).
function(lumivane_add_test name)
  cmake_parse_arguments(ARG "NETNS" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  # The macOS cross-build compiles each test to show it builds there; nothing runs it, so
  # nothing links it either (linking was most of that build's time).
  if(LUMIVANE_CROSS_MACOS)
    add_library(${name} OBJECT ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} lumivane_test_support GTest::gmock GTest::gtest_main lumivane_warnings)
  # A test's own code is optimised for a quick build, not a quick run (a fifth to a third less
  # compile time); the code under test keeps the build's optimisation.
  if(LUMIVANE_CROSS_MACOS)
    target_compile_options(${name} PRIVATE -O0)
    return()
  elseif(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${name} PRIVATE -Og)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  if(ARG_NETNS)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-test-network $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
    list(APPEND ARG_LABELS netns)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "LUMIVANE_BUILD_DIR=${PROJECT_BINARY_DIR};LUMIVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  # "plain": a test that only the build without a sanitizer can run. The full test command
  # builds and runs just these in that build; every other test runs under both sanitizers.
  if("plain" IN_LIST ARG_LABELS)
    if(NOT TARGET lumivane_plain_tests)
      add_custom_target(lumivane_plain_tests)
    endif()
    add_dependencies(lumivane_plain_tests ${name})
  endif()
endfunction()
