/*
 * Gives the PocketTTS error its message text and answers every language pack question from one
 * fixed table holding each language's raw name and transformer layer count.
 */
#include "Sonavera/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace sonavera {

namespace {

// The switch has no default, and processingFailed breaks out to the shared return, so every code
// yields a message. For example, modelNotFound with "encoder" gives "Model encoder not found".
std::string describe(PocketTTSError::Code code, const std::string& payload) {
    switch (code) {
        case PocketTTSError::Code::downloadFailed: return "Download failed: " + payload;
        case PocketTTSError::Code::corruptedModel: return "Model " + payload + " is corrupted";
        case PocketTTSError::Code::modelNotFound: return "Model " + payload + " not found";
        case PocketTTSError::Code::processingFailed: break;
    }
    return "Processing failed: " + payload;
}

struct LanguageRow {
    PocketTtsLanguage::Case value;
    std::string_view rawValue;
    std::int64_t layers;
};

// row() indexes this table by the enum's ordinal, so rows must stay in Case declaration order:
// german24L is 3, and row 3 is "german_24l" with 24 layers.
constexpr std::array<LanguageRow, 10> languageRows = {{
    {PocketTtsLanguage::english, "english", 6},
    {PocketTtsLanguage::french24L, "french_24l", 24},
    {PocketTtsLanguage::german, "german", 6},
    {PocketTtsLanguage::german24L, "german_24l", 24},
    {PocketTtsLanguage::italian, "italian", 6},
    {PocketTtsLanguage::italian24L, "italian_24l", 24},
    {PocketTtsLanguage::portuguese, "portuguese", 6},
    {PocketTtsLanguage::portuguese24L, "portuguese_24l", 24},
    {PocketTtsLanguage::spanish, "spanish", 6},
    {PocketTtsLanguage::spanish24L, "spanish_24l", 24},
}};

const LanguageRow& row(PocketTtsLanguage language) { return languageRows[static_cast<std::size_t>(language.value())]; }

}  // namespace

// description_ is built once from code_ and payload_, which are declared before it and so are
// already set. what() returns a pointer into it that stays valid as long as the error lives.
PocketTTSError::PocketTTSError(Code code, std::string payload)
    : code_(code), payload_(std::move(payload)), description_(describe(code_, payload_)) {}

const std::array<PocketTtsLanguage, 10>& PocketTtsLanguage::allCases() {
    static const std::array<PocketTtsLanguage, 10> cases = {english,    french24L,     german,  german24L,
                                                            italian,    italian24L,    portuguese, portuguese24L,
                                                            spanish,    spanish24L};
    return cases;
}

// A linear scan comparing bytes exactly, so "English" finds nothing and yields nullopt.
std::optional<PocketTtsLanguage> PocketTtsLanguage::fromRawValue(std::string_view text) {
    for (const LanguageRow& candidate : languageRows) {
        if (candidate.rawValue == text) return PocketTtsLanguage(candidate.value);
    }
    return std::nullopt;
}

std::string_view PocketTtsLanguage::rawValue() const { return row(*this).rawValue; }

// french24L gives "v2.1/french_24l".
std::string PocketTtsLanguage::repoSubdirectory() const { return "v2.1/" + std::string(rawValue()); }

std::int64_t PocketTtsLanguage::transformerLayers() const { return row(*this).layers; }

// Every value other than int8 is named "fp16".
std::string_view pocketTtsPrecisionName(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::int8 ? "int8" : "fp16";
}

}  // namespace sonavera
