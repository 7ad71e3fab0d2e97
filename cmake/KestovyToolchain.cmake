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

# The sanitizers' symbolizer reads only debug information inside the executable.
if(NOT KESTOVY_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "RelWithDebInfo|Debug")
  add_compile_options(-gsplit-dwarf)
endif()
