#pragma once

#include "Host/Time/Date.hpp"
#include "KestovyCore/JSONFwd.hpp"
#include "KestovyCore/RawValueEnum.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovy {

// The content of transcript.json. Times are seconds on the recording's timeline;
// keys are the field names except a diagnostic entry's "channel_id".

struct TranscriptTimedToken {
    std::string text{};
    double startTime = 0;
    double endTime = 0;
    std::optional<double> confidence{};

    static TranscriptTimedToken decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const TranscriptTimedToken&, const TranscriptTimedToken&) = default;
};

struct TranscriptSegment {
    std::string id{};
    std::string channelID{};                 // a key of TranscriptDocument::channels
    std::optional<std::string> speakerID{};  // set by diarization
    double startTime = 0;
    double endTime = 0;
    std::string text{};
    std::optional<double> confidence{};  // a merged segment keeps the lowest
    // Absent when the recogniser gave no timing; an empty list stays an empty list.
    std::optional<std::vector<TranscriptTimedToken>> timedTokens{};

    static TranscriptSegment decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

struct TranscriptChannelMetadata {
    std::string label{};
    std::optional<std::string> audioPath{};  // relative to the session folder
    std::optional<double> sampleRate{};
    std::optional<int> channelCount{};
    std::optional<std::int64_t> framesWritten{};
    std::optional<double> durationSeconds{};
    std::optional<double> rms{};
    std::optional<double> peak{};
    std::optional<std::string> errorMessage{};
    std::optional<std::string> locale{};

    static TranscriptChannelMetadata decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const TranscriptChannelMetadata&, const TranscriptChannelMetadata&) = default;
};

enum class TranscriptDiagnosticSeverity { info, warning, error };

template <>
struct EnumRawValues<TranscriptDiagnosticSeverity> {
    static constexpr std::string_view typeName = "TranscriptDiagnosticSeverity";
    static constexpr std::array<std::pair<TranscriptDiagnosticSeverity, std::string_view>, 3> table{{
        {TranscriptDiagnosticSeverity::info, "info"},
        {TranscriptDiagnosticSeverity::warning, "warning"},
        {TranscriptDiagnosticSeverity::error, "error"},
    }};
};

struct TranscriptDiagnostic {
    std::optional<std::string> channelID{};  // key "channel_id"
    TranscriptDiagnosticSeverity severity = TranscriptDiagnosticSeverity::info;
    std::string message{};

    static TranscriptDiagnostic decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const TranscriptDiagnostic&, const TranscriptDiagnostic&) = default;
};

// Each list reads as empty when missing and is always written.
struct TranscriptDiagnostics {
    std::vector<std::string> warnings{};
    std::vector<std::string> errors{};
    std::vector<TranscriptDiagnostic> entries{};

    // `entries` when there are any; otherwise one entry per warning (severity
    // warning) followed by one per error (severity error), none with a channel.
    std::vector<TranscriptDiagnostic> allEntries() const;

    static TranscriptDiagnostics decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const TranscriptDiagnostics&, const TranscriptDiagnostics&) = default;
};

struct TranscriptDocument {
    std::string sessionID{};
    host::Date createdAt{};
    std::optional<double> durationSeconds{};
    bool hasFullTimeline = false;
    std::map<std::string, TranscriptChannelMetadata> channels{};  // keyed by channel identifier
    std::vector<TranscriptSegment> segments{};
    TranscriptDiagnostics diagnostics{};
    // The user's names by speaker identifier; absent when no name was given.
    std::optional<std::map<std::string, std::string>> speakerNames{};

    static TranscriptDocument decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const TranscriptDocument&, const TranscriptDocument&) = default;
};

}  // namespace kestovy
