# Link and debug-information settings that keep a cold build within CI's budget on
# two cores. Linking dominates there: dozens of executables each pull in Qt, FFmpeg
# or Sonavera, so the fastest linker found is used and debug information stays in
# .dwo files beside the objects instead of being copied into every executable.
foreach(linker mold lld)
  find_program(KESTOVY_LD_${linker} ld.${linker})
  if(KESTOVY_LD_${linker})
    add_link_options(-fuse-ld=${linker})
    break()
  endif()
endforeach()

# Backtraces, sanitizer reports and profiles need only line tables; variable and type
# information costs a third of the compile time of a template-heavy file. A debugging
# session configures with -DKESTOVY_FULL_DEBUG_INFO=ON (or the Debug build type).
option(KESTOVY_FULL_DEBUG_INFO "Full debug information in RelWithDebInfo builds" OFF)
if(NOT KESTOVY_FULL_DEBUG_INFO)
  foreach(lang C CXX)
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  endforeach()
endif()

# The sanitizers' symbolizer reads only debug information inside the executable.
if(NOT KESTOVY_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "RelWithDebInfo|Debug")
  add_compile_options(-gsplit-dwarf)
endif()
