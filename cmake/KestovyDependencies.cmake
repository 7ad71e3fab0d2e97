# All third-party packages are found here, once, as imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)
find_package(nlohmann_json 3 REQUIRED)
# Reads JSON text; nlohmann writes it.
find_package(simdjson 3 REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)

if(KESTOVY_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(KESTOVY_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# Backends of the Host layers. Each is found once here; only the Host layer that wraps
# a library links it (DESIGN: product code never includes these headers).
find_package(CURL REQUIRED)
find_package(LibArchive REQUIRED)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
pkg_check_modules(WEBRTC_AUDIO_PROCESSING REQUIRED IMPORTED_TARGET webrtc-audio-processing)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# The application's interface. Only kestovy-app and the views link it; Qt code is
# built with QT_NO_KEYWORDS (glib-based headers break on Qt's `signals` macro).
find_package(Qt6 REQUIRED COMPONENTS Widgets Svg DBus Network)

# libtorch runs the model bundles' TorchScript networks (Host/ML only). Debian's package
# ships TorchConfig.cmake, which pulls in Caffe2's imported targets (gflags, glog, protobuf).
find_package(Torch REQUIRED)

# Speech recognition backend (Host/Speech) and its model folder.
# Debian's .pc names a folder that does not exist (/usr/include/sphinxbase), which an
# imported target refuses, so the target is made from the folders that do.
pkg_check_modules(POCKETSPHINX REQUIRED pocketsphinx)
pkg_get_variable(POCKETSPHINX_MODELDIR pocketsphinx modeldir)
set(KESTOVY_POCKETSPHINX_INCLUDES)
foreach(dir IN LISTS POCKETSPHINX_INCLUDE_DIRS)
  if(EXISTS "${dir}")
    list(APPEND KESTOVY_POCKETSPHINX_INCLUDES "${dir}")
  endif()
endforeach()
add_library(kestovy_pocketsphinx INTERFACE)
target_include_directories(kestovy_pocketsphinx SYSTEM INTERFACE ${KESTOVY_POCKETSPHINX_INCLUDES})
target_link_libraries(kestovy_pocketsphinx INTERFACE ${POCKETSPHINX_LINK_LIBRARIES})
