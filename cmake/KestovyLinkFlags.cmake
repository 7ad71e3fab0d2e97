# Compiler and linker arguments with which a program outside this tree builds against one
# of our libraries from this build tree: `g++ main.cpp @<build>/share/kestovy/<target>.rsp`.
# CMake knows the library's dependencies only as targets, so they are walked here once
# all targets exist and written as files and flags.

function(_kestovy_link_walk item)
  string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
  # A module's two interchangeable parts (kestovy_add_module_part): an outside program
  # sets no property, so it takes the default one.
  string(REGEX REPLACE "^\\$<IF:\\$<BOOL:\\$<TARGET_PROPERTY:KESTOVY_PORTABLE_READERS>>,[^,>]+,([^,>]+)>$" "\\1"
         item "${item}")
  if(item MATCHES "^\\$<" OR item STREQUAL "")
    return()  # another generator expression: none of ours needs one
  endif()
  if(NOT TARGET ${item})
    if(item MATCHES "^-" OR IS_ABSOLUTE "${item}")
      set_property(GLOBAL APPEND PROPERTY _KESTOVY_LINK_SYSTEM "${item}")
    else()
      set_property(GLOBAL APPEND PROPERTY _KESTOVY_LINK_SYSTEM "-l${item}")
    endif()
    return()
  endif()
  get_target_property(aliased ${item} ALIASED_TARGET)
  if(aliased)
    set(item ${aliased})
  endif()
  get_property(seen GLOBAL PROPERTY _KESTOVY_LINK_SEEN)
  if(item IN_LIST seen)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY _KESTOVY_LINK_SEEN ${item})

  get_target_property(type ${item} TYPE)
  get_target_property(imported ${item} IMPORTED)
  if(type STREQUAL "STATIC_LIBRARY" AND NOT imported)
    set_property(GLOBAL APPEND PROPERTY _KESTOVY_LINK_OURS "$<TARGET_LINKER_FILE:${item}>")
  elseif(type MATCHES "STATIC_LIBRARY|SHARED_LIBRARY|UNKNOWN_LIBRARY")
    set_property(GLOBAL APPEND PROPERTY _KESTOVY_LINK_SYSTEM "$<TARGET_LINKER_FILE:${item}>")
  endif()
  get_target_property(options ${item} INTERFACE_LINK_OPTIONS)
  foreach(option IN LISTS options)
    if(option AND NOT option MATCHES "^\\$<")
      string(REGEX REPLACE "^LINKER:" "-Wl," option "${option}")
      set_property(GLOBAL APPEND PROPERTY _KESTOVY_LINK_SYSTEM "${option}")
    endif()
  endforeach()
  # A target of ours lists every dependency (private ones too, which a static library
  # passes on), plus what only its users link (a module's part); an imported one only
  # its interface.
  get_target_property(dependencies ${item} INTERFACE_LINK_LIBRARIES)
  if(NOT imported AND NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(own ${item} LINK_LIBRARIES)
    list(APPEND dependencies ${own})
  endif()
  foreach(dependency IN LISTS dependencies)
    if(dependency)
      _kestovy_link_walk("${dependency}")
    endif()
  endforeach()
endfunction()

function(kestovy_write_link_flags target)
  set_property(GLOBAL PROPERTY _KESTOVY_LINK_SEEN "")
  set_property(GLOBAL PROPERTY _KESTOVY_LINK_OURS "")
  set_property(GLOBAL PROPERTY _KESTOVY_LINK_SYSTEM "")
  _kestovy_link_walk(${target})
  get_property(ours GLOBAL PROPERTY _KESTOVY_LINK_OURS)
  get_property(system GLOBAL PROPERTY _KESTOVY_LINK_SYSTEM)
  list(REMOVE_DUPLICATES system)
  get_directory_property(linkOptions DIRECTORY "${CMAKE_SOURCE_DIR}" LINK_OPTIONS)
  get_directory_property(compileOptions DIRECTORY "${CMAKE_SOURCE_DIR}" COMPILE_OPTIONS)
  list(FILTER compileOptions EXCLUDE REGEX "split-dwarf")
  # One argument per line; static libraries of ours in a group, as they refer to each
  # other in no fixed order.
  set(lines -std=c++20 -pthread "-I${CMAKE_SOURCE_DIR}/Sources" ${compileOptions} ${linkOptions}
      -Wl,--start-group ${ours} -Wl,--end-group ${system} -ldl)
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT "${KESTOVY_STAGE_DIR}/share/kestovy/${target}.rsp" CONTENT "${text}\n")
endfunction()
