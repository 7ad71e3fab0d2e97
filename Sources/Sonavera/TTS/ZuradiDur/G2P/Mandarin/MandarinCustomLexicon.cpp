/*
 * Builds the user's Mandarin word overrides from text and answers longest-match queries. parse()
 * splits the text into lines and whitespace-separated fields, rejects words with no tokens and
 * duplicate words (compared in NFC), and hands the fields to fromTokenTexts(). fromTokenTexts()
 * checks each token: an "@" token may hold only known bopomofo, tone-digit or punctuation
 * characters, and any other token must parse as digit-form pinyin that MandarinBopomofoMap can
 * encode. The constructor keys entries in NFC and records the longest key in characters, which
 * bounds longestMatch().
 */
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinCustomLexicon.hpp"

#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurError.hpp"
#include "Host/Text/Text.hpp"

#include <algorithm>
#include <set>

namespace sonavera {

namespace {

constexpr std::string_view prefix = "MandarinCustomLexicon: ";

[[noreturn]] void fail(const std::string& message) {
    throw ZuradiDurError::inputProcessingFailed(std::string(prefix) + message);
}

const std::set<std::string>& allowedBopomofoCharacters() {
    // Built once on first use from every character of the initial and final symbols, the tone
    // digits 1 to 5 and the allowed punctuation; a literal "@" token may use nothing else.
    static const std::set<std::string> set = [] {
        std::set<std::string> characters;
        auto addAll = [&](const std::string& text) {
            for (std::string& c : host::Text::graphemes(text)) characters.insert(std::move(c));
        };
        for (const auto& [initial, symbol] : MandarinBopomofoMap::initialMap()) addAll(symbol);
        for (const auto& [final, symbol] : MandarinBopomofoMap::finalMap()) addAll(symbol);
        for (const char* digit : {"1", "2", "3", "4", "5"}) characters.insert(digit);
        for (const std::string& punctuation : MandarinBopomofoMap::allowedPunctuation()) characters.insert(punctuation);
        return characters;
    }();
    return set;
}

bool isFieldSeparator(const std::string& character) {
    const std::u32string scalars = host::Text::scalars(character);
    // True for a character whose scalars are all whitespace or newlines; an empty string is not a
    // separator.
    return !scalars.empty() && std::all_of(scalars.begin(), scalars.end(),
                                           [](char32_t s) { return host::Text::isWhitespaceOrNewline(s); });
}

MandarinCustomLexicon::Token parseToken(const std::string& word, const std::string& token) {
    if (token.empty()) fail("'" + word + "' has an empty token");
    if (token.starts_with("@")) {
        const std::string rest = token.substr(1);
        if (rest.empty()) fail("'" + word + "' has a bare '@' token");
        for (const std::string& character : host::Text::graphemes(rest)) {
            if (!allowedBopomofoCharacters().contains(character)) {
                fail("'" + word + "' bopomofo token contains char '" + character + "' that is not in the v1.1-zh vocab");
            }
        }
        // An "@" token is kept as text without the "@", so "@ㄓ十4" yields "ㄓ十4".
        return rest;
    }
    const auto syllable = MandarinPinyinNormalizer::parseDigitForm(token);
    if (!syllable) {
        fail("'" + word + "' has invalid pinyin token '" + token + "' (expected base+tone-digit, e.g. 'zi4')");
    }
    // The syllable is encoded, with erhua off, only to prove it can be written; the stored token
    // is the parsed syllable, not the encoding.
    if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false)) {
        fail("'" + word + "' token '" + token + "' parsed but MandarinBopomofoMap can't encode it");
    }
    return *syllable;
}

std::int64_t longestKey(const std::map<std::string, std::vector<MandarinCustomLexicon::Token>>& entries) {
    std::int64_t longest = 0;
    for (const auto& [word, tokens] : entries) {
        // Length is measured in characters, not bytes, because longestMatch() walks a list of
        // characters.
        longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(host::Text::graphemeCount(word)));
    }
    return longest;
}

}  // namespace

MandarinCustomLexicon::MandarinCustomLexicon(std::map<std::string, std::vector<Token>> entries) {
    // Keys that differ only in normalisation collapse into one entry, and the one later in the
    // map's byte order wins.
    for (auto& [word, tokens] : entries) entries_[host::Text::normalizedNFC(word)] = std::move(tokens);
    maxKeyCharCount_ = longestKey(entries_);
}

const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
    static const MandarinCustomLexicon lexicon;
    return lexicon;
}

MandarinCustomLexicon MandarinCustomLexicon::fromTokenTexts(const std::map<std::string, std::vector<std::string>>& entries) {
    std::map<std::string, std::vector<Token>> parsed;
    for (const auto& [word, tokens] : entries) {
        // The first faulty word or token throws, so no partial lexicon is ever returned.
        if (word.empty()) fail("empty word");
        if (tokens.empty()) fail("'" + word + "' has no tokens");
        std::vector<Token>& list = parsed[word];
        for (const std::string& token : tokens) list.push_back(parseToken(word, token));
    }
    return MandarinCustomLexicon(std::move(parsed));
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
    // Lines end at a line feed that is a character of its own: "\r\n" is one character
    // and does not end a line.
    std::vector<std::vector<std::string>> lines(1);
    for (std::string& character : host::Text::graphemes(text)) {
        if (character == "\n") {
            lines.emplace_back();
        } else {
            lines.back().push_back(std::move(character));
        }
    }
    std::map<std::string, std::vector<std::string>> collected;
    std::set<std::string> seen;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        std::string joined;
        for (const std::string& character : lines[index]) joined += character;
        const std::string line = host::Text::trimmingWhitespace(joined);
        if (line.empty() || line.starts_with("#")) continue;
        std::vector<std::string> fields(1);
        for (std::string& character : host::Text::graphemes(line)) {
            if (isFieldSeparator(character)) {
                // A run of separators makes only one break, so "中  zhong1" has two fields.
                if (!fields.back().empty()) fields.emplace_back();
            } else {
                fields.back() += character;
            }
        }
        // Drops the empty field that a trailing separator would leave.
        if (fields.back().empty()) fields.pop_back();
        // The index counts every line, including comments and blank lines, so messages give
        // 1-based line numbers as they appear in the text.
        const std::string number = std::to_string(index + 1);
        if (fields.size() < 2) fail("line " + number + " has no tokens: '" + line + "'");
        const std::string word = fields.front();
        if (!seen.insert(host::Text::normalizedNFC(word)).second) {
            fail("duplicate word '" + word + "' on line " + number);
        }
        collected[word] = std::vector<std::string>(fields.begin() + 1, fields.end());
    }
    return fromTokenTexts(collected);
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& file) {
    const std::string text = readMandarinAssetFile(file);
    // Checked before parsing so that the message can name the file's path, which parse() never
    // sees.
    if (!host::Text::isValidUTF8(text)) fail("file is not valid UTF-8 at " + file.string());
    return parse(text);
}

std::optional<std::pair<std::int64_t, std::vector<MandarinCustomLexicon::Token>>> MandarinCustomLexicon::longestMatch(
    const std::vector<std::string>& characters, std::size_t from) const {
    if (entries_.empty() || from >= characters.size()) return std::nullopt;
    // For example, keys "银行" and "银" give a maxKeyCharCount_ of 2. For the characters 银 行 家 from
    // 0, length 2 is tried first, "银行" matches, and the result is (2, its tokens).
    const auto longest = std::min<std::int64_t>(static_cast<std::int64_t>(characters.size() - from), maxKeyCharCount_);
    for (std::int64_t length = longest; length >= 1; --length) {
        std::string candidate;
        for (std::int64_t k = 0; k < length; ++k) candidate += characters[from + static_cast<std::size_t>(k)];
        auto found = entries_.find(candidate);
        // The exact text is tried first; the NFC form then catches input that is canonically equal
        // but not normalised.
        if (found == entries_.end()) found = entries_.find(host::Text::normalizedNFC(candidate));
        if (found != entries_.end()) return std::pair{length, found->second};
    }
    return std::nullopt;
}

MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
    MandarinCustomLexicon result = *this;
    for (const auto& [word, tokens] : other.entries_) result.entries_[word] = tokens;
    // Recomputed over the merged keys, because the other lexicon may hold the longest word.
    result.maxKeyCharCount_ = longestKey(result.entries_);
    return result;
}

}  // namespace sonavera
