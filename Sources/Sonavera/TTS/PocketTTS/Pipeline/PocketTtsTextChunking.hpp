#pragma once

// The PocketTTS text front end: the input cut into chunks within a token limit (at
// sentence ends, then clause punctuation, then between words, small neighbours merged
// again), one chunk prepared for speaking, and its tokens looked up in the embedding
// table. Pure functions, callable from any thread.

#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonavera/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonavera/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera::PocketTtsSynthesizer {

// The synthesizer's logger (category "PocketTtsSynthesizer").
const AppLogger& logger();

struct TextChunk {
    std::string text;  // not yet normalised
    // True for the second and later pieces of a sentence cut because it alone was over
    // the limit.
    bool isMidSentence = false;

    friend bool operator==(const TextChunk&, const TextChunk&) = default;
};

struct NormalizedText {
    std::string text;
    // Frames still generated after the end of speech (3 for a short text, else 1).
    std::int64_t framesAfterEos = 0;

    friend bool operator==(const NormalizedText&, const NormalizedText&) = default;
};

// Lower-case, without their dot: the English set, and the French one used for french24L.
const std::set<std::string, std::less<>>& abbreviations();
const std::set<std::string, std::less<>>& frenchAbbreviations();

// Curly quotation marks become straight ones; for french24L also guillemets, and
// no-break spaces become spaces.
std::string foldQuotationMarks(std::string_view text, PocketTtsLanguage language);
// 0 for the empty text, else the number of ids the tokenizer gives it.
std::int64_t tokenCount(std::string_view text, const SentencePieceTokenizer& tokenizer);

// Never empty.
std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                             std::int64_t maxTokens, PocketTtsLanguage language);
std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);
std::vector<std::string> splitOversizedSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer,
                                                std::int64_t maxTokens);
// A comma between two number characters (a thousands separator) does not cut.
std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
// Greedy packing of words; a last single word takes the word before it along.
std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                               std::int64_t maxTokens);

NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);

// One row of embeddingDim floats per id; an id outside the table is clamped into it, with
// one warning. Throws PocketTTSError::processingFailed when the table has no full row.
std::vector<std::vector<float>> embedTokens(const std::vector<std::int64_t>& ids,
                                            const PocketTtsConstantsBundle& constants);

}  // namespace sonavera::PocketTtsSynthesizer
