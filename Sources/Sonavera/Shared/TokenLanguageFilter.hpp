#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sonavera {

enum class Script { latin, cyrillic, greek };

// An output-language hint of the recognisers: its ISO 639-1 code and writing system.
enum class Language {
    english, spanish, french, german, italian, portuguese, romanian, dutch, danish, swedish,
    finnish, hungarian, estonian, latvian, lithuanian, maltese, polish, czech, slovak, slovenian,
    croatian, bosnian, russian, ukrainian, belarusian, bulgarian, serbian, greek,
};

inline constexpr std::size_t languageCount = 28;
const std::array<Language, languageCount>& allLanguages();
std::string_view rawValue(Language language);  // "en", "es", ...
// Exact, case-sensitive code; nullopt for anything else.
std::optional<Language> languageFromRawValue(std::string_view code);
Script script(Language language);

namespace TokenLanguageFilter {

// Whether every Unicode scalar of the UTF-8 text is allowed in the script (an empty
// text is). Digits, space and ASCII punctuation belong to all three; control
// characters and ill-formed bytes to none. Stops at the first scalar that is not.
bool matches(std::string_view text, Script script);

struct Choice {
    int tokenId = 0;
    float probability = 0;
    friend bool operator==(const Choice&, const Choice&) = default;
};

// Among the first min(ids, logits) candidates, the one with the greatest logit (the
// earlier on ties) whose vocabulary text, without word-boundary markers, is empty or
// in the script; its probability is the softmax of its logit over all those
// candidates (0 when that cannot be computed). nullopt when no candidate qualifies.
std::optional<Choice> filterTopK(std::span<const int> topKIds, std::span<const float> topKLogits,
                                 const std::unordered_map<int, std::string>& vocabulary, Script preferredScript);

}  // namespace TokenLanguageFilter
}  // namespace sonavera
