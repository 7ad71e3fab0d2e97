#pragma once

#include "KestovyProofreading/ProofreadingInputShaper.hpp"
#include "KestovyProofreading/ProofreadingModels.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {

// A dictionary entry as it goes with a chunk.
struct ProofreadingDictionaryTerm {
    std::string id{};
    std::string surface{};
    std::optional<std::string> reading{};
    std::vector<std::string> aliases{};
    std::optional<std::string> category{};
    std::string notes{};

    static ProofreadingDictionaryTerm decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const ProofreadingDictionaryTerm&, const ProofreadingDictionaryTerm&) = default;
};

struct ProofreadingChunk {
    std::int64_t index = 0;
    std::vector<ProofreadingUtterance> targetUtterances{};
    std::vector<ProofreadingDictionaryTerm> dictionaryTerms{};
    std::string languageCode{};  // "ja" or "en"

    std::set<std::string> targetSegmentIDs() const;
    friend bool operator==(const ProofreadingChunk&, const ProofreadingChunk&) = default;
};

struct ProofreadingPrompt {
    std::string systemInstructions{};
    std::string userInput{};
    std::set<std::string> targetSegmentIDs{};  // not sent

    friend bool operator==(const ProofreadingPrompt&, const ProofreadingPrompt&) = default;
};

struct ProofreadingLocaleNormalizer {
    // " ja_JP " -> "ja-jp"; absent when nothing is left.
    static std::optional<std::string> comparableIdentifier(const std::optional<std::string>& identifier);
    // The first non-empty part before "-".
    static std::optional<std::string> languageCode(std::string_view identifier);
};

// Cuts a transcript into the chunks of one proofreading job. Throws ProofreadingError
// (noSegments, transcriptTooLarge, unsupportedLanguage).
class ProofreadingChunkBuilder {
public:
    explicit ProofreadingChunkBuilder(ProofreadingInputShaper inputShaper = {}) : inputShaper_(inputShaper) {}

    std::vector<ProofreadingChunk> makeChunks(const TranscriptDocument& transcript,
                                              const std::vector<TranscriptionDictionaryEntry>& dictionaryEntries,
                                              const ProofreadingProfile& profile) const;

    // The enabled entries of the transcript's language, highest priority first, at most 100.
    static std::vector<ProofreadingDictionaryTerm> makeDictionaryTerms(
        const std::vector<TranscriptionDictionaryEntry>& entries, const std::string& localeIdentifier);
    static std::vector<ProofreadingChunk> makeChunks(std::vector<ProofreadingUtterance> utterances,
                                                     std::int64_t characterBudget,
                                                     const std::vector<ProofreadingDictionaryTerm>& dictionaryTerms,
                                                     const std::string& languageCode);

private:
    ProofreadingInputShaper inputShaper_;
};

// Renders one chunk into the instructions and input a provider receives. Throws
// ProofreadingError::unsupportedLanguage for a language without a template.
class ProofreadingPromptBuilder {
public:
    static const std::set<std::string>& supportedLanguageCodes();

    ProofreadingPrompt makePrompt(const ProofreadingChunk& chunk, const ProofreadingProfile& profile) const;
};

}  // namespace kestovy
