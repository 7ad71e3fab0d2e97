/*
 * Turns one pinyin syllable and its tone into a phoneme token, and folds erhua syllables into the
 * syllable before them. encode() rewrites whole y- and w- spellings to their standard finals and
 * splits off the initial. It then applies the sibilant-i and j/q/x ü rewrites and expands ui, un
 * and iu after an initial. Finally it joins the table symbols, an erhua mark and the tone digit.
 * The tables are function-local statics, built once on first use.
 */
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinBopomofoMap.hpp"

#include <array>

namespace sonavera {

namespace {

// Two-letter initials are tried first.
constexpr std::array<std::string_view, 21> initialOrder{"zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l",
                                                        "g",  "k",  "h",  "j", "q", "x", "r", "z", "c", "s"};

}  // namespace

const std::map<std::string, std::string>& MandarinBopomofoMap::initialMap() {
    static const std::map<std::string, std::string> map{
        {"b", "ㄅ"}, {"p", "ㄆ"}, {"m", "ㄇ"}, {"f", "ㄈ"}, {"d", "ㄉ"},  {"t", "ㄊ"},  {"n", "ㄋ"},
        {"l", "ㄌ"}, {"g", "ㄍ"}, {"k", "ㄎ"}, {"h", "ㄏ"}, {"j", "ㄐ"},  {"q", "ㄑ"},  {"x", "ㄒ"},
        {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"r", "ㄖ"}, {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"},
    };
    return map;
}

const std::map<std::string, std::string>& MandarinBopomofoMap::finalMap() {
    static const std::map<std::string, std::string> map{
        {"a", "ㄚ"},    {"o", "ㄛ"},    {"e", "ㄜ"},    {"ie", "ㄝ"},   {"ai", "ㄞ"},   {"ei", "ㄟ"},
        {"ao", "ㄠ"},   {"ou", "ㄡ"},   {"an", "ㄢ"},   {"en", "ㄣ"},   {"ang", "ㄤ"},  {"eng", "ㄥ"},
        {"er", "ㄦ"},   {"i", "ㄧ"},    {"u", "ㄨ"},    {"v", "ㄩ"},    {"ii", "ㄭ"},   {"iii", "十"},
        {"ve", "月"},   {"ia", "压"},   {"ian", "言"},  {"iang", "阳"}, {"iao", "要"},  {"in", "阴"},
        {"ing", "应"},  {"iong", "用"}, {"iou", "又"},  {"ong", "中"},  {"ua", "穵"},   {"uai", "外"},
        {"uan", "万"},  {"uang", "王"}, {"uei", "为"},  {"uen", "文"},  {"ueng", "瓮"}, {"uo", "我"},
        {"van", "元"},  {"vn", "云"},
    };
    return map;
}

const std::set<std::string>& MandarinBopomofoMap::allowedPunctuation() {
    static const std::set<std::string> set{";", ":", ",", ".", "!", "?", "/", "—", "…", "\"", "(", ")", "“", "”", " "};
    return set;
}

std::string MandarinBopomofoMap::normalizePinyinForLookup(std::string_view base) {
    static const std::map<std::string_view, std::string_view> forms{
        {"yi", "i"},     {"ya", "ia"},   {"ye", "ie"},   {"yao", "iao"}, {"you", "iou"}, {"yan", "ian"},
        {"yin", "in"},   {"yang", "iang"}, {"ying", "ing"}, {"yong", "iong"}, {"wu", "u"}, {"wa", "ua"},
        {"wo", "uo"},    {"wai", "uai"}, {"wei", "uei"}, {"wan", "uan"}, {"wen", "uen"}, {"wang", "uang"},
        {"weng", "ueng"}, {"yu", "v"},   {"yue", "ve"},  {"yuan", "van"}, {"yun", "vn"},
    };
    // Only a whole-syllable match is rewritten: "yuan" becomes "van", while "zhi" passes through
    // unchanged.
    const auto found = forms.find(base);
    return std::string(found == forms.end() ? base : found->second);
}

void MandarinBopomofoMap::sibilantIFix(std::string_view initial, std::string& final) {
    // For example, "zi" gets the final ii, "zhi" and "ri" get iii, and "ji" keeps a plain i.
    if (final != "i") return;
    if (initial == "z" || initial == "c" || initial == "s") {
        final = "ii";
    } else if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") {
        final = "iii";
    }
}

std::optional<std::string> MandarinBopomofoMap::encode(std::string_view syllable, std::int64_t tone, bool erhua) {
    if (syllable.empty()) return std::nullopt;
    const std::string text = normalizePinyinForLookup(syllable);
    std::string initial;
    // "zhang" splits as zh + ang rather than z + hang; a syllable with no match, such as "an",
    // gets an empty initial.
    for (const std::string_view candidate : initialOrder) {
        if (std::string_view(text).starts_with(candidate)) {
            initial = candidate;
            break;
        }
    }
    std::string final = text.substr(initial.size());
    sibilantIFix(initial, final);
    // After j, q and x a written u stands for ü: "ju" becomes j + v, and "quan" becomes q + van.
    if ((initial == "j" || initial == "q" || initial == "x") && final.starts_with("u")) final[0] = 'v';

    std::string token;
    if (!initial.empty()) {
        // These rewrites apply only after an initial, so "gui" is read as g + uei, while a
        // syllable with no initial skips them.
        if (final == "ui") {
            final = "uei";
        } else if (final == "un") {
            final = "uen";
        } else if (final == "iu") {
            final = "iou";
        }
        const auto symbol = initialMap().find(initial);
        if (symbol == initialMap().end()) return std::nullopt;
        token += symbol->second;
    }
    if (!final.empty()) {
        const auto symbol = finalMap().find(final);
        // For example, "xyz" splits as x + yz, and yz has no symbol, so the result is nullopt.
        if (symbol == finalMap().end()) return std::nullopt;
        token += symbol->second;
    }
    if (erhua) token += finalMap().at("er");
    // A tone outside 1 to 5 adds no digit; "zhi" with tone 4 gives "ㄓ十4".
    if (tone >= 1 && tone <= 5) token += static_cast<char>('0' + tone);
    if (token.empty()) return std::nullopt;
    return token;
}

void MandarinErhua::merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    std::vector<bool> suffix(syllables.size(), true);
    merge(syllables, suffix);
}

void MandarinErhua::merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, std::vector<bool>& suffix) {
    // A list of fewer than two syllables, or flags that do not line up with the syllables, is left
    // untouched.
    if (syllables.size() < 2 || suffix.size() != syllables.size()) return;
    std::size_t a = syllables.size() - 1;
    while (a >= 1) {
        const std::string& previous = syllables[a - 1].base;
        // For example, hua + er (flagged) becomes hua with erhua set, while er + er stays as it is
        // because the earlier syllable is itself "er".
        if (suffix[a] && syllables[a].base == "er" && !previous.empty() && previous != "er") {
            syllables[a - 1].erhua = true;
            syllables.erase(syllables.begin() + static_cast<long>(a));
            suffix.erase(suffix.begin() + static_cast<long>(a));
            if (a < 2) break;
            // The syllable at a - 1 has just taken the erhua and is not "er", so the scan resumes
            // before it. Stopping when a < 2 keeps the unsigned index from wrapping.
            a -= 2;
        } else {
            --a;
        }
    }
}

}  // namespace sonavera
