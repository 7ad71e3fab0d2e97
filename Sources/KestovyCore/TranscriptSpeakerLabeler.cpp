/*
 * Derives a display label and an optional badge for a segment from its user-given name, speaker ID
 * and channel. A user-given name comes first in both. Diarized IDs of the form
 * spk:<channel>:<number> are parsed here. The free label and badgeLabel functions rescan the
 * document's segments on every call. DocumentLabels scans once at construction for the channels
 * that carry diarized speakers. Both feed the same labelWith and badgeWith templates, so they give
 * the same results for the same document.
 */
#include "KestovyCore/TranscriptSpeakerLabeler.hpp"

#include "Host/Text/Text.hpp"

#include <algorithm>
#include <set>

namespace kestovy::TranscriptSpeakerLabeler {

// Example: "spk:mic:12" gives the prefix "spk:mic:" (trailing colon kept) and the number "12".
// "spk::3" fails because its channel is empty, "spk:mic:" because it has no number, and
// "spk:mic:1:2" because the number holds a colon.
std::optional<detail::DiarizedSpeakerID> detail::parseDiarizedSpeakerID(std::string_view speakerID) {
    // "spk:<channel>:<number>", split at every colon with empty pieces kept.
    const std::size_t first = speakerID.find(':');
    if (first == std::string_view::npos || speakerID.substr(0, first) != "spk") return std::nullopt;
    const std::size_t second = speakerID.find(':', first + 1);
    if (second == std::string_view::npos || second == first + 1) return std::nullopt;
    const std::string_view number = speakerID.substr(second + 1);
    if (number.empty() || number.find(':') != std::string_view::npos) return std::nullopt;
    // Every grapheme must start with a scalar that host::Text::isNumber accepts.
    for (const std::string& character : host::Text::graphemes(number)) {
        if (!host::Text::isNumber(*host::Text::firstScalar(character))) return std::nullopt;
    }
    return DiarizedSpeakerID{std::string(speakerID.substr(0, second + 1)), std::string(number)};
}

namespace {

using host::Text::trimmingWhitespaceAndNewlines;

// Matches the whole identifier after lowercasing, with no trimming, so "MIC" matches but " mic"
// does not.
std::optional<std::string> roleLabel(std::string_view identifier) {
    static const std::set<std::string, std::less<>> ownSide{"self", "own_voice", "microphone",
                                                            "mic",  "mic-clean", "mic_clean"};
    static const std::set<std::string, std::less<>> systemAudio{"pc_audio", "system_audio", "speaker",
                                                                "system",   "system-audio", "pc-audio"};
    const std::string lowered = host::Text::lowercased(identifier);
    if (ownSide.contains(lowered)) return "自分";
    if (systemAudio.contains(lowered)) return "PC音声";
    return std::nullopt;
}

// The own-side role gets a longer side word as its suffix. The system-audio role uses its label
// unchanged.
std::optional<std::string> channelSideSuffix(std::string_view channelID) {
    const std::optional<std::string> role = roleLabel(channelID);
    if (!role) return std::nullopt;
    return *role == "自分" ? "自分側" : "PC音声";
}

std::optional<std::string> trimmedNonEmpty(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string trimmed = trimmingWhitespaceAndNewlines(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Unlike the editor's check, this one trims the ID first, so " spk:mic:1" counts as diarized here.
bool hasDiarizedSpeaker(const TranscriptSegment& segment) {
    return segment.speakerID &&
           detail::parseDiarizedSpeakerID(trimmingWhitespaceAndNewlines(*segment.speakerID)).has_value();
}

// The lookup uses the trimmed ID. A stored name that trims to empty counts as no name.
std::optional<std::string> userName(const TranscriptSegment& segment, const TranscriptDocument& document) {
    if (!document.speakerNames) return std::nullopt;
    const std::optional<std::string> speakerID = trimmedNonEmpty(segment.speakerID);
    if (!speakerID) return std::nullopt;
    const auto entry = document.speakerNames->find(*speakerID);
    if (entry == document.speakerNames->end()) return std::nullopt;
    return trimmedNonEmpty(entry->second);
}

}  // namespace

// Order of precedence: diarized number, then the channel's role, then the speaker ID's role, then
// the trimmed channel label, then the trimmed speaker ID, then the raw channel ID. For example,
// channel "mic" with speaker "alice" gets the own-side role label, because the channel role is
// checked first.
std::string label(const std::string& channelID, const std::optional<std::string>& channelLabel,
                  const std::optional<std::string>& speakerID) {
    const std::optional<std::string> trimmedSpeaker =
        speakerID ? std::optional(trimmingWhitespaceAndNewlines(*speakerID)) : std::nullopt;
    // An ID made only of whitespace trims to empty, fails the parse and is skipped by the later
    // checks.
    if (trimmedSpeaker) {
        if (auto diarized = detail::parseDiarizedSpeakerID(*trimmedSpeaker)) return "話者" + diarized->number;
    }
    if (auto role = roleLabel(channelID)) return *role;
    if (trimmedSpeaker && !trimmedSpeaker->empty()) {
        if (auto role = roleLabel(*trimmedSpeaker)) return *role;
    }
    if (auto trimmedLabel = trimmedNonEmpty(channelLabel)) return *trimmedLabel;
    if (trimmedSpeaker && !trimmedSpeaker->empty()) return *trimmedSpeaker;
    return channelID;
}

bool isDiarizedSpeakerID(const std::optional<std::string>& speakerID) {
    const std::optional<std::string> trimmed = trimmedNonEmpty(speakerID);
    return trimmed && detail::parseDiarizedSpeakerID(*trimmed).has_value();
}

namespace {

// The label, told by `severalChannels` whether diarized speakers occur on more than
// one channel of the document (asked only for a diarized segment).
template <class SeveralChannels>
std::string labelWith(const TranscriptSegment& segment, const TranscriptDocument& document,
                      SeveralChannels severalChannels) {
    // A user-given name wins over every derived label and never gets a side suffix.
    if (auto name = userName(segment, document)) return *name;

    std::optional<std::string> channelLabel;
    if (const auto channel = document.channels.find(segment.channelID); channel != document.channels.end())
        channelLabel = channel->second.label;
    std::string base = label(segment.channelID, channelLabel, segment.speakerID);
    if (!hasDiarizedSpeaker(segment)) return base;

    // The side is named only when diarized speakers of two channels could be confused.
    if (!severalChannels()) return base;
    const std::optional<std::string> suffix = channelSideSuffix(segment.channelID);
    // A channel with no recognised role gets no suffix, even when several channels are diarized.
    if (!suffix) return base;
    return base + "(" + *suffix + ")";
}

// The badge, told by `channelDiarized` whether a channel has any diarized segment.
template <class ChannelDiarized, class Label>
std::optional<std::string> badgeWith(const TranscriptSegment& segment, const TranscriptDocument& document,
                                     ChannelDiarized channelDiarized, Label fullLabel) {
    if (auto name = userName(segment, document)) return name;
    // A segment without a diarized speaker on a channel that has some diarized segments gets no
    // badge at all.
    if (!hasDiarizedSpeaker(segment) && channelDiarized(segment.channelID)) return std::nullopt;
    return fullLabel();
}

// Returns as soon as a second distinct channel with a diarized segment appears. A document with
// none, or with only one such channel, gives false.
bool diarizedOnSeveralChannels(const TranscriptDocument& document) {
    const std::string* firstChannel = nullptr;
    for (const TranscriptSegment& other : document.segments) {
        if (!hasDiarizedSpeaker(other)) continue;
        if (!firstChannel) {
            firstChannel = &other.channelID;
        } else if (*firstChannel != other.channelID) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string label(const TranscriptSegment& segment, const TranscriptDocument& document) {
    // Rescans the document on each call that reaches the check. Use DocumentLabels when labelling
    // many segments.
    return labelWith(segment, document, [&] { return diarizedOnSeveralChannels(document); });
}

std::optional<std::string> badgeLabel(const TranscriptSegment& segment, const TranscriptDocument& document) {
    return badgeWith(
        segment, document,
        [&](const std::string& channelID) {
            // Scans every segment of the document on each badge request.
            return std::any_of(document.segments.begin(), document.segments.end(), [&](const TranscriptSegment& other) {
                return other.channelID == channelID && hasDiarizedSpeaker(other);
            });
        },
        [&] { return label(segment, document); });
}

// Channels are recorded in first-seen order without duplicates. The list is fixed at construction,
// so later segment edits are not reflected.
DocumentLabels::DocumentLabels(const TranscriptDocument& document) : document_(document) {
    for (const TranscriptSegment& segment : document.segments) {
        if (hasDiarizedSpeaker(segment) &&
            std::find(diarizedChannels_.begin(), diarizedChannels_.end(), segment.channelID) == diarizedChannels_.end()) {
            diarizedChannels_.push_back(segment.channelID);
        }
    }
}

std::string DocumentLabels::label(const TranscriptSegment& segment) const {
    // Having more than one recorded channel is the same test as diarizedOnSeveralChannels, made
    // without a rescan.
    return labelWith(segment, document_, [&] { return diarizedChannels_.size() > 1; });
}

std::optional<std::string> DocumentLabels::badgeLabel(const TranscriptSegment& segment) const {
    return badgeWith(
        segment, document_,
        [&](const std::string& channelID) {
            return std::find(diarizedChannels_.begin(), diarizedChannels_.end(), channelID) != diarizedChannels_.end();
        },
        [&] { return label(segment); });
}

}  // namespace kestovy::TranscriptSpeakerLabeler
