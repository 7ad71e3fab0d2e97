#pragma once

// The speaker labels the interface and exported text show: "自分" for the user's
// side, "PC音声" for system audio, "話者" + number for a diarized speaker, or the
// user's name for a speaker.

#include "KestovyCore/TranscriptDocument.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy::TranscriptSpeakerLabeler {

// The label of a channel and speaker, without user names; never empty unless
// `channelID` is.
std::string label(const std::string& channelID, const std::optional<std::string>& channelLabel,
                  const std::optional<std::string>& speakerID);

// Whether the trimmed identifier has the form "spk:<channel>:<number>".
bool isDiarizedSpeakerID(const std::optional<std::string>& speakerID);

// The label of the segment's speaker in the document, with the user's name when one
// is set and a channel suffix when diarized speakers occur on several channels.
std::string label(const TranscriptSegment& segment, const TranscriptDocument& document);

// The speaker badge, or nothing when it is to be hidden (a segment without a
// diarized speaker on a channel that has been diarized).
std::optional<std::string> badgeLabel(const TranscriptSegment& segment, const TranscriptDocument& document);

// The same two labels for many segments of one document: what they need to know of
// the whole document is found once, so labelling every segment stays linear. The
// document must outlive this and stay unchanged.
class DocumentLabels {
public:
    explicit DocumentLabels(const TranscriptDocument& document);
    std::string label(const TranscriptSegment& segment) const;
    std::optional<std::string> badgeLabel(const TranscriptSegment& segment) const;

private:
    const TranscriptDocument& document_;
    std::vector<std::string> diarizedChannels_;  // channels with a diarized segment, a handful at most
};

namespace detail {

// The parts of a diarized speaker identifier, shared with the speaker editor.
struct DiarizedSpeakerID {
    std::string channelPrefix;  // "spk:<channel>:"
    std::string number;         // as written, leading zeros kept
};

// `speakerID` is taken as given (callers decide whether to trim).
std::optional<DiarizedSpeakerID> parseDiarizedSpeakerID(std::string_view speakerID);

}  // namespace detail
}  // namespace kestovy::TranscriptSpeakerLabeler
