#pragma once

// A summary drawn from the transcript's own sentences, without a language model:
// informative utterances are scored, cut to one-sentence bullets, and matched
// against keyword lists for decisions, actions, risks and open questions.

#include "KestovyRecordingSummary/MeetingSummaryRecords.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {

class ExtractiveMeetingSummaryGenerator final : public MeetingSummaryGenerating {
public:
    struct Candidate {
        std::string text;  // cleaned utterance, at most 140 characters
        double startTime = 0;
        double score = 0;

        friend bool operator==(const Candidate&, const Candidate&) = default;
    };

    static const std::vector<std::string_view> decisionKeywords;
    static const std::vector<std::string_view> actionKeywords;
    static const std::vector<std::string_view> questionKeywords;
    static const std::vector<std::string_view> riskKeywords;
    static const std::vector<std::string_view> weakQuestionPhrases;
    static const std::vector<std::string_view> weakOpeningPhrases;
    static const std::vector<std::string_view> fillerPhrases;

    // `reason`: why this generator is used; a non-empty one is shown among the
    // uncertain items. `languageDetector` gives the transcript's primary language.
    explicit ExtractiveMeetingSummaryGenerator(
        std::optional<std::string> reason = std::nullopt,
        TranscriptPrimaryLanguageDetector languageDetector = transcriptLanguageDetector());

    const std::optional<std::string>& reason() const noexcept { return reason_; }

    // Never throws.
    RecordingSummaryDocument generateSummary(const TranscriptDocument& transcript,
                                             const std::vector<TranscriptSummaryChunk>& chunks,
                                             host::Date now) const override;

    // --- Sentence operations -------------------------------------------------------
    static std::string normalizeForDedupe(std::string_view text);
    static bool isInformative(std::string_view text);
    static double candidateScore(std::string_view text);
    // Best first (score descending, then start ascending); equal utterances once.
    static std::vector<Candidate> informativeCandidates(const TranscriptSegmentList& segments);
    static std::string trimmingWeakOpening(std::string_view text);
    static std::vector<std::string> summarySentenceCandidates(std::string_view text);
    static double summarySentenceScore(std::string_view sentence);
    static std::string summaryBullet(std::string_view text);
    static std::vector<Candidate> overviewCandidates(const TranscriptSegmentList& segments);
    static std::vector<Candidate> selectInformativeCandidates(const TranscriptSegmentList& segments,
                                                              std::size_t limit);
    static std::vector<Candidate> selectOverviewCandidates(const TranscriptSegmentList& segments,
                                                           std::size_t limit);
    static std::vector<std::string> keyPointsByTimeline(const std::vector<TranscriptSummaryChunk>& chunks,
                                                        const TranscriptSegmentList& fallbackSegments,
                                                        std::size_t limit);
    static std::vector<std::string> matches(const TranscriptSegmentList& segments,
                                            const std::vector<std::string_view>& keywords, std::size_t limit);
    static bool isOpenQuestionCandidate(std::string_view text);
    static std::vector<std::string> openQuestionMatches(const TranscriptSegmentList& segments,
                                                        std::size_t limit);

    // --- Title and overview --------------------------------------------------------
    static std::optional<std::string> makeTitle(const TranscriptSegmentList& segments);
    static std::string overviewBody(const std::vector<std::string>& sentences,
                                    const std::optional<std::string>& languageCode);

private:
    std::optional<std::string> reason_;
    TranscriptPrimaryLanguageDetector languageDetector_;
};

namespace RecordingSummaryFallbackReasonFormatter {
// For a Japanese code, the Japanese notice matching the lower-cased reason; otherwise
// the reason unchanged.
std::string userFacing(std::string_view reason, const std::optional<std::string>& languageCode);
}  // namespace RecordingSummaryFallbackReasonFormatter

}  // namespace kestovy
