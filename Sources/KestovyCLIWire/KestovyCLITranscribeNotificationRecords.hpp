#pragma once

// Parameters of the two notifications a transcription request sends before its
// response.

#include "KestovyCore/JSONFwd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestovy::cli {

// The phases the application sends; the record itself accepts any text.
namespace KestovyCLITranscribePhase {
inline constexpr std::string_view preparing = "preparing";
inline constexpr std::string_view speechSetup = "speech_setup";
inline constexpr std::string_view selectingAudio = "selecting_audio";
inline constexpr std::string_view preprocessingAudio = "preprocessing_audio";
inline constexpr std::string_view transcribing = "transcribing";
inline constexpr std::string_view writing = "writing";
inline constexpr std::string_view completed = "completed";
}  // namespace KestovyCLITranscribePhase

struct KestovyCLITranscribeProgressParams {
    std::int64_t requestID = 0;             // "request_id"
    std::string phase{};                    // "phase"
    std::optional<std::int64_t> percent{};  // "percent"
    std::optional<std::string> channel{};   // "channel"

    static KestovyCLITranscribeProgressParams decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLITranscribeProgressParams&) const = default;
};

struct KestovyCLITranscribeDiagnosticParams {
    std::int64_t requestID = 0;  // "request_id"
    std::string severity{};      // "severity"
    std::string message{};       // "message"

    static KestovyCLITranscribeDiagnosticParams decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    bool operator==(const KestovyCLITranscribeDiagnosticParams&) const = default;
};

}  // namespace kestovy::cli
