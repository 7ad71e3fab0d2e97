/*
 * Turns lower-cased text into integer character ids and scores how alike two id lists are by edit
 * distance. ASCII text maps one byte to one id. Other text is NFC-normalized and split into
 * graphemes. A grapheme with one scalar becomes that scalar, and any other grapheme becomes a hash
 * with the top bit set. glued keeps ASCII ids as they are and re-splits the joined text otherwise.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerText.hpp"

#include "Host/Text/Text.hpp"
#include "Sonavera/Shared/StringUtils.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace sonavera::rescorer {

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

Characters characters(std::string_view text) {
    Characters ids;
    // A carriage return is excluded because "\r\n" is one grapheme, so splitting it byte by byte
    // would not match the grapheme path. Otherwise ASCII bytes equal their scalars, so both paths
    // give the same ids.
    if (isAscii(text) && text.find('\r') == std::string_view::npos) {
        ids.reserve(text.size());
        for (const char c : text) ids.push_back(static_cast<unsigned char>(c));
        return ids;
    }
    for (const auto& character : host::Text::graphemes(host::Text::normalizedNFC(text))) {
        const auto scalars = host::Text::scalars(character);
        if (scalars.size() == 1) {
            ids.push_back(scalars[0]);
        } else {
            // The top bit keeps hashed ids apart from scalar ids, which are all below 0x110000.
            ids.push_back(std::hash<std::string>{}(character) | (std::uint64_t{1} << 63));
        }
    }
    return ids;
}

Characters glued(const Characters& a, std::string_view aText, const Characters& b, std::string_view bText) {
    if (isAscii(aText) && isAscii(bText)) {
        Characters joined = a;
        joined.insert(joined.end(), b.begin(), b.end());
        return joined;
    }
    // Joining non-ASCII text can merge the end of a and the start of b into one grapheme, such as
    // a trailing combining mark, so the ids are computed again from the joined text.
    std::string text(aText);
    text += bText;
    return characters(text);
}

float similarity(const Characters& a, const Characters& b) {
    const auto longest = std::max(a.size(), b.size());
    if (longest == 0) return 1.0f;
    const auto distance = StringUtils::levenshteinDistance(a, b);
    // Example: "abc" against "abd" has distance 1 and longest length 3, so the result is 1 − 1/3 ≈
    // 0.667.
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longest);
}

float penalizedSimilarity(const Characters& a, const Characters& b) {
    const auto shorter = std::min(a.size(), b.size());
    const auto longer = std::max(a.size(), b.size());
    if (longer == 0) return similarity(a, b);
    // Example: lengths 8 and 10 with distance 2 give similarity 0.8, times √0.8 ≈ 0.894, which is
    // ≈ 0.716.
    return similarity(a, b) * std::sqrt(static_cast<float>(shorter) / static_cast<float>(longer));
}

}  // namespace sonavera::rescorer

namespace sonavera {

bool VocabularyRescorer::TermIndex::isOwnForm(const Term& term, const std::string& text) const {
    return std::find(term.ownForms.begin(), term.ownForms.end(), text) != term.ownForms.end();
}

}  // namespace sonavera
