#include "Host/Text/LanguageRecognition.hpp"

#include "Host/Text/Text.hpp"

// CLD2's header uses NULL and friends without including what defines them.
#include <cstdio>
#include <cstddef>
#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>
#include <cld2/internal/lang_script.h>

#include <algorithm>
#include <climits>

namespace host {

std::vector<LanguageHypothesis> CLD2LanguageRecognizer::languageHypotheses(std::string_view text,
                                                                           std::size_t maximum) const {
    std::vector<LanguageHypothesis> result;
    if (maximum == 0 || text.empty()) return result;
    const std::string valid = Text::repairedUTF8(text);
    const int length = static_cast<int>(std::min<std::size_t>(valid.size(), INT_MAX));
    CLD2::Language languages[3] = {CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE};
    int percents[3] = {0, 0, 0};
    int textBytes = 0;
    bool isReliable = false;
    CLD2::ExtDetectLanguageSummary(valid.data(), length, true, languages, percents, &textBytes, &isReliable);
    for (int i = 0; i < 3 && result.size() < maximum; ++i) {
        if (percents[i] <= 0) continue;
        result.push_back({CLD2::LanguageCode(languages[i]), percents[i] / 100.0});
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const LanguageHypothesis& a, const LanguageHypothesis& b) { return a.probability > b.probability; });
    return result;
}

}  // namespace host
