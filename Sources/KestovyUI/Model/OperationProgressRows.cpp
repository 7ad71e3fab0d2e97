/*
 * Maps each progress event of transcription, summary, proofreading and diarization runs to the row
 * the UI shows: a detail text, a bar fraction and a step text. Fixed stages get fixed fractions
 * that rise along the run, while stages reporting a fraction or chunk counts scale it into that
 * stage's band; each computed fraction passes through
 * RecordingOperationBookkeeping::clampedFraction. Failed events show the event's own message with
 * an indeterminate bar. summaryStatusMessage turns the outcome of a finished summary run into a
 * status text.
 */
#include "KestovyUI/Model/OperationProgressRows.hpp"

#include "KestovyUI/Model/RecordingOperationBookkeeping.hpp"

#include <algorithm>
#include <cmath>

namespace kestovy {
namespace {

double limited(double value) { return RecordingOperationBookkeeping::clampedFraction(value); }

// base + span × p, or `without` when the event carries no fraction.
double scaled(const std::optional<double>& p, double base, double span, double without) {
    // The result is clamped, the fallback is not; e.g. transcribing at p = 0.5 gives 0.42 + 0.46 ×
    // 0.5 = 0.65.
    return p ? limited(base + span * *p) : without;
}

// Chunk counts as the summary and proofreading rows read them: t = total when above 1,
// else 1; c = completed within 0...t.
struct ChunkCounts {
    std::int64_t completed;
    std::int64_t total;
    // total is at least 1 after chunkCounts, so this never divides by zero.
    double fraction() const { return static_cast<double>(completed) / static_cast<double>(total); }
};

ChunkCounts chunkCounts(std::int64_t completed, std::int64_t total) {
    // A total of 0 or below becomes 1, e.g. (3, 0) gives t = 1 and c = 1, a fraction of 1.
    const std::int64_t t = total > 1 ? total : 1;
    return {std::clamp<std::int64_t>(completed, 0, t), t};
}

std::string step(std::int64_t number, std::int64_t total) { return std::to_string(number) + "/" + std::to_string(total); }

const std::string completedStep = "完了";

}  // namespace

OperationProgressRow transcriptionRequestRow() { return {"録音情報を確認しています", 0.06, "1/5"}; }
OperationProgressRow summaryRequestRow() { return {"文字起こしを読み込んでいます", 0.08, std::nullopt}; }
OperationProgressRow proofreadingRequestRow() { return {"AI校正の準備をしています", 0.08, std::nullopt}; }
OperationProgressRow diarizationRequestRow() { return {"話者分離の準備をしています", 0.02, std::nullopt}; }

OperationProgressRow transcriptionEventRow(const TranscribeEvent& event) {
    using Kind = TranscribeEvent::Kind;
    switch (event.kind) {
        case Kind::preparing: return {"録音情報を確認しています", 0.08, "1/6"};
        case Kind::selectingAudio: return {"解析する音声を選んでいます", 0.16, "2/6"};
        case Kind::preparingSpeechRecognition:
            // This stage's band runs 0.18 to 0.26, and without a fraction it sits at its start.
            return {"音声認識を準備しています", scaled(event.progress, 0.18, 0.08, 0.18), "3/6"};
        // Without a fraction the bar shows 0.3, a little ahead of a fraction of 0.
        case Kind::preprocessingAudio:
            return {"音声を文字起こし用に整えています", scaled(event.progress, 0.28, 0.12, 0.3), "4/6"};
        // The band runs 0.42 to 0.88, below writingOutput's fixed 0.92.
        case Kind::transcribing: return {"文字起こししています", scaled(event.progress, 0.42, 0.46, 0.42), "5/6"};
        case Kind::writingOutput: return {"文字起こしを保存しています", 0.92, "6/6"};
        case Kind::completed: return {"文字起こしを保存しました", 1.0, completedStep};
        case Kind::failed: return {event.message, std::nullopt, std::nullopt};
    }
    // Reached only for a kind value outside the listed enumerators, since the switch has no
    // default.
    return {event.message, std::nullopt, std::nullopt};
}

OperationProgressRow summaryEventRow(const RecordingSummaryEvent& event) {
    using Kind = RecordingSummaryEvent::Kind;
    switch (event.kind) {
        case Kind::preparing: return {"文字起こしを読み込んでいます", 0.08, std::nullopt};
        case Kind::generatingChunks: {
            const ChunkCounts counts = chunkCounts(event.completed, event.total);
            std::optional<std::string> stepText;
            // The step appears only once a chunk is done; e.g. completed 2 of 5 gives a bar of
            // 0.14 + 0.56 × 0.4 = 0.364 and step "2/5", while completed 0 gives 0.14 and no step.
            if (event.completed >= 1) {
                stepText = step(counts.completed, counts.total);
            }
            return {"要約の下書きを作成しています", limited(0.14 + 0.56 * counts.fraction()), stepText};
        }
        case Kind::composingFinal: return {"全体の要約をまとめています", 0.78, std::nullopt};
        case Kind::validating: return {"内容を確認しています", 0.86, std::nullopt};
        // Regeneration has no measurable progress, so the bar turns indeterminate.
        case Kind::retrying: return {"品質を確認して再生成しています", std::nullopt, std::nullopt};
        case Kind::writingOutput: return {"要約を保存しています", 0.94, std::nullopt};
        case Kind::completed: return {"要約を保存しました", 1.0, completedStep};
        case Kind::failed: return {event.message, std::nullopt, std::nullopt};
    }
    return {event.message, std::nullopt, std::nullopt};
}

OperationProgressRow proofreadingEventRow(const ProofreadingEvent& event) {
    using Kind = ProofreadingEvent::Kind;
    switch (event.kind) {
        case Kind::preparing: return {"AI校正の設定を確認しています", 0.08, std::nullopt};
        case Kind::buildingContext: return {"辞書と前後文脈を準備しています", 0.18, std::nullopt};
        // The bar counts the chunks done; the step numbers the chunk being sent.
        case Kind::sendingChunk: {
            const ChunkCounts counts = chunkCounts(event.completed, event.total);
            // E.g. completed 2 of 5 gives 0.24 + 0.58 × 0.4 = 0.472 and step "3/5".
            return {"AI校正を実行しています", limited(0.24 + 0.58 * counts.fraction()),
                    step(counts.completed + 1, counts.total)};
        }
        case Kind::writingOutput: return {"AI校正結果を保存しています", 0.92, std::nullopt};
        case Kind::completed: return {"AI校正結果を保存しました", 1.0, completedStep};
    }
    // Any kind not listed above shows the running detail with an indeterminate bar rather than an
    // event message.
    return {"AI校正を実行しています", std::nullopt, std::nullopt};
}

OperationProgressRow diarizationEventRow(const DiarizationEvent& event) {
    using Kind = DiarizationEvent::Kind;
    switch (event.kind) {
        case Kind::preparing: return {"録音情報を確認しています", 0.36, std::nullopt};
        // Each channel starts the bar again at 0.35; a negative or NaN fraction stays there.
        case Kind::analyzing: {
            // E.g. progress 0.5 gives 0.35 + 0.55 × 0.5 = 0.625; progress above 1 is capped,
            // giving 0.9.
            const double p = event.progress >= 0 ? 0.35 + 0.55 * std::min(event.progress, 1.0) : 0.35;
            return {"話者を分析しています…", limited(p), std::nullopt};
        }
        case Kind::writingOutput: return {"話者ラベルを保存しています", 0.93, std::nullopt};
        case Kind::completed: return {"話者分離を保存しました", 1.0, completedStep};
        case Kind::failed: return {event.message, std::nullopt, std::nullopt};
    }
    return {event.message, std::nullopt, std::nullopt};
}

OperationProgressRow diarizationDownloadStartRow() { return {"モデルをダウンロード中…", 0.0, std::nullopt}; }
OperationProgressRow diarizationReverificationRow() { return {"モデルを再検証しています", 0.0, std::nullopt}; }

OperationProgressRow diarizationDownloadRow(std::int64_t receivedByteCount, std::int64_t totalByteCount) {
    // A total of 0 or below gives 0 rather than dividing by zero.
    const double fraction =
        totalByteCount >= 1 ? static_cast<double>(receivedByteCount) / static_cast<double>(totalByteCount) : 0.0;
    // E.g. 512 of 1024 bytes gives fraction 0.5, "50%" and a bar of 0.175; a negative fraction
    // prints 0%.
    const long long percent = fraction < 0 ? 0 : std::llround(std::min(fraction, 1.0) * 100);
    return {"モデルをダウンロード中… " + std::to_string(percent) + "%", limited(0.35 * fraction), std::nullopt};
}

std::string summaryStatusMessage(const RecordingSummaryRunStatus& status) {
    switch (status.kind()) {
        case RecordingSummaryRunStatus::Kind::generated: return "要約を保存しました";
        case RecordingSummaryRunStatus::Kind::skipped:
            // A skipped status without a reason reads as an existing summary; a failed one without
            // a reason reads as generation failure.
            switch (status.skipReason().value_or(RecordingSummarySkipReason::alreadyExists)) {
                case RecordingSummarySkipReason::alreadySummarizing: return "要約はすでに実行中です";
                case RecordingSummarySkipReason::alreadyExists: return "要約は最新です";
                case RecordingSummarySkipReason::transcriptTooShort: return "文字起こしが短すぎるため要約できません";
                case RecordingSummarySkipReason::keptExistingAfterRegenerationFailure:
                    return "再要約の品質が低かったため既存の要約を保持しました";
            }
            // A reason outside the listed enumerators breaks out and gets the generic failure text
            // at the end.
            break;
        case RecordingSummaryRunStatus::Kind::failed:
            switch (status.failureReason().value_or(RecordingSummaryFailureReason::summaryGenerationFailed)) {
                case RecordingSummaryFailureReason::transcriptMissing: return "要約には文字起こしが必要です";
                case RecordingSummaryFailureReason::transcriptUnreadable: return "文字起こしを読み込めませんでした";
                case RecordingSummaryFailureReason::modelUnavailable: return "要約モデルを利用できません";
                case RecordingSummaryFailureReason::summaryGenerationFailed: return "要約を生成できませんでした";
                case RecordingSummaryFailureReason::summaryWriteFailed: return "要約を保存できませんでした";
            }
            break;
    }
    return "要約を生成できませんでした";
}

}  // namespace kestovy
