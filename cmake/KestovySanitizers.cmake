# KESTOVY_SANITIZE=ON builds everything (our code, tests and benchmarks) with
# AddressSanitizer and UndefinedBehaviorSanitizer; any report fails the run.
option(KESTOVY_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(KESTOVY_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # GCC's flow warnings see the sanitizers' inserted checks, and it then reports
  # values the code always sets (std::stop_source in a test) as maybe uninitialized.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()
