/*
 * Holds one table row per language with its code, English name and the instruction token ids the
 * model is prompted with, and answers lookups by language or by text. rowOf indexes the table by
 * the Language's integer value, so the rows must stay in the enum's order. allLanguages and the
 * raw-value searches walk the same indices. Qwen3AsrError turns an error case and its detail into
 * a message.
 */
#include "Sonavera/ASR/Qwen3/Qwen3AsrConfig.hpp"

#include "Host/Text/Text.hpp"


namespace sonavera {
namespace Qwen3AsrConfig {
namespace {

struct LanguageRow {
    std::string_view raw;
    std::string_view name;
    std::array<std::int32_t, 9> instruction;
    // The number of leading entries of instruction that are used: 8 or 9.
    std::size_t length;
};

// "Transcribe the audio to <name> text." in the model's vocabulary.
constexpr LanguageRow row(std::string_view raw, std::string_view name, std::int32_t first, std::int32_t second = 0) {
    // second == 0 marks a name that takes one token. The unused ninth slot stays zero, and length
    // 8 keeps it out of taskTokens. Names of two tokens, such as Cantonese, fill all nine slots.
    if (second == 0) return {raw, name, {3246, 56541, 279, 7461, 311, first, 1467, 13, 0}, 8};
    return {raw, name, {3246, 56541, 279, 7461, 311, first, second, 1467, 13}, 9};
}

constexpr std::array<LanguageRow, languageCount> languageRows = {{
    row("zh", "Chinese", 8449),        row("en", "English", 6364),       row("yue", "Cantonese", 56782, 26730),
    row("ar", "Arabic", 17900),        row("de", "German", 6581),        row("fr", "French", 8620),
    row("es", "Spanish", 14610),       row("pt", "Portuguese", 42322),   row("id", "Indonesian", 66986),
    row("it", "Italian", 15333),       row("ko", "Korean", 15791),       row("ru", "Russian", 10479),
    row("th", "Thai", 40764),          row("vi", "Vietnamese", 48416),   row("ja", "Japanese", 11411),
    row("tr", "Turkish", 38703),       row("hi", "Hindi", 43083),        row("ms", "Malay", 80985),
    row("nl", "Dutch", 19227),         row("sv", "Swedish", 54259),      row("da", "Danish", 39093),
    row("fi", "Finnish", 56391),       row("pl", "Polish", 34827),       row("cs", "Czech", 51728),
    row("fil", "Filipino", 66847),     row("fa", "Persian", 59181),      row("el", "Greek", 18173),
    row("hu", "Hungarian", 57751),     row("mk", "Macedonian", 17067, 103881), row("ro", "Romanian", 56949),
}};

// array::at throws std::out_of_range for a value past the end of the table.
const LanguageRow& rowOf(Language language) { return languageRows.at(static_cast<std::size_t>(language)); }

}  // namespace

const std::array<Language, languageCount>& allLanguages() {
    static const std::array<Language, languageCount> all = [] {
        std::array<Language, languageCount> cases{};
        // Every index below languageCount is cast to Language; the array is built once, on the
        // first call.
        for (std::size_t i = 0; i < languageCount; ++i) cases[i] = static_cast<Language>(i);
        return cases;
    }();
    return all;
}

std::string_view rawValue(Language language) { return rowOf(language).raw; }
std::string_view englishName(Language language) { return rowOf(language).name; }

std::span<const std::int32_t> taskTokens(Language language) {
    const LanguageRow& entry = rowOf(language);
    return {entry.instruction.data(), entry.length};
}

std::optional<Language> languageFromRawValue(std::string_view raw) {
    for (const Language language : allLanguages()) {
        if (rowOf(language).raw == raw) return language;
    }
    return std::nullopt;
}

std::optional<Language> languageFrom(std::string_view text) {
    const std::string lower = host::Text::lowercased(text);
    // The code is tried first, then the English name, both against the lowercased text: "EN" and
    // "english" both give en.
    if (auto byCode = languageFromRawValue(lower)) return byCode;
    for (const Language language : allLanguages()) {
        if (host::Text::lowercased(rowOf(language).name) == lower) return language;
    }
    return std::nullopt;
}

}  // namespace Qwen3AsrConfig

namespace {

std::string describe(Qwen3AsrError::Case errorCase, const std::string& detail) {
    switch (errorCase) {
        case Qwen3AsrError::Case::modelNotFound: return "Qwen3-ASR model not found: " + detail;
        case Qwen3AsrError::Case::encoderFailed: return "Audio encoder failed: " + detail;
        case Qwen3AsrError::Case::decoderFailed: return "Decoder failed: " + detail;
        case Qwen3AsrError::Case::generationFailed: return "Generation failed: " + detail;
        // This case ignores detail.
        case Qwen3AsrError::Case::invalidVocabulary: return "Invalid vocabulary file";
    }
    // Reached only for a case value outside the enumerators, and gives the detail alone.
    return detail;
}

}  // namespace

// The case and the raw detail are kept separately from the formatted what() text.
Qwen3AsrError::Qwen3AsrError(Case errorCase, const std::string& detail)
    : std::runtime_error(describe(errorCase, detail)), case_(errorCase), detail_(detail) {}

}  // namespace sonavera
