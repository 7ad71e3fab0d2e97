/*
 * Turns English text into one space-joined IPA string and then into token ids. The text is trimmed
 * and split into word and single-character tokens. Each token is settled as punctuation, as a
 * lexicon entry, or through the G2P callback, and lexicon and G2P results have their one-letter
 * diphthongs expanded. A word none of these resolves passes through as its own characters and is
 * logged. The call throws only when not one token was resolved. Both tables are held behind shared
 * const pointers and are never changed after construction.
 */
#include "Sonavera/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.hpp"

#include "Host/Text/Text.hpp"
#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/TTS/G2P/G2PModel.hpp"
#include "Sonavera/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Sonavera/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <set>

namespace sonavera {

namespace {

// True when every grapheme of the token is in the cleaner's punctuation string. splitWords hands
// over non-word characters one at a time, so in practice this tests a single character; "(" is not
// in the set and goes on to the lexicon and G2P.
bool isPunctuationToken(const std::string& token) {
    // Built once, on the first call; static local initialisation is thread-safe, so concurrent
    // phonemize calls share it.
    static const std::set<std::string, std::less<>> punctuation = [] {
        std::set<std::string, std::less<>> set;
        for (std::string& character : host::Text::graphemes(StyleTTS2TextCleaner::punctuation)) {
            set.insert(std::move(character));
        }
        return set;
    }();
    for (const std::string& character : host::Text::graphemes(token)) {
        if (!punctuation.contains(character)) return false;
    }
    return true;
}

// Lookup key: lowercased, keeping only letters, decimal digits and apostrophes. For example
// "Don't-Stop" becomes "don't-stop" and then "don'tstop", since the hyphen is dropped.
std::string normalizeKey(const std::string& word) {
    std::string key;
    for (const char32_t scalar : host::Text::scalars(host::Text::lowercased(word))) {
        if (host::Text::isLetter(scalar) || host::Text::isDecimalDigit(scalar) || scalar == U'\'') {
            host::Text::appendUTF8(key, scalar);
        }
    }
    return key;
}

// Concatenates the pieces with the separator between them: {"a","b"} with " " gives "a b", and an
// empty vector gives "".
std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += separator;
        out += pieces[i];
    }
    return out;
}

}  // namespace

// An empty g2p function is replaced by a call into the shared G2P model, so g2p_ is never empty
// afterwards.
StyleTTS2Phonemizer::StyleTTS2Phonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes, WordPhonemizer g2p)
    : wordToPhonemes_(std::make_shared<const Table>(std::move(wordToPhonemes))),
      caseSensitiveWordToPhonemes_(std::make_shared<const Table>(std::move(caseSensitiveWordToPhonemes))),
      g2p_(g2p ? std::move(g2p)
               : WordPhonemizer([](std::string_view word) { return G2PModel::shared().phonemize(word); })) {}

// Each grapheme is classed by its first scalar. Whitespace ends the current word; letters,
// numbers, "'" and "-" extend it; anything else ends it and becomes a token of its own. For
// example "Hi, you're" gives ["Hi", ",", "you're"].
std::vector<std::string> StyleTTS2Phonemizer::splitWords(std::string_view text) {
    std::vector<std::string> tokens;
    std::string current;
    const auto flush = [&] {
        // After a move the string's contents are unspecified, so clear() is what guarantees the
        // next word starts empty.
        if (!current.empty()) tokens.push_back(std::move(current));
        current.clear();
    };
    for (std::string& character : host::Text::graphemes(text)) {
        const char32_t first = host::Text::firstScalar(character).value_or(0);
        if (host::Text::isWhitespaceOrNewline(first)) {
            flush();
        } else if (host::Text::isLetter(first) || host::Text::isNumber(first) || character == "'" || character == "-") {
            current += character;
        } else {
            flush();
            tokens.push_back(std::move(character));
        }
    }
    flush();
    return tokens;
}

// Replaces the uppercase graphemes A, I, O, W and Y with two-character IPA diphthongs, for example
// "A" becoming "eɪ"; every other grapheme is copied. It runs only on lexicon and G2P output, so
// capitals in pass-through words are kept.
std::string StyleTTS2Phonemizer::expandMisakiShorthand(std::string_view phonemes) {
    std::string out;
    out.reserve(phonemes.size() + 8);
    for (const std::string& character : host::Text::graphemes(phonemes)) {
        if (character == "A") {
            out += "e\u026A";
        } else if (character == "I") {
            out += "a\u026A";
        } else if (character == "O") {
            out += "o\u028A";
        } else if (character == "W") {
            out += "a\u028A";
        } else if (character == "Y") {
            out += "\u0254\u026A";
        } else {
            out += character;
        }
    }
    return out;
}

// Checks, in order, the exact word in the case-sensitive table, then the normalized key in the
// case-sensitive table, then the key in the lowercase table. The returned pointer points into a
// table this object owns.
const std::vector<std::string>* StyleTTS2Phonemizer::lookupLexicon(const std::string& word) const {
    const Table& caseSensitive = *caseSensitiveWordToPhonemes_;
    const Table& lower = *wordToPhonemes_;
    if (!caseSensitive.empty()) {
        if (const auto found = caseSensitive.find(word); found != caseSensitive.end()) return &found->second;
    }
    const std::string key = normalizeKey(word);
    // A token with no letters, digits or apostrophes, such as a lone "-", has an empty key and
    // misses both tables.
    if (key.empty()) return nullptr;
    if (!caseSensitive.empty()) {
        if (const auto found = caseSensitive.find(key); found != caseSensitive.end()) return &found->second;
    }
    if (!lower.empty()) {
        if (const auto found = lower.find(key); found != lower.end()) return &found->second;
    }
    return nullptr;
}

std::string StyleTTS2Phonemizer::phonemize(std::string_view text) const {
    const std::string trimmed = host::Text::trimmingWhitespaceAndNewlines(text);
    if (trimmed.empty()) return "";
    const std::vector<std::string> tokens = splitWords(trimmed);
    std::vector<std::string> pieces;
    pieces.reserve(tokens.size());
    std::size_t lexiconHits = 0;
    std::size_t g2pHits = 0;
    // Set by punctuation, lexicon or G2P hits only; grapheme pass-throughs leave it false.
    bool resolved = false;
    for (const std::string& token : tokens) {
        if (isPunctuationToken(token)) {
            pieces.push_back(token);
            resolved = true;
            continue;
        }
        // An entry with no pieces counts as a miss and falls through to G2P.
        if (const auto* entry = lookupLexicon(token); entry != nullptr && !entry->empty()) {
            pieces.push_back(expandMisakiShorthand(joined(*entry, "")));
            ++lexiconHits;
            resolved = true;
            continue;
        }
        // G2P exceptions are caught per word, so one failing word falls back to its graphemes
        // instead of aborting the text.
        try {
            const std::optional<std::vector<std::string>> phonemes = g2p_(token);
            if (phonemes && !phonemes->empty()) {
                pieces.push_back(expandMisakiShorthand(joined(*phonemes, "")));
                ++g2pHits;
                resolved = true;
            } else {
                logger_.notice("G2P returned nil for '" + token + "'; passing graphemes");
                pieces.push_back(token);
            }
        } catch (...) {
            logger_.warning("G2P failed for '" + token + "': " + localizedDescription(std::current_exception()) +
                            "; passing graphemes");
            pieces.push_back(token);
        }
    }
    // The tally is logged only when the lowercase table has entries.
    if (!wordToPhonemes_->empty()) {
        logger_.debug("Phonemized " + std::to_string(tokens.size()) + " tokens \u2014 lexicon hits: " +
                      std::to_string(lexiconHits) + ", G2P fallback: " + std::to_string(g2pHits));
    }
    if (!resolved) {
        throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input='" +
                                                  host::Text::graphemePrefix(text, 40) + "')");
    }
    // Every piece, punctuation included, is separated by one space: tokens "hello", ",", "world"
    // give "<hello> , <world>".
    return joined(pieces, " ");
}

// The pad id goes first; characters of the phoneme string that are missing from the symbol table
// are dropped by the cleaner.
std::vector<std::int32_t> StyleTTS2Phonemizer::encode(std::string_view text) const {
    return StyleTTS2TextCleaner::encode(phonemize(text), true);
}

}  // namespace sonavera
