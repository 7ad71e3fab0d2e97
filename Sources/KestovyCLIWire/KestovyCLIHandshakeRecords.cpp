/*
 * Turns the handshake, status and library-window records into JSON objects and back through
 * ObjectReader and ObjectWriter. Each decode builds its record in one braced initialiser of reader
 * calls, and each encode writes the same keys in field order. The key strings here and those in
 * the header's field comments must stay in step. Nested permissions go through
 * KestovyCLIPermissionStatus's own decode and encode.
 */
#include "KestovyCLIWire/KestovyCLIHandshakeRecords.hpp"

#include "KestovyCore/JSON.hpp"

namespace kestovy::cli {

// Braced initialisation evaluates in order, so the first broken key of the
// table is the one reported.

KestovyCLIHelloParams KestovyCLIHelloParams::decode(const ObjectReader& reader) {
    // A hello without client_version does not decode, because there is no default version to fall
    // back on.
    return KestovyCLIHelloParams{.clientVersion = reader.required<std::string>("client_version")};
}

void KestovyCLIHelloParams::encode(ObjectWriter& writer) const { writer.required("client_version", clientVersion); }

KestovyCLIHelloResult KestovyCLIHelloResult::decode(const ObjectReader& reader) {
    // Both keys may be absent, so {} decodes to a result with neither version nor build.
    return KestovyCLIHelloResult{
        .appVersion = reader.optional<std::string>("app_version"),
        .appBuild = reader.optional<std::string>("app_build"),
    };
}

void KestovyCLIHelloResult::encode(ObjectWriter& writer) const {
    writer.optional("app_version", appVersion);
    writer.optional("app_build", appBuild);
}

KestovyCLIPermissionStatus KestovyCLIPermissionStatus::decode(const ObjectReader& reader) {
    // All three states are required, so a permissions object missing any one of them does not
    // decode.
    return KestovyCLIPermissionStatus{
        .microphone = reader.required<std::string>("microphone"),
        .speechRecognition = reader.required<std::string>("speech_recognition"),
        .systemAudioCapture = reader.required<std::string>("system_audio_capture"),
    };
}

void KestovyCLIPermissionStatus::encode(ObjectWriter& writer) const {
    writer.required("microphone", microphone);
    writer.required("speech_recognition", speechRecognition);
    writer.required("system_audio_capture", systemAudioCapture);
}

// Every key is optional, so a status naming only its version still decodes, with the count, folder
// and permissions left empty.
KestovyCLIStatusResult KestovyCLIStatusResult::decode(const ObjectReader& reader) {
    return KestovyCLIStatusResult{
        .appVersion = reader.optional<std::string>("app_version"),
        .appBuild = reader.optional<std::string>("app_build"),
        .recordingsDirectory = reader.optional<std::string>("recordings_directory"),
        .recordingCount = reader.optional<std::int64_t>("recording_count"),
        .permissions = reader.optional<KestovyCLIPermissionStatus>("permissions"),
    };
}

void KestovyCLIStatusResult::encode(ObjectWriter& writer) const {
    writer.optional("app_version", appVersion);
    writer.optional("app_build", appBuild);
    writer.optional("recordings_directory", recordingsDirectory);
    writer.optional("recording_count", recordingCount);
    writer.optional("permissions", permissions);
}

KestovyCLIOpenWindowResult KestovyCLIOpenWindowResult::decode(const ObjectReader& reader) {
    return KestovyCLIOpenWindowResult{
        .opened = reader.required<bool>("opened"),
        .window = reader.required<std::string>("window"),
    };
}

void KestovyCLIOpenWindowResult::encode(ObjectWriter& writer) const {
    writer.required("opened", opened);
    writer.required("window", window);
}

}  // namespace kestovy::cli
