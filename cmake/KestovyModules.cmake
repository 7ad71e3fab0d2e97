# The standard headers most test files include. Modules are not precompiled: g++ 12
# then reports its own false array-bounds warnings from inside the standard headers.
set(KESTOVY_STANDARD_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstring> <exception>
  <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex> <optional>
  <set> <span> <stdexcept> <string> <string_view> <thread> <utility> <vector>)

# kestovy_add_module(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library whose headers are included from the Sources/ root.
function(kestovy_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/Sources")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE kestovy_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# kestovy_add_module_part(<module> NAME <target> SOURCES ... [DEPS ...]
#                         PORTABLE_NAME <target> PORTABLE_SOURCES ...)
# Two small static libraries that define the same functions of <module>, and every
# program linking <module> links exactly one of them: the PORTABLE_NAME one where the
# program sets the property KESTOVY_PORTABLE_READERS, else NAME (with DEPS). The choice
# is the program's, never the linker's.
function(kestovy_add_module_part module)
  cmake_parse_arguments(ARG "" "NAME;PORTABLE_NAME" "SOURCES;PORTABLE_SOURCES;DEPS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${module} ${ARG_DEPS} kestovy_warnings)
  add_library(${ARG_PORTABLE_NAME} STATIC ${ARG_PORTABLE_SOURCES})
  target_link_libraries(${ARG_PORTABLE_NAME} PRIVATE ${module} kestovy_warnings)
  target_link_libraries(${module} INTERFACE
    $<IF:$<BOOL:$<TARGET_PROPERTY:KESTOVY_PORTABLE_READERS>>,${ARG_PORTABLE_NAME},${ARG_NAME}>)
endfunction()

# Every test file parses GoogleTest and the same standard headers, about half of its
# compile time; they are compiled once into one precompiled header that every test
# target reuses. Its flags must stay those of the test targets (-Winvalid-pch, an error
# in CI, says when they drift).
function(kestovy_test_precompiled_header_target out)
  set(target kestovy_test_precompiled_header)
  if(NOT TARGET ${target})
    # An executable, so it is compiled position-independent as the test executables are.
    set(anchor "${CMAKE_BINARY_DIR}/kestovy_test_precompiled_header.cpp")
    if(NOT EXISTS "${anchor}")
      file(WRITE "${anchor}" "int main() { return 0; }\n")
    endif()
    add_executable(${target} "${anchor}")
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/precompiled")
    target_link_libraries(${target} PRIVATE GTest::gmock GTest::gtest kestovy_warnings)
    target_compile_options(${target} PRIVATE ${KESTOVY_TEST_CODE_MODEL})
    target_compile_definitions(${target} PRIVATE ${KESTOVY_TEST_DEFINITIONS})
    target_precompile_headers(${target} PRIVATE ${KESTOVY_STANDARD_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)
  endif()
  set(${out} ${target} PARENT_SCOPE)
endfunction()

option(KESTOVY_TEST_UNITY_BUILD "Compile each test target's files in batches" ON)

# Qt asks its users for -fPIC; every test is compiled so, Qt or not, to share one
# precompiled header.
set(KESTOVY_TEST_CODE_MODEL -fPIC)
# KESTOVY_UNITY_ID names each test file's own namespace (see kestovy_add_test): empty when
# a file is compiled alone, a name of its own when it is compiled in a batch.
set(KESTOVY_TEST_DEFINITIONS
  KESTOVY_UNITY_ID=
  KESTOVY_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  KESTOVY_BINARY_DIR="${CMAKE_BINARY_DIR}"
  KESTOVY_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/Tests/Fixtures")

# kestovy_add_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds])
# One GoogleTest executable per module; each test case is registered with CTest.
function(kestovy_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${KESTOVY_TEST_OUTPUT_DIRECTORY}")
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/Tests" "${CMAKE_SOURCE_DIR}/Sources")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main kestovy_warnings)
  target_compile_definitions(${name} PRIVATE ${KESTOVY_TEST_DEFINITIONS})
  target_compile_options(${name} PRIVATE ${KESTOVY_TEST_CODE_MODEL})
  kestovy_test_precompiled_header_target(precompiled)
  target_precompile_headers(${name} REUSE_FROM ${precompiled})
  # A test file's own code is a small part of its compile: the rest, the module and
  # Qt headers it includes and the precompiled header's load, is paid once a batch of
  # test files (*Tests.cpp). So that a batch never changes what a file means, each keeps
  # its own names in `namespace { namespace KESTOVY_UNITY_ID {`, a namespace of its own
  # in a batch: one file's helpers are never overloads, aliases or using-directives of
  # another. That a file includes what it uses is checked by building the tests with
  # -DKESTOVY_TEST_UNITY_BUILD=OFF (scripts/test --unbatched).
  # A fixture in an anonymous namespace is no fault in a test file that is included
  # into a batch, which is all -Wsubobject-linkage would report.
  set_target_properties(${name} PROPERTIES
    UNITY_BUILD ${KESTOVY_TEST_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 8 UNITY_BUILD_UNIQUE_ID KESTOVY_UNITY_ID)
  if(KESTOVY_TEST_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")  # a warning of g++'s alone
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  # The rest of a target's files (fixtures, fakes, model writers: what a shared header
  # declares, with file-local helpers of its own) compile alone.
  foreach(source IN LISTS ARG_SOURCES)
    if(NOT source MATCHES "Tests\\.cpp$")
      set_source_files_properties("${source}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# kestovy_add_benchmark(NAME SOURCES ... [DEPS ...])
function(kestovy_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${KESTOVY_BENCH_OUTPUT_DIRECTORY}")
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/Sources" "${CMAKE_SOURCE_DIR}/Benchmarks")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark kestovy_warnings)
  add_dependencies(kestovy_benchmarks ${name})
endfunction()
