/*
 * Looks up Cohere ASR language data from one table of raw code, English name and token id, indexed
 * by the Language enum. It also builds the decoder's fixed prompt for a language. CohereAsrError's
 * messages are built here, with a case prefix added to what() while message() keeps the text as
 * passed.
 */
#include "Sonavera/ASR/Cohere/CohereAsrConfig.hpp"

namespace sonavera {
namespace CohereAsrConfig {
namespace {

struct LanguageRow {
    std::string_view raw;
    std::string_view name;
    int token;
};

// Row order must match the Language enum, because rowOf uses the enum value as the index.
constexpr std::array<LanguageRow, 14> languageRows = {{
    {"en", "English", 62},   {"fr", "French", 69},     {"de", "German", 76},    {"es", "Spanish", 169},
    {"it", "Italian", 97},   {"pt", "Portuguese", 149}, {"nl", "Dutch", 60},    {"pl", "Polish", 148},
    {"el", "Greek", 77},     {"ar", "Arabic", 28},     {"ja", "Japanese", 98},  {"zh", "Chinese", 50},
    {"vi", "Vietnamese", 194}, {"ko", "Korean", 110},
}};

// at() throws std::out_of_range for a value cast beyond the fourteen enumerators.
const LanguageRow& rowOf(Language language) { return languageRows.at(static_cast<std::size_t>(language)); }

}  // namespace

std::string_view rawValue(Language language) { return rowOf(language).raw; }
std::string_view englishName(Language language) { return rowOf(language).name; }
int tokenId(Language language) { return rowOf(language).token; }

std::optional<Language> languageFromRawValue(std::string_view raw) {
    // A linear scan in enum order. For example, "en" gives english, while "EN" or "" give nullopt.
    for (const Language language : allLanguages) {
        if (rowOf(language).raw == raw) return language;
    }
    return std::nullopt;
}

std::array<int, 10> promptSequence(Language language) {
    using namespace SpecialTokens;
    const int id = tokenId(language);
    // The language token appears twice, in positions five and six, between the fixed special
    // tokens.
    return {wordBoundary, startOfContext, startToken, emoUndefined, id, id, pnc, noitn, notimestamp, nodiarize};
}

}  // namespace CohereAsrConfig

namespace {
std::string describe(CohereAsrError::Case errorCase, const std::string& message) {
    switch (errorCase) {
        case CohereAsrError::Case::modelNotFound: return "Model not found: " + message;
        case CohereAsrError::Case::encodingFailed: return "Encoding failed: " + message;
        case CohereAsrError::Case::decodingFailed: return "Decoding failed: " + message;
        case CohereAsrError::Case::invalidInput: return "Invalid input: " + message;
        case CohereAsrError::Case::generationFailed: return "Generation failed: " + message;
        case CohereAsrError::Case::invalidVocabulary: return "Invalid vocabulary: " + message;
    }
    // Reached only by a value outside the enum, which then keeps the bare message.
    return message;
}
}  // namespace

// For example, modelNotFound("x") gives what() "Model not found: x" and message() "x".
CohereAsrError::CohereAsrError(Case errorCase, std::string message)
    : std::runtime_error(describe(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

}  // namespace sonavera
