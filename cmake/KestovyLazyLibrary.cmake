# Shared libraries that the programs need only for some features (the network, the
# sound server, the keyring, archives, language recognition, echo cleaning, decoding,
# matrix products, speech) are opened on first use, so a start loads none of them and a
# missing, older or damaged one fails its feature with that feature's error, never the
# process.
#
# Each library's functions are called through a typed table generated here from the
# library the tree is built against: one pointer per function, typed by the library's
# own header, bound to the symbol version a normal link would have recorded (dlvsym).
# The using layer defines how the feature fails (Sources/Host/LazyLibrary/LazyLibrary.hpp).
#
#   kestovy_optional_library(<Name>
#     TITLE <name shown in errors> LIBRARIES <shared library file>...
#     [USES <imported target>] INCLUDES <header>...
#     [FUNCTIONS <C function>...] [CXX_FUNCTIONS <member>=<mangled name>...])
#
# generates "LazyLibraries/<Name>.hpp", which includes the headers and declares
#   struct host::lazy::<Name>Functions   a member per function, named as the function
#                                        (C) or as given (C++);
#   host::lazy::<Name>Library            the loader (tests may point it elsewhere);
#   const <Name>Functions* host::lazy::find<Name>(std::string& reason) noexcept;
#   const <Name>Functions& host::lazy::<Name>();   defined by the using layer: the table,
#                                        or that layer's own error;
# and makes each C function name a macro calling through <Name>(), so a layer's code
# reads as with a normal link. A function not listed has no definition and fails to
# link: list it. The target <Name> carries the generated code and the headers.
#
#   kestovy_check_shared_objects(<module> <library file> [EXPORTS <glob>...])
#     fails the build when <module> defines an object the C++ library also defines (a
#     template's static, an inline variable) that the programs do not export: opened
#     late, the library would otherwise use a copy of its own.

find_program(KESTOVY_CXXFILT NAMES c++filt REQUIRED)

add_library(HostLazyLibrary STATIC "${CMAKE_SOURCE_DIR}/Sources/Host/LazyLibrary/LazyLibrary.cpp"
  "${CMAKE_SOURCE_DIR}/Sources/Host/LazyLibrary/LibraryFileCheck.cpp")
target_include_directories(HostLazyLibrary PUBLIC "${CMAKE_SOURCE_DIR}/Sources")
target_link_libraries(HostLazyLibrary PUBLIC ${CMAKE_DL_LIBS} PRIVATE HostLog kestovy_warnings)

# The SONAME of a library file and its exported functions: <out>_SONAME, and for each
# exported name <out>_VERSION_<name> ("" when unversioned), the version a link binds to.
function(kestovy_read_exports out library)
  get_filename_component(real "${library}" REALPATH)
  execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${real}" OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
  if(NOT headers MATCHES "SONAME +([^\n ]+)")
    message(FATAL_ERROR "${library} names no SONAME")
  endif()
  set(${out}_SONAME "${CMAKE_MATCH_1}" PARENT_SCOPE)
  execute_process(COMMAND "${CMAKE_NM}" -D --defined-only "${real}" OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  # Only the default version (@@) of a name or no version: hidden older ones (@) are
  # never what a new link binds to.
  string(REGEX MATCHALL "[0-9a-f]+ [TiWD] [A-Za-z_][A-Za-z0-9_]*(@@[A-Za-z0-9_.]+)?\n" entries "${symbols}")
  set(names "")
  foreach(entry IN LISTS entries)
    string(REGEX MATCH "^[0-9a-f]+ [TiWD] ([A-Za-z0-9_]+)(@@([A-Za-z0-9_.]+))?" _ "${entry}")
    list(APPEND names "${CMAKE_MATCH_1}")
    set(${out}_VERSION_${CMAKE_MATCH_1} "${CMAKE_MATCH_3}" PARENT_SCOPE)
  endforeach()
  set(${out}_NAMES "${names}" PARENT_SCOPE)
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${real}")
endfunction()

# The pointer member (named where @member@ stands) of a C++ function from its mangled
# name: its parameters as the name gives them, its result as the header declares that
# exact overload, so the pointer's type and the symbol bound to it cannot disagree.
function(kestovy_cxx_function_type out mangled)
  execute_process(COMMAND "${KESTOVY_CXXFILT}" "${mangled}" OUTPUT_VARIABLE demangled
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(FIND "${demangled}" "<" template)
  if(NOT template EQUAL -1 OR NOT demangled MATCHES "^([A-Za-z0-9_:]+)\\((.*)\\)$")
    message(FATAL_ERROR "${mangled} (${demangled}) is not a plain function this table can type")
  endif()
  set(function "${CMAKE_MATCH_1}")
  set(parameters "${CMAKE_MATCH_2}")
  set(arguments "")
  if(NOT parameters STREQUAL "")
    string(REPLACE ", " ";" list "${parameters}")
    foreach(parameter IN LISTS list)
      list(APPEND arguments "std::declval<${parameter}>()")
    endforeach()
  endif()
  list(JOIN arguments ", " arguments)
  set(${out} "decltype(::${function}(${arguments})) (*@member@)(${parameters})" PARENT_SCOPE)
endfunction()

function(kestovy_optional_library name)
  cmake_parse_arguments(ARG "" "TITLE;USES" "LIBRARIES;INCLUDES;FUNCTIONS;CXX_FUNCTIONS" ${ARGN})
  set(sonames "")
  set(index 0)
  foreach(library IN LISTS ARG_LIBRARIES)
    kestovy_read_exports(library${index} "${library}")
    list(APPEND sonames "\"${library${index}_SONAME}\"")
    math(EXPR index "${index} + 1")
  endforeach()
  list(LENGTH ARG_LIBRARIES libraryCount)

  set(members "")
  set(entries "")
  set(binds "")
  set(macros "")
  set(slot 0)
  set(all ${ARG_FUNCTIONS} ${ARG_CXX_FUNCTIONS})
  foreach(item IN LISTS all)
    if(item MATCHES "^([A-Za-z0-9_]+)=([A-Za-z0-9_]+)$")
      set(member "${CMAKE_MATCH_1}")
      set(symbol "${CMAKE_MATCH_2}")
      kestovy_cxx_function_type(type "${symbol}")
    else()
      set(member "${item}")
      set(symbol "${item}")
      set(type "decltype(&::${symbol}) @member@")
      string(APPEND macros "#undef ${symbol}\n#define ${symbol}(...) (::host::lazy::${name}().${symbol}(__VA_ARGS__))\n")
    endif()
    set(found -1)
    math(EXPR last "${libraryCount} - 1")
    foreach(i RANGE ${last})
      if(found EQUAL -1 AND symbol IN_LIST library${i}_NAMES)
        set(found ${i})
      endif()
    endforeach()
    if(found EQUAL -1)
      message(FATAL_ERROR "${ARG_TITLE}: none of ${ARG_LIBRARIES} exports ${symbol}")
    endif()
    set(version "${library${found}_VERSION_${symbol}}")
    if(version STREQUAL "")
      set(version "nullptr")
    else()
      set(version "\"${version}\"")
    endif()
    string(REPLACE "@member@" "${member}" declaration "${type}")
    string(APPEND members "    ${declaration};\n")
    string(APPEND entries "    {\"${symbol}\", ${version}, ${found}},\n")
    string(APPEND binds "    table.${member} = reinterpret_cast<decltype(table.${member})>(addresses[${slot}]);\n")
    math(EXPR slot "${slot} + 1")
  endforeach()

  set(includes "")
  foreach(header IN LISTS ARG_INCLUDES)
    string(APPEND includes "#include <${header}>\n")
  endforeach()
  list(JOIN sonames ", " sonames)
  set(directory "${CMAKE_BINARY_DIR}/lazy/LazyLibraries")
  file(CONFIGURE OUTPUT "${directory}/${name}.hpp" @ONLY CONTENT "#pragma once
// Generated by cmake/KestovyLazyLibrary.cmake: ${ARG_TITLE}, opened on first use.

#include \"Host/LazyLibrary/LazyLibrary.hpp\"

#include <string>
#include <utility>

${includes}
namespace host::lazy {

struct ${name}Functions {
${members}};

extern LazyLibrary ${name}Library;

// The table, bound on the first call (thread-safe); null, with `reason`, when the library
// cannot be opened or lacks a function.
const ${name}Functions* find${name}(std::string& reason) noexcept;

// The table, or the using layer's own error: defined by that layer.
const ${name}Functions& ${name}();

}  // namespace host::lazy

${macros}")
  file(CONFIGURE OUTPUT "${directory}/${name}.cpp" @ONLY CONTENT "// Generated by cmake/KestovyLazyLibrary.cmake.
#include \"LazyLibraries/${name}.hpp\"

namespace host::lazy {

namespace {

const char* const files[] = {${sonames}};
const LazyFunction functions[] = {
${entries}};

${name}Functions table{};

void bind(void* const* addresses) noexcept {
${binds}}

}  // namespace

LazyLibrary ${name}Library(\"${ARG_TITLE}\", files, functions);

const ${name}Functions* find${name}(std::string& reason) noexcept {
    return ${name}Library.open(reason, bind) ? &table : nullptr;
}

}  // namespace host::lazy
")
  add_library(${name} STATIC "${directory}/${name}.cpp")
  target_include_directories(${name} PUBLIC "${CMAKE_BINARY_DIR}/lazy")
  target_link_libraries(${name} PUBLIC HostLazyLibrary)
  if(ARG_USES)
    target_include_directories(${name} SYSTEM PUBLIC $<TARGET_PROPERTY:${ARG_USES},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${name} PUBLIC $<TARGET_PROPERTY:${ARG_USES},INTERFACE_COMPILE_DEFINITIONS>)
    target_compile_options(${name} PUBLIC $<TARGET_PROPERTY:${ARG_USES},INTERFACE_COMPILE_OPTIONS>)
  endif()
endfunction()

function(kestovy_check_shared_objects module library)
  cmake_parse_arguments(ARG "" "" "EXPORTS" ${ARGN})
  foreach(pattern IN LISTS ARG_EXPORTS)
    target_link_options(${module} INTERFACE "LINKER:--export-dynamic-symbol=${pattern}")
  endforeach()
  get_filename_component(real "${library}" REALPATH)
  string(REPLACE ";" "|" exports "${ARG_EXPORTS}")
  add_custom_command(TARGET ${module} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -DNM=${CMAKE_NM} "-DARCHIVE=$<TARGET_FILE:${module}>" "-DLIBRARY=${real}"
      "-DEXPORTS=${exports}" -P "${CMAKE_SOURCE_DIR}/cmake/KestovySharedObjectsCheck.cmake"
    VERBATIM)
endfunction()
