#pragma once

#include "KestovyProofreading/ProofreadingModels.hpp"
#include "KestovyProofreading/ProofreadingPromptBuilder.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovy {

struct ProofreadingValidatedResponse {
    std::vector<ProofreadingRevisionSegment> segments{};
    friend bool operator==(const ProofreadingValidatedResponse&, const ProofreadingValidatedResponse&) = default;
};

// Result of putting the dictionary's spellings into a correction.
struct ProofreadingSurfaceCheck {
    std::string repairedText{};
    std::vector<std::string> missingTermIDs{};
    bool usedDictionaryOnlyCorrection = false;
    friend bool operator==(const ProofreadingSurfaceCheck&, const ProofreadingSurfaceCheck&) = default;
};

// Turns a provider's reply to one chunk into revision segments: lines aligned with the
// utterances, each stretch classified and checked against the dictionary. Holds no
// state; every call works only on its arguments.
class ProofreadingResponseValidator {
public:
    // Throws ProofreadingError::invalidProviderResponse for an empty, summarised,
    // overlong or unalignable reply.
    ProofreadingValidatedResponse validate(std::string_view rawText,
                                           const std::vector<ProofreadingUtterance>& targetUtterances,
                                           const std::vector<ProofreadingDictionaryTerm>& dictionaryTerms) const;

    // The index pairs of the longest common subsequence of exact (canonical) matches,
    // with ties passing over the utterance first. Throws invalidProviderResponse when
    // the table would need more than 256 MB.
    static std::vector<std::pair<std::size_t, std::size_t>> longestCommonSubsequence(
        const std::vector<std::string>& utterances, const std::vector<std::string>& lines);

    static ProofreadingRevisionSegment unchangedSegment(const std::vector<ProofreadingUtterance>& utterances,
                                                        const std::optional<std::string>& note);
    static ProofreadingRevisionSegment changedSegment(const std::vector<ProofreadingUtterance>& utterances,
                                                      std::string_view correctedText,
                                                      const std::vector<ProofreadingDictionaryTerm>& dictionaryTerms,
                                                      const std::optional<std::string>& note);
    static std::pair<ProofreadingChangeType, std::string> classifyChange(
        std::string_view originalText, std::string_view correctedText,
        const std::vector<std::string>& dictionaryEntryIDs);
    static double confidence(ProofreadingChangeType type);
    static bool isLikelyOrthographyChange(std::string_view originalText, std::string_view correctedText);

    // Dictionary evidence and repair.
    static std::vector<std::string> dictionaryTriggers(const ProofreadingDictionaryTerm& term);
    static std::optional<std::string> replaceNearDictionarySurface(std::string_view text, std::string_view surface);
    static std::optional<std::string> replaceDictionaryTrigger(std::string_view text, std::string_view surface,
                                                               const ProofreadingDictionaryTerm& term);
    static std::vector<ProofreadingDictionaryTerm> dictionaryEvidenceTerms(
        std::string_view originalText, std::string_view correctedText,
        const std::vector<ProofreadingDictionaryTerm>& dictionaryTerms);
    static ProofreadingSurfaceCheck repairDictionarySurfaces(std::string_view originalText,
                                                             std::string_view correctedText,
                                                             const std::vector<ProofreadingDictionaryTerm>& terms);
    static std::vector<std::string> dictionaryEntryIDs(const std::vector<ProofreadingDictionaryTerm>& evidenceTerms,
                                                       std::string_view originalText, std::string_view correctedText);
};

}  // namespace kestovy
