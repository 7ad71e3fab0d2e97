# Warnings for every target of ours; -Werror only in CI so local builds stay usable.
add_library(kestovy_warnings INTERFACE)
target_compile_options(kestovy_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "" AND NOT "$ENV{CI}" STREQUAL "false")
  target_compile_options(kestovy_warnings INTERFACE -Werror)
endif()
# Clang checks that what a mutex guards is touched only with it held, where the code says
# so (Sources/Host/Concurrency/ThreadSafety.hpp); g++ has no such check.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(kestovy_warnings INTERFACE -Wthread-safety -Werror=thread-safety)
endif()
