/*
 * Maps languages to scripts through a row table indexed by enum value, and filters recogniser
 * candidates by script. Texts are decoded as UTF-8 one scalar at a time, and each scalar is tested
 * against its script's code point ranges. filterTopK keeps the highest-logit candidate that passes
 * and reports its softmax probability over all top-K logits. matches tests raw text; the candidate
 * test also skips word-boundary markers.
 */
#include "Sonavera/Shared/TokenLanguageFilter.hpp"

#include "Sonavera/Shared/ASRConstants.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonavera {

namespace {

struct LanguageRow {
    std::string_view code;
    Script script;
};

// Row i must belong to Language i; rawValue, script and languageFromRawValue index by it.
constexpr std::array<LanguageRow, languageCount> languageRows = {{
    {"en", Script::latin}, {"es", Script::latin}, {"fr", Script::latin}, {"de", Script::latin},
    {"it", Script::latin}, {"pt", Script::latin}, {"ro", Script::latin}, {"nl", Script::latin},
    {"da", Script::latin}, {"sv", Script::latin}, {"fi", Script::latin}, {"hu", Script::latin},
    {"et", Script::latin}, {"lv", Script::latin}, {"lt", Script::latin}, {"mt", Script::latin},
    {"pl", Script::latin}, {"cs", Script::latin}, {"sk", Script::latin}, {"sl", Script::latin},
    {"hr", Script::latin}, {"bs", Script::latin}, {"ru", Script::cyrillic}, {"uk", Script::cyrillic},
    {"be", Script::cyrillic}, {"bg", Script::cyrillic}, {"sr", Script::cyrillic}, {"el", Script::greek},
}};

constexpr std::array<Language, languageCount> makeAllLanguages() {
    std::array<Language, languageCount> all{};
    for (std::size_t i = 0; i < languageCount; ++i) all[i] = static_cast<Language>(i);
    return all;
}

constexpr std::array<Language, languageCount> languages = makeAllLanguages();

bool isASCIILetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool allowed(char32_t c, Script script) {
    // Covers 0x20 through 0x7F; tab, newline and other controls fail every script.
    const bool ascii = c >= 0x20 && c <= 0x7F;
    switch (script) {
        case Script::latin:
            // Latin takes ASCII letters; Cyrillic and Greek refuse them. "hello" passes Latin
            // only, while digits and punctuation pass all three.
            return ascii || (c >= 0xA0 && c <= 0x24F) || (c >= 0x300 && c <= 0x36F) || (c >= 0x1E00 && c <= 0x1EFF);
        case Script::cyrillic: return (ascii && !isASCIILetter(c)) || (c >= 0x400 && c <= 0x4FF);
        case Script::greek:
            return (ascii && !isASCIILetter(c)) || (c >= 0x300 && c <= 0x3FF) || (c >= 0x1F00 && c <= 0x1FFF);
    }
    return false;
}

// Decodes one scalar at `i`; an ill-formed sequence gives U+FFFD (in no script).
char32_t decode(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    // Leads 0x80 to 0xC1 give 0, which excludes continuation bytes and overlong two-byte leads.
    // Leads 0xF5 and above first get 3 but are refused on the next line.
    std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
    // A sequence cut off by the text's end also consumes just its lead byte.
    if (length == 0 || lead > 0xF4 || i + length > text.size()) {
        ++i;
        return 0xFFFD;
    }
    // The mask keeps the lead's payload: 0x1F, 0x0F or 0x07. For C3 A9, 0xC3 & 0x1F = 0x03 and
    // (0x03 << 6) | 0x29 = 0xE9.
    char32_t scalar = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80) {
            // Stops before the bad byte so it is read again as a lead. Every path advances i by at
            // least one, so callers' loops end.
            i += k;
            return 0xFFFD;
        }
        scalar = (scalar << 6) | (next & 0x3F);
    }
    i += length;
    // Two-byte overlongs were already refused by the lead check; surrogates and values past
    // 0x10FFFF are refused here.
    const bool overlong = (length == 3 && scalar < 0x800) || (length == 4 && scalar < 0x10000);
    if (overlong || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return 0xFFFD;
    return scalar;
}

// The script test of a candidate's text with every word-boundary marker left out;
// a text of nothing but markers passes.
bool acceptable(std::string_view text, Script script) {
    const std::string_view marker = ASRConstants::sentencePieceWordBoundary;
    std::size_t i = 0;
    while (i < text.size()) {
        // compare clips at the end, so a partial marker at the text's end does not match and is
        // decoded instead.
        if (text.compare(i, marker.size(), marker) == 0) {
            i += marker.size();
            continue;
        }
        if (!allowed(decode(text, i), script)) return false;
    }
    return true;
}

}  // namespace

const std::array<Language, languageCount>& allLanguages() { return languages; }

std::string_view rawValue(Language language) { return languageRows[static_cast<std::size_t>(language)].code; }

std::optional<Language> languageFromRawValue(std::string_view code) {
    for (std::size_t i = 0; i < languageCount; ++i) {
        if (languageRows[i].code == code) return static_cast<Language>(i);
    }
    return std::nullopt;
}

Script script(Language language) { return languageRows[static_cast<std::size_t>(language)].script; }

bool TokenLanguageFilter::matches(std::string_view text, Script script) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!allowed(decode(text, i), script)) return false;
    }
    return true;
}

std::optional<TokenLanguageFilter::Choice> TokenLanguageFilter::filterTopK(
    std::span<const int> topKIds, std::span<const float> topKLogits,
    const std::unordered_map<int, std::string>& vocabulary, Script preferredScript) {
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    // Mismatched spans use the shorter length.
    if (n == 0 || vocabulary.empty()) return std::nullopt;

    std::optional<std::size_t> kept;
    for (std::size_t i = 0; i < n; ++i) {
        const auto entry = vocabulary.find(topKIds[i]);
        // Ids missing from the vocabulary are passed over like candidates of another script.
        if (entry == vocabulary.end() || !acceptable(entry->second, preferredScript)) continue;
        // Strict > keeps the first of equal logits.
        if (!kept || topKLogits[i] > topKLogits[*kept]) kept = i;
    }
    if (!kept) return std::nullopt;

    // The maximum is taken over all n logits, not just the passing ones, and subtracting it keeps
    // exp from overflowing.
    float reference = -std::numeric_limits<float>::infinity();
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(topKLogits[i])) continue;
        if (!any || topKLogits[i] > reference) reference = topKLogits[i];
        any = true;
    }
    float probability = 0;
    // If the maximum is +inf, or no logit is a number, the probability stays 0.
    if (any && std::isfinite(reference)) {
        float sum = 0;
        // A NaN logit makes sum NaN, so sum > 0 fails and the probability stays 0. With logits 2,
        // 1 and 0 and the first kept, it is 1 / (1 + e^-1 + e^-2) ≈ 0.665.
        for (std::size_t i = 0; i < n; ++i) sum += std::exp(topKLogits[i] - reference);
        if (sum > 0) {
            const float quotient = std::exp(topKLogits[*kept] - reference) / sum;
            probability = std::isnan(quotient) || quotient < 0 ? 0.0f : std::min(quotient, 1.0f);
        }
    }
    // The probability is the kept candidate's share of all top-K candidates, not renormalised over
    // those that passed.
    return Choice{topKIds[*kept], probability};
}

}  // namespace sonavera
