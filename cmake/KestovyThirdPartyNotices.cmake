# share/kestovy/ThirdPartyNotices/, staged in the build tree and installed beside
# Info.json: our own notice files, and for each Debian library the application links
# its copyright file as this machine's package ships it (the licence card names the
# same files). A package whose copyright file is missing (a system installed without
# /usr/share/doc) gets a pointer to it instead, with a warning.
set(KESTOVY_NOTICES_DIR "${KESTOVY_STAGE_DIR}/share/kestovy/ThirdPartyNotices")
file(MAKE_DIRECTORY "${KESTOVY_NOTICES_DIR}")

file(GLOB _kestovy_own_notices CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/share/kestovy/ThirdPartyNotices/*.txt")
foreach(_notice IN LISTS _kestovy_own_notices)
  configure_file("${_notice}" "${KESTOVY_NOTICES_DIR}/" COPYONLY)
endforeach()

set(_kestovy_debian_notices
  "WebRTC-AudioProcessing-COPYING.txt=libwebrtc-audio-processing1"
  "Qt6-copyright.txt=libqt6core6"
  "Qt6-Svg-copyright.txt=libqt6svg6"
  "ICU-copyright.txt=libicu72"
  "OpenSSL-copyright.txt=libssl3"
  "curl-copyright.txt=libcurl4"
  "FFmpeg-copyright.txt=libavcodec59"
  "PulseAudio-copyright.txt=libpulse0"
  "libarchive-copyright.txt=libarchive13"
  "libsecret-copyright.txt=libsecret-1-0"
  "GLib-copyright.txt=libglib2.0-0"
  "OpenBLAS-copyright.txt=libopenblas0"
  "KissFFT-copyright.txt=libkissfft-float131"
  "libuuid-copyright.txt=libuuid1"
  "simdjson-copyright.txt=libsimdjson14"
  "nlohmann-json-copyright.txt=nlohmann-json3-dev"
  "PocketSphinx-copyright.txt=libpocketsphinx3"
  "LibTorch-copyright.txt=libtorch1.13")
foreach(_pair IN LISTS _kestovy_debian_notices)
  string(REPLACE "=" ";" _kv "${_pair}")
  list(GET _kv 0 _name)
  list(GET _kv 1 _package)
  set(_source "/usr/share/doc/${_package}/copyright")
  if(EXISTS "${_source}")
    configure_file("${_source}" "${KESTOVY_NOTICES_DIR}/${_name}" COPYONLY)
  else()
    message(WARNING "No ${_source}: ${_name} names the Debian package instead")
    file(WRITE "${KESTOVY_NOTICES_DIR}/${_name}"
         "The licence and rights notice of this component are those of the Debian package ${_package},\n"
         "installed with it as ${_source}.\n")
  endif()
endforeach()

install(DIRECTORY "${KESTOVY_NOTICES_DIR}" DESTINATION share/kestovy)
