# The bundle's information dictionary: values are settings of the build, read at run
# time through host::Bundle, never literals in code.
set(KESTOVY_BUNDLE_IDENTIFIER "app.kestovy.Kestovy" CACHE STRING "Bundle identifier")
set(KESTOVY_BUNDLE_BUILD "1" CACHE STRING "Build number (CFBundleVersion)")
set(KESTOVY_AUDIO_CAPTURE_USAGE "Kestovy records the audio other applications play so that meetings can be transcribed." CACHE STRING "System-audio capture usage description")
set(KESTOVY_UPDATE_FEED_URL "" CACHE STRING "Update feed address (empty disables update checks)")
set(KESTOVY_UPDATE_PUBLIC_KEY "" CACHE STRING "Update signing public key (empty disables update checks)")
set(KESTOVY_MODEL_HUB_URL "" CACHE STRING "Model hub address for the diarization model (empty: model installation is not configured)")
set(KESTOVY_DIARIZATION_REVISION "" CACHE STRING "Pinned 40-digit revision of the diarization model repository")
set(KESTOVY_DIARIZATION_DIGESTS "" CACHE STRING "SHA-256 digests of the 13 diarization model files, in file order, separated by spaces")
set(KESTOVY_KEYCHAIN_MODE "" CACHE STRING "Keychain mode")
set(KESTOVY_KEYCHAIN_ACCESS_GROUP "" CACHE STRING "Keychain access group")

# string(JSON) escapes the values, so any cache text yields a valid document.
set(_info "{}")
foreach(pair
    "CFBundleIdentifier=KESTOVY_BUNDLE_IDENTIFIER"
    "CFBundleShortVersionString=PROJECT_VERSION"
    "CFBundleVersion=KESTOVY_BUNDLE_BUILD"
    "KestovyDiarizationDigests=KESTOVY_DIARIZATION_DIGESTS"
    "KestovyDiarizationRevision=KESTOVY_DIARIZATION_REVISION"
    "KestovyKeychainAccessGroup=KESTOVY_KEYCHAIN_ACCESS_GROUP"
    "KestovyKeychainMode=KESTOVY_KEYCHAIN_MODE"
    "KestovyModelHubURL=KESTOVY_MODEL_HUB_URL"
    "NSAudioCaptureUsageDescription=KESTOVY_AUDIO_CAPTURE_USAGE"
    "SUFeedURL=KESTOVY_UPDATE_FEED_URL"
    "SUPublicEDKey=KESTOVY_UPDATE_PUBLIC_KEY")
  string(REPLACE "=" ";" kv "${pair}")
  list(GET kv 0 key)
  list(GET kv 1 var)
  string(REPLACE "\\" "\\\\" value "${${var}}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(JSON _info SET "${_info}" "${key}" "\"${value}\"")
endforeach()
string(JSON _info SET "${_info}" "CFBundleName" "\"Kestovy\"")

set(KESTOVY_INFO_JSON "${KESTOVY_STAGE_DIR}/share/kestovy/Info.json")
# Rewritten only when it changes, so a reconfigure does not rebuild what reads it.
set(_old "")
if(EXISTS "${KESTOVY_INFO_JSON}")
  file(READ "${KESTOVY_INFO_JSON}" _old)
endif()
if(NOT _old STREQUAL "${_info}\n")
  file(WRITE "${KESTOVY_INFO_JSON}" "${_info}\n")
endif()
