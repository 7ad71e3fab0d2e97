/*
 * Runs CLD2, loaded at first use, over repaired UTF-8 and turns its top three languages into
 * hypotheses. The library is looked up only after the empty cases are ruled out, so an empty text
 * or a zero maximum returns nothing even when CLD2 is absent.
 */
#include "Host/Text/LanguageRecognition.hpp"

#include "Host/Text/Text.hpp"
#include "Host/Text/TextError.hpp"

#include "LazyLibraries/LazyCLD2.hpp"

#include <algorithm>
#include <climits>

namespace host {

const lazy::LazyCLD2Functions& lazy::LazyCLD2() {
    std::string reason;
    if (const LazyCLD2Functions* functions = findLazyCLD2(reason)) return *functions;
    // reason holds the loader's explanation of why CLD2 could not be found.
    throw TextError(TextError::Kind::recognizerUnavailable, reason);
}

std::vector<LanguageHypothesis> CLD2LanguageRecognizer::languageHypotheses(std::string_view text,
                                                                           std::size_t maximum) const {
    std::vector<LanguageHypothesis> result;
    if (maximum == 0 || text.empty()) return result;
    const lazy::LazyCLD2Functions& cld2 = lazy::LazyCLD2();
    const std::string valid = Text::repairedUTF8(text);
    // Texts over INT_MAX bytes are cut to their first INT_MAX bytes.
    const int length = static_cast<int>(std::min<std::size_t>(valid.size(), INT_MAX));
    CLD2::Language languages[3] = {CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE};
    int percents[3] = {0, 0, 0};
    int textBytes = 0;
    bool isReliable = false;
    cld2.ExtDetectLanguageSummary(valid.data(), length, true, languages, percents, &textBytes, &isReliable);
    for (int i = 0; i < 3 && result.size() < maximum; ++i) {
        // Empty slots report 0 percent and are skipped; 62 percent becomes 0.62.
        if (percents[i] <= 0) continue;
        result.push_back({cld2.LanguageCode(languages[i]), percents[i] / 100.0});
    }
    // Stable, so equal probabilities keep CLD2's order.
    std::stable_sort(result.begin(), result.end(),
                     [](const LanguageHypothesis& a, const LanguageHypothesis& b) { return a.probability > b.probability; });
    return result;
}

}  // namespace host
