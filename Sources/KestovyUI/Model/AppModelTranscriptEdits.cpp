// Edits of a recording's transcript: dictionary suggestions and speakers.
#include "KestovyUI/Model/AppModel.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Text/Collation.hpp"
#include "Host/Text/Text.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/TranscriptSpeakerEditor.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingTranscribe/TranscriptionDictionary.hpp"
#include "KestovyUI/Model/ContentPreviewBuilder.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace kestovy {

namespace {

// The first occurrence of `target`: literally, else ignoring case and diacritics over
// whole characters. Byte range into `text`.
std::optional<host::TextRange> findOccurrence(const std::string& text, const std::string& target) {
    if (target.empty()) {
        return std::nullopt;
    }
    if (const auto at = text.find(target); at != std::string::npos) {
        return host::TextRange{at, at + target.size()};
    }
    const std::string folded = host::Text::foldedIgnoringCaseAndDiacritics(target);
    const std::vector<std::size_t> bounds = host::Text::graphemeBoundaries(text);
    for (std::size_t first = 0; first < bounds.size(); ++first) {
        for (std::size_t last = first + 1; last < bounds.size(); ++last) {
            const std::string candidate = host::Text::foldedIgnoringCaseAndDiacritics(
                std::string_view(text).substr(bounds[first], bounds[last] - bounds[first]));
            if (candidate == folded) {
                return host::TextRange{bounds[first], bounds[last]};
            }
            if (candidate.size() > folded.size() * 2 + 8) {
                break;
            }
        }
    }
    return std::nullopt;
}

std::optional<TranscriptDocument> applySuggestion(TranscriptDocument document, const std::string& segmentID,
                                                  const std::string& matchedText, const std::string& replacementText) {
    const auto segment = std::find_if(document.segments.begin(), document.segments.end(),
                                      [&](const TranscriptSegment& s) { return s.id == segmentID; });
    if (segment == document.segments.end()) {
        return std::nullopt;
    }
    const auto range = findOccurrence(segment->text, matchedText);
    if (!range) {
        return std::nullopt;
    }
    segment->text.replace(range->begin, range->end - range->begin, replacementText);
    const std::string notice =
        TranscriptionDictionaryReviewSuggestion{segment->id, segment->channelID, matchedText, replacementText}.message();
    auto& entries = document.diagnostics.entries;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const TranscriptDiagnostic& entry) { return entry.message == notice; }),
                  entries.end());
    entries.push_back({segment->channelID, TranscriptDiagnosticSeverity::info,
                       "辞書候補を手動適用: 「" + matchedText + "」→「" + replacementText + "」。"});
    return document;
}

// The document itself when the caller's is the only hold on it (a preview build still
// running may hold it too), else a copy.
TranscriptDocument takeOrCopy(const std::shared_ptr<const DecodedTranscript>& decoded) {
    if (decoded.use_count() == 1 && decoded->document.use_count() == 1) {
        // Pairs with the release of the last other holder's count, so its reads happen
        // before the document is taken over.
        std::atomic_thread_fence(std::memory_order_acquire);
        return std::move(*decoded->document);
    }
    return *decoded->document;
}

}  // namespace

struct TranscriptEditText {
    std::string sessionID;
    std::mutex mutex;  // one edit writes in it at a time; another uses memory of its own
    JSONTextBuffer buffer;
};

void AppModel::releaseEditTextUnlessFor(const std::optional<std::string>& sessionID) {
    if (editText_ && editText_->sessionID != sessionID) {
        releaseOnWorker(std::exchange(editText_, nullptr));
    }
}

void AppModel::editTranscript(const Recording& recording, TranscriptTransform transform, std::string successMessage,
                              std::string unchangedMessage, bool reloadPreviewWhenUnchanged) {
    std::optional<std::string> jsonPath;
    if (recording.artifacts.transcript) {
        jsonPath = recording.artifacts.transcript->jsonPath;
    }
    // The transcript the shown preview decoded, when it is of this file: the edit starts
    // from it, not from decoding the file again, while the file keeps its identity. It
    // is handed over, so the edit may change it in place; the saved document replaces it.
    std::shared_ptr<const DecodedTranscript> shown;
    if (shownTranscript_ && jsonPath && shownTranscript_->sessionID == recording.sessionID &&
        shownTranscript_->jsonPath == *jsonPath) {
        shown = std::move(shownTranscript_);
    }
    releaseEditTextUnlessFor(recording.sessionID);
    if (!editText_) {
        editText_ = std::make_shared<TranscriptEditText>();
        editText_->sessionID = recording.sessionID;
    }
    // The result is the document as written (none when nothing changed), so the preview
    // that follows need not read and decode the file again.
    using Written = std::shared_ptr<const DecodedTranscript>;
    runTask<Written>(
        [store = store_, sessionID = recording.sessionID, jsonPath, shown = std::move(shown), editText = editText_,
         transform = std::move(transform)](std::stop_token) mutable {
            // Locals, so they are let go on this worker however the edit ends.
            std::shared_ptr<const DecodedTranscript> held = std::move(shown);
            const std::shared_ptr<TranscriptEditText> text = std::move(editText);
            if (!jsonPath) {
                return Written();
            }
            // Held while the file is read and rewritten, so no other writer's result is lost.
            const auto guard = store->beginScopedSessionOperation(sessionID, RecordingStoreSessionOperation::editing);
            const std::filesystem::path folder = store->sessionDirectory(sessionID);
            const host::FolderReader reader(folder);
            // Checked under "editing": once it holds, no other writer can replace the file
            // before this edit's own write.
            std::optional<TranscriptDocument> changed =
                transform(unchangedDecodedTranscript(held.get(), sessionID, *jsonPath, reader) != nullptr
                              ? takeOrCopy(held)
                              : KestovyJSON::makeDecoder().decode<TranscriptDocument>(
                                    reader.readFile(*jsonPath, RecordingStore::maximumDocumentByteCount)));
            held.reset();
            if (!changed) {
                return Written();
            }
            {
                const std::unique_lock lock(text->mutex, std::try_to_lock);
                JSONTextBuffer own;
                JSONTextBuffer& buffer = lock.owns_lock() ? text->buffer : own;
                // Sized to the file with room to spare, so the text does not grow by
                // doubling through fresh memory, and later edits find it large enough
                // (growing a string at least doubles it).
                if (const auto identity = reader.identity(*jsonPath);
                    identity && buffer.text.capacity() < identity->size && identity->size < std::uintmax_t{1} << 30) {
                    buffer.text.clear();
                    buffer.text.reserve(static_cast<std::size_t>(identity->size + identity->size / 16 + 4096));
                }
                host::writeFileAtomicallyBeneath(folder, *jsonPath, KestovyJSON::makeEncoder(true).encode(*changed, buffer),
                                                 0600);
            }
            auto written = std::make_shared<DecodedTranscript>();
            written->sessionID = sessionID;
            written->jsonPath = *jsonPath;
            // Still under "editing": no other writer can have replaced the file yet.
            if (const auto identity = reader.identity(*jsonPath)) {
                written->identity = *identity;
                written->document = std::make_shared<TranscriptDocument>(std::move(*changed));
            }
            return Written(std::move(written));
        },
        [success = std::move(successMessage), unchanged = std::move(unchangedMessage),
         reloadPreviewWhenUnchanged](AppModel& self, Outcome<Written> outcome) {
            if (!outcome.value) {
                self.setStatusMessage(RecordingOperationBookkeeping::failureDescription(outcome.error));
                return;
            }
            const bool saved = *outcome.value != nullptr;
            self.setStatusMessage(saved ? success : unchanged);
            if (saved || reloadPreviewWhenUnchanged) {
                self.loadSelectedContentPreview(std::move(*outcome.value));
            }
        });
}

void AppModel::applyTranscriptDictionarySuggestion(const std::string& segmentID, const std::string& matchedText,
                                                   const std::string& replacementText) {
    const Recording* recording = selectedRecording();
    if (recording == nullptr) {
        return;
    }
    editTranscript(
        *recording,
        [segmentID, matchedText, replacementText](TranscriptDocument document) {
            return applySuggestion(std::move(document), segmentID, matchedText, replacementText);
        },
        "辞書候補を適用しました", "辞書候補を適用できませんでした", true);
}

namespace {

const char* const noEditableTranscript = "話者ラベルを編集できる文字起こしがありません";

}  // namespace

void AppModel::renameSpeaker(const std::string& sessionID, const std::string& speakerID, const std::string& name) {
    const Recording* recording = findRecording(sessionID);
    if (recording == nullptr || !recording->artifacts.transcript) {
        setStatusMessage(noEditableTranscript);
        return;
    }
    editTranscript(
        *recording,
        [speakerID, name](TranscriptDocument document) -> std::optional<TranscriptDocument> {
            return TranscriptSpeakerEditor::renamingSpeaker(std::move(document), speakerID, name);
        },
        host::Text::isBlank(name) ? "話者名をリセットしました" : "話者名を変更しました", "話者ラベルを編集できませんでした",
        false);
}

void AppModel::markSpeakerAsSelf(const std::string& sessionID, const std::string& speakerID) {
    const Recording* recording = findRecording(sessionID);
    if (recording == nullptr || !recording->artifacts.transcript) {
        setStatusMessage(noEditableTranscript);
        return;
    }
    editTranscript(
        *recording,
        [speakerID](TranscriptDocument document) -> std::optional<TranscriptDocument> {
            return TranscriptSpeakerEditor::renamingSpeaker(std::move(document), speakerID, "自分");
        },
        "「自分」に設定しました", "話者ラベルを編集できませんでした", false);
}

void AppModel::mergeSpeakers(const std::string& sessionID, const std::string& source, const std::string& target) {
    const Recording* recording = findRecording(sessionID);
    if (recording == nullptr || !recording->artifacts.transcript) {
        setStatusMessage(noEditableTranscript);
        return;
    }
    editTranscript(
        *recording,
        [source, target](TranscriptDocument document) -> std::optional<TranscriptDocument> {
            auto result = TranscriptSpeakerEditor::mergingSpeaker(std::move(document), source, target);
            if (!result.merged) {
                return std::nullopt;
            }
            return std::move(result.document);
        },
        "話者を統合しました", "話者を統合できませんでした（同じチャンネルの話者のみ統合できます）", false);
}

}  // namespace kestovy
