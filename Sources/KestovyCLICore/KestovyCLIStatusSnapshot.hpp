/*
 * Declares the status command's output as nested plain structs, one per JSON object, each with
 * decode, encode and memberwise equality. The raw-value table at the end lets the Blocked enum
 * travel as a string.
 */
#pragma once

#include "KestovyCore/JSONFwd.hpp"
#include "KestovyCore/RawValueEnum.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestovy::cli {

// The status command's output, schema version 1.
struct KestovyCLIStatusSnapshot {
    struct CLI {
        std::string version;                 // "version"
        std::optional<std::string> channel;  // "channel"

        static CLI decode(const ObjectReader& reader);
        void encode(ObjectWriter& writer) const;
        friend bool operator==(const CLI&, const CLI&) = default;
    };

    // The application's side of the status: installed and reachable are always present, while the
    // reason it is blocked, its version and its build may each be absent.
    struct App {
        // It has one enumerator only; adding another also needs an entry in the table below, whose
        // array size is fixed at 1.
        enum class Blocked { sandbox };

        bool installed = false;               // "installed"
        bool reachable = false;               // "reachable"
        std::optional<Blocked> blocked;       // "blocked"
        std::optional<std::string> version;   // "version"
        std::optional<std::string> build;     // "build"

        static App decode(const ObjectReader& reader);
        void encode(ObjectWriter& writer) const;
        friend bool operator==(const App&, const App&) = default;
    };

    struct Voice {
        // Each permission state is kept as the raw string the input carries, not as an enum.
        struct Permissions {
            std::string microphone;          // "microphone"
            std::string speechRecognition;   // "speech_recognition"
            std::string systemAudioCapture;  // "system_audio_capture"

            static Permissions decode(const ObjectReader& reader);
            void encode(ObjectWriter& writer) const;
            friend bool operator==(const Permissions&, const Permissions&) = default;
        };

        // osSupported is required, while the three members after it are optional and may each be
        // absent on their own.
        bool osSupported = false;                  // "os_supported"
        std::optional<bool> captureEnabled;        // "capture_enabled"
        std::optional<std::int64_t> recordingCount;  // "recording_count"
        std::optional<Permissions> permissions;    // "permissions"

        static Voice decode(const ObjectReader& reader);
        void encode(ObjectWriter& writer) const;
        friend bool operator==(const Voice&, const Voice&) = default;
    };

    // Defaults to 1 for a snapshot built in code; decode replaces it with whatever number the
    // input carries.
    std::int64_t schemaVersion = 1;  // "schema_version"
    CLI cli;                         // "cli"
    App app;                         // "app"
    Voice voice;                     // "voice"

    static KestovyCLIStatusSnapshot decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const KestovyCLIStatusSnapshot&, const KestovyCLIStatusSnapshot&) = default;
};

}  // namespace kestovy::cli

// Specializes the raw-value mapping for Blocked: the table pairs each enumerator with its JSON
// string, and typeName gives the dotted name of the type.
template <>
struct kestovy::EnumRawValues<kestovy::cli::KestovyCLIStatusSnapshot::App::Blocked> {
    static constexpr std::string_view typeName = "KestovyCLIStatusSnapshot.App.Blocked";
    // The size 1 must equal the number of pairs listed, so the array cannot hold a second pair
    // unless the size is raised.
    static constexpr std::array<std::pair<kestovy::cli::KestovyCLIStatusSnapshot::App::Blocked, std::string_view>, 1>
        table{{{kestovy::cli::KestovyCLIStatusSnapshot::App::Blocked::sandbox, "sandbox"}}};
};
