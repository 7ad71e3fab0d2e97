/*
 * Maps each operation kind to its display title and to the symbol name the views turn into an
 * icon. Both functions switch over all seven kinds.
 */
#include "KestovyUI/Model/RecordingOperationStatus.hpp"

namespace kestovy {

std::string_view title(RecordingOperationKind kind) {
    switch (kind) {
    case RecordingOperationKind::saving:
        return "保存中";
    case RecordingOperationKind::transcribing:
        return "文字起こし中";
    case RecordingOperationKind::summarizing:
        return "要約中";
    case RecordingOperationKind::proofreading:
        return "AI校正中";
    case RecordingOperationKind::diarizing:
        return "話者分離中";
    case RecordingOperationKind::exporting:
        return "書き出し中";
    case RecordingOperationKind::preparingPlaybackMix:
        return "全体音声を準備中";
    }
    // This line is reached only by a value outside the seven enumerators, such as one cast from an
    // integer. It then gives an empty view.
    return {};
}

std::string_view systemImage(RecordingOperationKind kind) {
    switch (kind) {
    case RecordingOperationKind::saving:
        return "externaldrive";
    case RecordingOperationKind::transcribing:
        return "text.bubble";
    case RecordingOperationKind::summarizing:
        return "text.badge.checkmark";
    case RecordingOperationKind::proofreading:
        return "wand.and.sparkles";
    case RecordingOperationKind::diarizing:
        return "person.2.wave.2";
    case RecordingOperationKind::exporting:
        return "square.and.arrow.up";
    case RecordingOperationKind::preparingPlaybackMix:
        return "waveform";
    }
    // As in `title`, only a value outside the enumerators reaches here, and it gets an empty name.
    return {};
}

}  // namespace kestovy
