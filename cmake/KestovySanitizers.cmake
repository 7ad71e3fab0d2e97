# KESTOVY_SANITIZE=ON builds everything (our code, tests and benchmarks) with
# AddressSanitizer and UndefinedBehaviorSanitizer; any report fails the run.
option(KESTOVY_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(KESTOVY_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
