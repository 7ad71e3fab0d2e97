/*
 * Maps each level of the status snapshot to and from a JSON object by field name. Each decode
 * reads its nested levels through the reader's typed lookup, so the top-level decode drives CLI,
 * App, Voice and Permissions in turn. Each encode writes the same keys in the order its decode
 * reads them, with the same required and optional split, so a decoded snapshot encodes back to the
 * same set of keys.
 */
#include "KestovyCLICore/KestovyCLIStatusSnapshot.hpp"

#include "KestovyCore/JSON.hpp"

namespace kestovy::cli {

using Snapshot = KestovyCLIStatusSnapshot;

Snapshot::CLI Snapshot::CLI::decode(const ObjectReader& reader) {
    return CLI{
        .version = reader.required<std::string>("version"),
        .channel = reader.optional<std::string>("channel"),
    };
}

void Snapshot::CLI::encode(ObjectWriter& writer) const {
    writer.required("version", version);
    writer.optional("channel", channel);
}

// blocked is read as the Blocked enum through its raw-value table in the header, whose one entry
// is "sandbox".
Snapshot::App Snapshot::App::decode(const ObjectReader& reader) {
    return App{
        .installed = reader.required<bool>("installed"),
        .reachable = reader.required<bool>("reachable"),
        .blocked = reader.optional<Blocked>("blocked"),
        .version = reader.optional<std::string>("version"),
        .build = reader.optional<std::string>("build"),
    };
}

void Snapshot::App::encode(ObjectWriter& writer) const {
    writer.required("installed", installed);
    writer.required("reachable", reachable);
    writer.optional("blocked", blocked);
    writer.optional("version", version);
    writer.optional("build", build);
}

Snapshot::Voice::Permissions Snapshot::Voice::Permissions::decode(const ObjectReader& reader) {
    return Permissions{
        .microphone = reader.required<std::string>("microphone"),
        .speechRecognition = reader.required<std::string>("speech_recognition"),
        .systemAudioCapture = reader.required<std::string>("system_audio_capture"),
    };
}

void Snapshot::Voice::Permissions::encode(ObjectWriter& writer) const {
    writer.required("microphone", microphone);
    writer.required("speech_recognition", speechRecognition);
    writer.required("system_audio_capture", systemAudioCapture);
}

// permissions is an optional object, but once it is present all three of its strings are required.
Snapshot::Voice Snapshot::Voice::decode(const ObjectReader& reader) {
    return Voice{
        .osSupported = reader.required<bool>("os_supported"),
        .captureEnabled = reader.optional<bool>("capture_enabled"),
        .recordingCount = reader.optional<std::int64_t>("recording_count"),
        .permissions = reader.optional<Permissions>("permissions"),
    };
}

void Snapshot::Voice::encode(ObjectWriter& writer) const {
    writer.required("os_supported", osSupported);
    writer.optional("capture_enabled", captureEnabled);
    writer.optional("recording_count", recordingCount);
    writer.optional("permissions", permissions);
}

// schema_version is taken as read, with no check of its value; the default of 1 in the header
// applies only to a snapshot built in code.
Snapshot Snapshot::decode(const ObjectReader& reader) {
    return Snapshot{
        .schemaVersion = reader.required<std::int64_t>("schema_version"),
        .cli = reader.required<CLI>("cli"),
        .app = reader.required<App>("app"),
        .voice = reader.required<Voice>("voice"),
    };
}

void Snapshot::encode(ObjectWriter& writer) const {
    writer.required("schema_version", schemaVersion);
    writer.required("cli", cli);
    writer.required("app", app);
    writer.required("voice", voice);
}

}  // namespace kestovy::cli
