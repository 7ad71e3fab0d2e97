#pragma once

#include "KestovyProofreading/ProofreadingModels.hpp"
#include "KestovyRecordingSummary/MeetingSummaryRecords.hpp"
#include "KestovyRecordingTranscribe/TranscriptionTypes.hpp"
#include "KestovySpeakerDiarization/DiarizationRecords.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kestovy {

// What one progress event of a long operation shows: the detail (also the status
// line), the bar's fraction (none: indeterminate, already limited to 0...1) and the
// step text.
struct OperationProgressRow {
    std::string detail;
    std::optional<double> progress{};
    std::optional<std::string> stepText{};

    friend bool operator==(const OperationProgressRow&, const OperationProgressRow&) = default;
};

// The first row of each operation, written when the request is accepted.
OperationProgressRow transcriptionRequestRow();  // "録音情報を確認しています" 0.06 "1/5"
OperationProgressRow summaryRequestRow();        // "文字起こしを読み込んでいます" 0.08
OperationProgressRow proofreadingRequestRow();   // "AI校正の準備をしています" 0.08
OperationProgressRow diarizationRequestRow();    // "話者分離の準備をしています" 0.02

OperationProgressRow transcriptionEventRow(const TranscribeEvent& event);
OperationProgressRow summaryEventRow(const RecordingSummaryEvent& event);
OperationProgressRow proofreadingEventRow(const ProofreadingEvent& event);
OperationProgressRow diarizationEventRow(const DiarizationEvent& event);

// The model download of a diarization run: "モデルをダウンロード中…" at 0 as it starts,
// "モデルを再検証しています" at 0 when the installed model failed verification, and one
// row per (received, total) report, its percent rounded half away from zero and the
// bar running 0...0.35.
OperationProgressRow diarizationDownloadStartRow();
OperationProgressRow diarizationReverificationRow();
OperationProgressRow diarizationDownloadRow(std::int64_t receivedByteCount, std::int64_t totalByteCount);

// The user's text for the outcome of a summary run.
std::string summaryStatusMessage(const RecordingSummaryRunStatus& status);

}  // namespace kestovy
