/*
 * Applies the user's speaker edits to a document taken by value and returned. Renaming touches
 * only the speaker-name map. Merging rewrites matching segment speaker IDs, drops the source's
 * name and appends an info diagnostic. Whether a merge is allowed depends on the labeler's
 * diarized-ID parser: both IDs must parse and share the same channel prefix.
 */
#include "KestovyCore/TranscriptSpeakerEditor.hpp"

#include "KestovyCore/TranscriptSpeakerLabeler.hpp"

#include "Host/Text/Text.hpp"

#include <map>
#include <optional>
#include <utility>

namespace kestovy::TranscriptSpeakerEditor {
namespace {

// Merging is offered only as the diarizer wrote the identifiers, so they are not
// trimmed here.
std::optional<std::string> channelPrefix(const std::string& speakerID) {
    // Parsing the raw ID means " spk:mic:1" is refused, because its first piece is " spk".
    auto parsed = TranscriptSpeakerLabeler::detail::parseDiarizedSpeakerID(speakerID);
    if (!parsed) return std::nullopt;
    return std::move(parsed->channelPrefix);
}

}  // namespace

TranscriptDocument renamingSpeaker(TranscriptDocument document, const std::string& speakerID, const std::string& name) {
    // Starts from the existing names, or from an empty map when none are stored.
    std::map<std::string, std::string> names = document.speakerNames.value_or(std::map<std::string, std::string>{});
    std::string trimmed = host::Text::trimmingWhitespaceAndNewlines(name);
    if (trimmed.empty()) {
        names.erase(speakerID);
    } else {
        names[speakerID] = std::move(trimmed);
    }
    // A map left empty is stored as absent, never as an empty map.
    if (names.empty()) {
        document.speakerNames.reset();
    } else {
        document.speakerNames = std::move(names);
    }
    return document;
}

MergeResult mergingSpeaker(TranscriptDocument document, const std::string& source, const std::string& target) {
    // Merging a speaker into itself is reported as not merged, and the document is left as it was.
    if (source == target) return {std::move(document), false};
    const std::optional<std::string> sourcePrefix = channelPrefix(source);
    const std::optional<std::string> targetPrefix = channelPrefix(target);
    if (!sourcePrefix || !targetPrefix || *sourcePrefix != *targetPrefix) return {std::move(document), false};

    for (TranscriptSegment& segment : document.segments) {
        // Exact match only: a segment whose ID differs from `source` by surrounding whitespace
        // keeps its speaker.
        if (segment.speakerID == source) segment.speakerID = target;
    }
    if (document.speakerNames) {
        // Only the source's name is dropped; the target keeps its own name, if it has one.
        document.speakerNames->erase(source);
        if (document.speakerNames->empty()) document.speakerNames.reset();
    }
    document.diagnostics.entries.push_back(TranscriptDiagnostic{
        std::nullopt, TranscriptDiagnosticSeverity::info, "Speaker " + source + " merged into " + target + " by user"});
    return {std::move(document), true};
}

}  // namespace kestovy::TranscriptSpeakerEditor
