#pragma once

// A scripted generator for driving summary runs without a model: a well-formed,
// deterministic document copied from the transcript's opening segments.

#include "KestovyRecordingSummary/MeetingSummaryRecords.hpp"

#include <memory>

namespace kestovy {

class MockMeetingSummaryGenerator final : public MeetingSummaryGenerating {
public:
    explicit MockMeetingSummaryGenerator(
        std::shared_ptr<const MeetingSummaryGenerating> qualityRetryGenerator = nullptr,
        TranscriptPrimaryLanguageDetector languageDetector = transcriptLanguageDetector())
        : languageDetector_(std::move(languageDetector)), qualityRetryGenerator_(std::move(qualityRetryGenerator)) {}

    // Never throws.
    RecordingSummaryDocument generateSummary(const TranscriptDocument& transcript,
                                             const std::vector<TranscriptSummaryChunk>& chunks,
                                             host::Date now) const override;

    std::shared_ptr<const MeetingSummaryGenerating> qualityRetryGenerator() const override {
        return qualityRetryGenerator_;
    }

private:
    TranscriptPrimaryLanguageDetector languageDetector_;
    std::shared_ptr<const MeetingSummaryGenerating> qualityRetryGenerator_;
};

}  // namespace kestovy
