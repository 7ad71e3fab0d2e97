#pragma once

#include "KestovyCore/RawValueEnum.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyRecordingImport/RecordingArtifactChannel.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovy {

// Presentation pieces the library window's list and detail pane share.

// The status filter of the recording list.
enum class RecordingLibraryFilter { all, ready, transcribed, summarized, needsAttention };

template <>
struct EnumRawValues<RecordingLibraryFilter> {
    static constexpr std::string_view typeName = "RecordingLibraryFilter";
    static constexpr std::array<std::pair<RecordingLibraryFilter, std::string_view>, 5> table{{
        {RecordingLibraryFilter::all, "all"},
        {RecordingLibraryFilter::ready, "ready"},
        {RecordingLibraryFilter::transcribed, "transcribed"},
        {RecordingLibraryFilter::summarized, "summarized"},
        {RecordingLibraryFilter::needsAttention, "needsAttention"},
    }};
};

// "すべて", "保存済み", "文字起こし", "要約", "要確認".
std::string_view title(RecordingLibraryFilter filter);
bool includes(RecordingLibraryFilter filter, const Recording& recording);

// The channels a recording offers for export, in channel order; only the presence of
// the record's entries is read, never the disk.
std::vector<RecordingArtifactChannel> exportChannels(const Recording& recording);
// The channels the detail pane offers chips for: the whole recording first, then the
// microphone (or the primary file alone), the system audio, the cleaned microphone.
std::vector<RecordingArtifactChannel> libraryPlaybackChannels(const Recording& recording);
// "PC音声 + マイク", ..., "音声" for a primary file alone, "音声なし" for nothing.
std::string audioDescriptor(const Recording& recording);
// Whole seconds rounded half away from zero as "m:ss" (minutes unbounded, negatives 0);
// "時間未取得" without a duration, and for one that is not finite or beyond any clock.
std::string durationText(const Recording& recording);
std::string durationText(std::optional<double> durationSeconds);
inline constexpr std::string_view missingDurationText = "時間未取得";

// The head of a title that a row, the popup's card or an accessible name shows: at most
// `maxBytes` of it, cut before a character, with "…" after it when cut. A record may
// hold megabytes of title; nothing that shows one lays out more than this.
inline constexpr std::size_t shownTitleBytes = 4096;
std::string shownTitle(std::string_view title, std::size_t maxBytes = shownTitleBytes);

// Which transcript layer the conversation section shows.
enum class ConversationLayer { original, proofread };

struct ConversationLayerSelection {
    ConversationLayer layer = ConversationLayer::original;
    bool didInitializeLayer = false;
    bool pendingProofreadFocus = false;
    int handledProofreadFocusRequestID = 0;

    friend bool operator==(const ConversationLayerSelection&, const ConversationLayerSelection&) = default;
};

}  // namespace kestovy
