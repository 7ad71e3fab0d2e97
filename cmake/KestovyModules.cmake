# kestovy_add_module(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library whose headers are included from the Sources/ root.
function(kestovy_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/Sources")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE kestovy_warnings ${ARG_PRIVATE_DEPS})
endfunction()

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
  target_compile_definitions(${name} PRIVATE
    KESTOVY_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KESTOVY_BINARY_DIR="${CMAKE_BINARY_DIR}"
    KESTOVY_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/Tests/Fixtures")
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
