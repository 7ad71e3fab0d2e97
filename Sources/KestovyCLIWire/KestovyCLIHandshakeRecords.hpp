/*
 * Declares the plain aggregates that the hello, status and library-window exchanges carry as
 * parameters or results. Each record pairs a static decode from an ObjectReader with an encode
 * into an ObjectWriter, and has defaulted memberwise equality. A std::optional field is a key that
 * may be missing, and a plain field is one that must be present. The trailing comment on each
 * field is its JSON key.
 */
#pragma once

// Records of "hello", "status" and "app.open_library".

#include "KestovyCore/JSONFwd.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kestovy::cli {

struct KestovyCLIHelloParams {
    std::string clientVersion{};  // "client_version"

    static KestovyCLIHelloParams decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIHelloParams&) const = default;
};

struct KestovyCLIHelloResult {
    std::optional<std::string> appVersion{};  // "app_version"
    std::optional<std::string> appBuild{};    // "app_build"

    static KestovyCLIHelloResult decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    // Compares every field, so a result with appBuild absent differs from one whose appBuild is an
    // empty string.
    bool operator==(const KestovyCLIHelloResult&) const = default;
};

// The permission states by name ("granted", "authorized", "ready", ...); kept as
// text and not checked against the lists.
struct KestovyCLIPermissionStatus {
    std::string microphone{};          // "microphone"
    std::string speechRecognition{};   // "speech_recognition"
    std::string systemAudioCapture{};  // "system_audio_capture"

    static KestovyCLIPermissionStatus decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIPermissionStatus&) const = default;
};

struct KestovyCLIStatusResult {
    std::optional<std::string> appVersion{};                  // "app_version"
    std::optional<std::string> appBuild{};                    // "app_build"
    std::optional<std::string> recordingsDirectory{};         // "recordings_directory"
    std::optional<std::int64_t> recordingCount{};             // "recording_count"
    std::optional<KestovyCLIPermissionStatus> permissions{};  // "permissions"

    static KestovyCLIStatusResult decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIStatusResult&) const = default;
};

struct KestovyCLIOpenWindowResult {
    // False only for records built in code; decoding always reads "opened" and never falls back to
    // this default.
    bool opened = false;   // "opened"
    std::string window{};  // "window"

    static KestovyCLIOpenWindowResult decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLIOpenWindowResult&) const = default;
};

}  // namespace kestovy::cli
