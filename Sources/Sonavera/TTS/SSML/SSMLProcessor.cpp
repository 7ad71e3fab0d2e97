/*
 * Turns text carrying phoneme, sub and say-as elements into plain text plus a list of
 * pronunciation overrides. SSMLTagParser::parse finds each kind of element with its own pattern
 * and orders the matches so the one starting last comes first. process then counts the words in
 * front of every phoneme element in a single walk over the untouched input. It replaces elements
 * from the end backwards, so the byte spans of earlier elements stay valid. A phoneme element
 * leaves its content and yields an override keyed by that word count, sub leaves its alias, and
 * say-as leaves the words SayAsInterpreter produces.
 */
#include "Sonavera/TTS/SSML/SSMLProcessor.hpp"

#include "Host/Text/Regex.hpp"
#include "Host/Text/Text.hpp"

#include <algorithm>
#include <functional>

namespace sonavera {

namespace {

host::RegexOptions caseInsensitive() {
    host::RegexOptions options;
    options.caseInsensitive = true;
    return options;
}

// The index follows the same order as the makers in parse: 0 is phoneme, 1 is sub, and any other
// value gives say-as. Content is matched as [^<]*, so an element holding further markup is not
// recognised. Each pattern is built once, on first use.
const host::Regex& elementPattern(int which) {
    static const host::Regex phoneme("<phoneme\\s+([^>]+)>([^<]*)</phoneme>", caseInsensitive());
    static const host::Regex sub("<sub\\s+([^>]+)>([^<]*)</sub>", caseInsensitive());
    static const host::Regex sayAs("<say-as\\s+([^>]+)>([^<]*)</say-as>", caseInsensitive());
    return which == 0 ? phoneme : which == 1 ? sub : sayAs;
}

// The enumerator order must match the patterns array in attribute, which is indexed by the cast
// enumerator value.
enum class Attribute { ph, alphabet, alias, interpretAs, format };

// Only the first occurrence of the attribute is used, and the leading \b keeps a name from
// matching the tail of a longer one. For example, "graph=" does not match "ph". A missing
// attribute gives nullopt, while an empty quoted value gives "".
std::optional<std::string> attribute(std::string_view attributes, Attribute name) {
    // Values between either quote character, taken as written.
    static const auto make = [](const char* attributeName) {
        return host::Regex("\\b" + std::string(attributeName) + "\\s*=\\s*[\"']([^\"']*)[\"']", caseInsensitive());
    };
    static const host::Regex patterns[] = {make("ph"), make("alphabet"), make("alias"), make("interpret-as"),
                                           make("format")};
    const auto match = patterns[static_cast<int>(name)].firstMatch(attributes);
    if (!match) return std::nullopt;
    return match->group(1).value_or(std::string());
}

// Decides for one grapheme cluster whether it continues a word. That holds when its first scalar
// is alphabetic or has a numeric type, when it is a single apostrophe-like scalar (so "don't"
// stays one word), or when any of its scalars is an emoji. An empty cluster gives false.
bool isWordCharacter(const std::string& character) {
    static const std::u32string apostrophes = U"\u0027\u02BC\u201B\u2035\u2032";
    const std::u32string scalars = host::Text::scalars(character);
    if (scalars.empty()) return false;
    const char32_t first = scalars.front();
    if (host::Text::isAlphabetic(first) || host::Text::hasNumericType(first)) return true;
    if (scalars.size() == 1 && apostrophes.find(first) != std::u32string::npos) return true;
    return std::any_of(scalars.begin(), scalars.end(), [](char32_t s) { return host::Text::isEmoji(s); });
}

}  // namespace

// An element whose required attribute (ph, alias or interpret-as) is missing is dropped. A missing
// alphabet becomes "ipa", and a missing format stays empty.
std::vector<SSMLParsedTag> SSMLTagParser::parse(std::string_view text) {
    std::vector<SSMLParsedTag> tags;
    const std::function<std::optional<SSMLParsedTag::TagType>(const std::string&, const std::string&)> makers[] = {
        [](const std::string& attributes, const std::string& content) -> std::optional<SSMLParsedTag::TagType> {
            const auto ph = attribute(attributes, Attribute::ph);
            if (!ph) return std::nullopt;
            return SSMLParsedTag::Phoneme{attribute(attributes, Attribute::alphabet).value_or("ipa"), *ph, content};
        },
        [](const std::string& attributes, const std::string& content) -> std::optional<SSMLParsedTag::TagType> {
            const auto alias = attribute(attributes, Attribute::alias);
            if (!alias) return std::nullopt;
            return SSMLParsedTag::Sub{*alias, content};
        },
        [](const std::string& attributes, const std::string& content) -> std::optional<SSMLParsedTag::TagType> {
            const auto interpretAs = attribute(attributes, Attribute::interpretAs);
            if (!interpretAs) return std::nullopt;
            return SSMLParsedTag::SayAs{*interpretAs, attribute(attributes, Attribute::format), content};
        },
    };
    // The kind index selects both the pattern and the maker, so the two lists must stay in the
    // same order.
    for (int which = 0; which < 3; ++which) {
        for (const host::RegexMatch& match : elementPattern(which).allMatches(text)) {
            const auto type = makers[which](match.group(1).value_or(""), match.group(2).value_or(""));
            if (type) tags.push_back(SSMLParsedTag{*type, match.range().begin, match.range().end});
        }
    }
    // Orders the tags by descending start. This lets process rewrite back to front, and the stable
    // sort keeps kind order for equal starts.
    std::stable_sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.begin > b.begin; });
    return tags;
}

// The words that ended before each of the ascending byte offsets, in one walk.
std::vector<std::int64_t> wordCountsBefore(std::string_view text, const std::vector<std::size_t>& offsets) {
    std::vector<std::int64_t> counts;
    counts.reserve(offsets.size());
    std::int64_t count = 0;
    bool inWord = false;
    std::size_t next = 0;
    const std::vector<std::size_t> boundaries = host::Text::graphemeBoundaries(text);
    // A word is counted only when a non-word cluster follows it, so a word still running at an
    // offset is not included. For example, in "Hi there <…" with offset 9, "Hi" is counted at the
    // space at byte 2 and "there" at byte 8, so boundary 9 yields 2. The loop ends as soon as
    // every offset has been served.
    for (std::size_t i = 0; i + 1 < boundaries.size() && next < offsets.size(); ++i) {
        // Every offset at or before this boundary takes the count so far. Several equal offsets
        // each get their own entry.
        while (next < offsets.size() && offsets[next] <= boundaries[i]) {
            counts.push_back(count);
            ++next;
        }
        const std::string character(text.substr(boundaries[i], boundaries[i + 1] - boundaries[i]));
        if (isWordCharacter(character)) {
            inWord = true;
        } else if (inWord) {
            ++count;
            inWord = false;
        }
    }
    while (counts.size() < offsets.size()) counts.push_back(count);
    return counts;
}

std::int64_t SSMLProcessor::countWordsBeforeIndex(std::string_view text, std::size_t index) {
    // The returned list always has one entry per offset, so front() exists even for an empty text.
    return wordCountsBefore(text, {index}).front();
}

std::vector<std::string> SSMLProcessor::tokenizePhonemes(std::string_view ph) {
    // Without a space, the whole trimmed string is one token, so an empty ph gives a single empty
    // token. Otherwise the text is split on ASCII spaces and empty runs are dropped, so " h ə  loʊ
    // " becomes "h", "ə", "loʊ".
    const std::string trimmed = host::Text::trimmingWhitespace(ph);
    if (trimmed.find(' ') == std::string::npos) return {trimmed};
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start <= trimmed.size()) {
        std::size_t end = trimmed.find(' ', start);
        if (end == std::string::npos) end = trimmed.size();
        if (end > start) tokens.push_back(trimmed.substr(start, end - start));
        start = end + 1;
    }
    return tokens;
}

SSMLProcessingResult SSMLProcessor::process(std::string_view text) {
    SSMLProcessingResult result{std::string(text), {}};
    // Without '<' no element pattern can match, so the input comes back unchanged with no
    // overrides.
    if (text.find('<') == std::string_view::npos) return result;
    const std::vector<SSMLParsedTag> tags = SSMLTagParser::parse(text);
    // Rewriting runs from the last element back, so the text in front of an element is
    // still the input's when its words are counted: count them all in one walk.
    std::vector<std::size_t> phonemeStarts;
    // The tags run last-first, so walking them in reverse collects the phoneme starts in ascending
    // order, as wordCountsBefore requires.
    for (auto tag = tags.rbegin(); tag != tags.rend(); ++tag) {
        if (std::holds_alternative<SSMLParsedTag::Phoneme>(tag->type)) phonemeStarts.push_back(tag->begin);
    }
    const std::vector<std::int64_t> counts = wordCountsBefore(text, phonemeStarts);
    std::size_t phonemesLeft = phonemeStarts.size();
    // Rewriting from the last element back keeps every earlier span valid.
    for (const SSMLParsedTag& tag : tags) {
        std::string replacement;
        if (const auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&tag.type)) {
            TtsPhoneticOverride entry;
            // The loop meets phoneme elements last-first, so counting down from the end of counts
            // pairs each element with its own start.
            entry.wordIndex = counts[--phonemesLeft];
            entry.tokens = tokenizePhonemes(phoneme->ph);
            // scalarTokens holds one string per Unicode scalar of the untrimmed ph, spaces
            // included. tokens, by contrast, comes from the space split.
            for (const char32_t scalar : host::Text::scalars(phoneme->ph)) {
                std::string one;
                host::Text::appendUTF8(one, scalar);
                entry.scalarTokens.push_back(std::move(one));
            }
            entry.raw = phoneme->ph;
            entry.word = host::Text::trimmingWhitespace(phoneme->content);
            result.phoneticOverrides.push_back(std::move(entry));
            replacement = phoneme->content;
        } else if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag.type)) {
            replacement = sub->alias;
        } else if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tag.type)) {
            replacement = SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs, sayAs->format);
        }
        result.text.replace(tag.begin, tag.end - tag.begin, replacement);
    }
    // Overrides were appended last-first. The stable sort makes them ascending by wordIndex, and
    // equal indices keep their last-first order.
    std::stable_sort(result.phoneticOverrides.begin(), result.phoneticOverrides.end(),
                     [](const auto& a, const auto& b) { return a.wordIndex < b.wordIndex; });
    return result;
}

}  // namespace sonavera
