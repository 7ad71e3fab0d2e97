#pragma once

// The language-model summary: each of the first four chunks is summarised by the
// model within a character budget (shrinking, then splitting the chunk, when the
// prompt overflows), and the chunk notes are composed into a final summary, with a
// partial notice and a locally built summary when the model cannot cover everything.
// Requests are strictly sequential; every request is a fresh exchange.

#include "Host/Defaults/UserDefaults.hpp"
#include "Host/Keychain/Keychain.hpp"
#include "Host/LanguageModel/LanguageModel.hpp"
#include "KestovyRecordingSummary/MeetingSummaryRecords.hpp"

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {

class FoundationModelsMeetingSummaryGenerator final : public MeetingSummaryProgressReporting {
public:
    static constexpr std::size_t maximumChunks = 4;
    static constexpr double productionTemperature = 0.15;
    static constexpr double retryTemperature = 0.45;
    static constexpr int chunkResponseTokens = 420;
    static constexpr int finalResponseTokens = 700;

    // `note`, when set, is added to every document's diagnostics after the first line
    // (where the model runs, for an endpoint off this machine).
    FoundationModelsMeetingSummaryGenerator(std::shared_ptr<const host::LanguageModel> model, double temperature,
                                            std::optional<std::string> note = std::nullopt,
                                            TranscriptPrimaryLanguageDetector languageDetector =
                                                transcriptLanguageDetector());

    double temperature() const noexcept { return temperature_; }
    const std::shared_ptr<const host::LanguageModel>& model() const noexcept { return model_; }

    using MeetingSummaryProgressReporting::generateSummary;
    RecordingSummaryDocument generateSummary(const TranscriptDocument& transcript,
                                             const std::vector<TranscriptSummaryChunk>& chunks, host::Date now,
                                             const RecordingSummaryEventHandler& eventHandler) const override;
    // The same model at temperature 0.45.
    std::shared_ptr<const MeetingSummaryGenerating> qualityRetryGenerator() const override;

    // --- Prompts and parsing (pure) ------------------------------------------------
    struct GenerationPlan {
        std::vector<TranscriptSummaryChunk> chunks;
        std::optional<std::string> partialReason;
    };
    struct SectionHeader {
        std::string name;
        std::optional<std::string> inlineBody;
        friend bool operator==(const SectionHeader&, const SectionHeader&) = default;
    };
    using Sections = std::map<std::string, std::vector<std::string>, std::less<>>;

    static const std::set<std::string, std::less<>>& knownSectionNames();
    static GenerationPlan generationPlan(const std::vector<TranscriptSummaryChunk>& chunks);
    // "%d:%02d" of the rounded, non-negative seconds (saturating for huge values).
    static std::string timeText(double seconds);
    static std::string chunkInstructions(const std::optional<std::string>& primaryLanguage);
    static std::string chunkPrompt(const TranscriptSegmentList& segments, std::size_t limit);
    static std::string compactTranscriptLines(const TranscriptSegmentList& segments, std::size_t limit);
    static std::string finalInstructions(const std::optional<std::string>& primaryLanguage);
    static std::string compactChunkSummaryLines(const std::vector<TranscriptChunkSummary>& notes, std::size_t limit);
    static std::string finalPrompt(const std::vector<TranscriptChunkSummary>& notes,
                                   const std::optional<std::string>& primaryLanguage, std::size_t limit);
    static bool isContextWindowError(const std::exception& error);
    static std::optional<SectionHeader> sectionHeader(std::string_view line);
    static Sections parseSections(std::string_view reply);
    static std::vector<std::string> bulletValues(const std::vector<std::string>* items);
    static TranscriptChunkSummary parseChunkResponse(std::string_view reply, const TranscriptSummaryChunk& chunk);
    static std::vector<std::string> uniqueItems(const std::vector<std::string>& items, std::size_t limit);
    static TranscriptChunkSummary mergedChunkSummary(const std::vector<TranscriptChunkSummary>& parts,
                                                     const TranscriptSummaryChunk& original);
    static std::string extractSection(std::string_view name, std::string_view reply);
    static std::optional<std::string> sectionMarkdown(std::string_view name, const std::vector<std::string>& values);
    static TranscriptFinalSummary parseFinalResponse(std::string_view reply);
    // A reply whose every line, once section labels and bullets are taken off, is empty
    // or a placeholder item: the model said nothing, however it is laid out.
    static bool isEmptyReply(std::string_view reply);

    // --- Partial notice, sections, local partial summary (pure) ---------------------
    static TranscriptFinalSummary addPartialNotice(const TranscriptFinalSummary& summary,
                                                   const std::optional<std::string>& languageCode);
    static std::vector<RecordingSummarySection> makeSections(const TranscriptFinalSummary& summary,
                                                             const std::optional<std::string>& languageCode);
    static std::optional<std::string> topicSnippet(std::string_view item);
    static TranscriptFinalSummary localPartialFinalSummary(const std::vector<TranscriptChunkSummary>& notes,
                                                           const std::optional<std::string>& languageCode);
    // The labelled title, else the first usable "#" heading (72 characters at most).
    static std::optional<std::string> documentTitle(std::string_view markdown);

private:
    struct ChunkResults {
        std::vector<TranscriptChunkSummary> summaries;
        std::optional<std::string> partialReason;
    };
    std::string ask(const std::string& instructions, const std::string& prompt, int responseTokens) const;
    ChunkResults generateChunkSummaries(const std::vector<TranscriptSummaryChunk>& chunks,
                                        const std::optional<std::string>& language,
                                        const RecordingSummaryEventHandler& eventHandler) const;
    TranscriptChunkSummary generateChunkSummary(const TranscriptSummaryChunk& chunk,
                                                const std::optional<std::string>& language, std::size_t limit) const;
    TranscriptFinalSummary generateFinalSummary(const std::vector<TranscriptChunkSummary>& notes,
                                                const std::optional<std::string>& language) const;
    TranscriptFinalSummary generateFinalSummary(const std::vector<TranscriptChunkSummary>& notes,
                                                const std::optional<std::string>& language, std::size_t limit) const;

    std::shared_ptr<const host::LanguageModel> model_;
    double temperature_;
    std::optional<std::string> note_;
    TranscriptPrimaryLanguageDetector languageDetector_;
};

namespace DefaultMeetingSummaryGenerator {
inline constexpr std::string_view baseURLKey = "settings.summaryModelBaseURL";
inline constexpr std::string_view modelNameKey = "settings.summaryModelName";
inline constexpr std::string_view timeoutKey = "settings.summaryModelTimeoutSeconds";
inline constexpr std::string_view keychainService = "Kestovy";
// The key's item: generic password, account "summary-model:" + the base address.
host::KeychainItemQuery apiKeyQuery(const std::string& baseURL);

// The production generator from the current settings; call again after they change.
// No base address: unavailable, "No language model endpoint is configured.". An
// unusable endpoint: the model generator over an unavailable model with the reason.
std::shared_ptr<const MeetingSummaryGenerating> make(const host::UserDefaults& defaults, host::Keychain& keychain,
                                                     host::HttpClientOptions clientOptions = {});
}  // namespace DefaultMeetingSummaryGenerator

}  // namespace kestovy
