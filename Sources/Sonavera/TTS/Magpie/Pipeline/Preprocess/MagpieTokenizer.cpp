/*
 * Turns request text into the fixed-length id row the text encoder takes. tokenize gets the
 * language's tokenizer, building and caching it on first use, and encodes the input. When
 * overrides are allowed it first splits the input into plain text and bar-delimited IPA groups,
 * encodes each segment with encode or encodeIpaTokens, and joins the ids in order. finish then
 * appends the end id, rejects rows longer than maxTextLength, and pads ids and mask to that
 * length. pad sends already tokenized phonemes through the same finish step.
 */
#include "Sonavera/TTS/Magpie/Pipeline/Preprocess/MagpieTokenizer.hpp"

#include "Host/Text/Text.hpp"
#include "Sonavera/TTS/Magpie/MagpieConstants.hpp"
#include "Sonavera/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieTokenizers.hpp"

namespace sonavera {

namespace {

// Splits at whitespace and newline scalars and never keeps an empty piece, so runs of blanks count
// once; e.g. " ə  b " gives {"ə", "b"}.
std::vector<std::string> whitespaceSeparated(std::string_view input) {
    std::vector<std::string> pieces;
    std::string piece;
    for (const char32_t scalar : host::Text::scalars(input)) {
        if (host::Text::isWhitespaceOrNewline(scalar)) {
            if (!piece.empty()) {
                pieces.push_back(std::move(piece));
                // A moved-from string is only valid, not guaranteed empty, so it is cleared before
                // reuse.
                piece.clear();
            }
        } else {
            host::Text::appendUTF8(piece, scalar);
        }
    }
    if (!piece.empty()) {
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

}  // namespace

std::vector<MagpieIpaOverride::Segment> MagpieIpaOverride::segment(std::string_view input) {
    std::vector<Segment> segments;
    // Without any bar the whole input is one Text segment, and an empty input gives no segments.
    if (input.find('|') == std::string_view::npos) {
        if (!input.empty()) {
            segments.emplace_back(Text{std::string(input)});
        }
        return segments;
    }
    std::string buffer;
    bool inside = false;
    // A bar is one byte in UTF-8 and never part of another character's encoding.
    for (const char c : input) {
        if (c != '|') {
            buffer += c;
        } else if (!inside) {
            if (!buffer.empty()) {
                segments.emplace_back(Text{buffer});
            }
            buffer.clear();
            inside = true;
        } else {
            // A closing bar turns the collected symbols into one Ipa group; "||" or bars around
            // only blanks add nothing.
            auto tokens = whitespaceSeparated(buffer);
            if (!tokens.empty()) {
                segments.emplace_back(Ipa{std::move(tokens)});
            }
            buffer.clear();
            inside = false;
        }
    }
    // An unclosed group stays text with its bar put back; e.g. "a |b c" gives Text "a " and Text
    // "|b c".
    if (inside) {
        segments.emplace_back(Text{"|" + buffer});
    } else if (!buffer.empty()) {
        segments.emplace_back(Text{buffer});
    }
    return segments;
}

MagpieTokenizer::MagpieTokenizer(std::filesystem::path tokenizerDir, std::int32_t eosId)
    : tokenizerDir_(std::move(tokenizerDir)), eosId_(eosId) {}

std::shared_ptr<const MagpieLanguageTokenizer> MagpieTokenizer::tokenizer(MagpieLanguage language) {
    // The lock is held through the build, so concurrent first calls for one language build it once
    // while the others wait.
    const std::lock_guard lock(mutex_);
    if (const auto it = cache_.find(language); it != cache_.end()) {
        return it->second;
    }
    // A constructor that throws leaves the cache untouched, so the next call tries the build
    // again.
    std::shared_ptr<const MagpieLanguageTokenizer> built;
    switch (language) {
    case MagpieLanguage::french:
    case MagpieLanguage::hindi:
        built = std::make_shared<MagpieCharTokenizer>(language, tokenizerDir_);
        break;
    case MagpieLanguage::mandarin:
        built = std::make_shared<MagpieMandarinTokenizer>(tokenizerDir_);
        break;
    default:
        built = std::make_shared<MagpiePhonemeTokenizer>(language, tokenizerDir_);
        break;
    }
    logger_.info("Loaded Magpie tokenizer for " + std::string(MagpieLanguages::rawValue(language)));
    cache_.emplace(language, built);
    return built;
}

MagpieTokenizedText MagpieTokenizer::tokenize(std::string_view input, MagpieLanguage language,
                                              const MagpieSynthesisOptions& options) {
    const auto languageTokenizer = tokenizer(language);
    std::vector<std::int32_t> ids;
    // Without the option, bars reach encode as ordinary characters.
    if (options.allowIpaOverride) {
        for (const auto& segment : MagpieIpaOverride::segment(input)) {
            const auto part = std::holds_alternative<MagpieIpaOverride::Text>(segment)
                                  ? languageTokenizer->encode(std::get<MagpieIpaOverride::Text>(segment).text)
                                  : languageTokenizer->encodeIpaTokens(std::get<MagpieIpaOverride::Ipa>(segment).tokens);
            ids.insert(ids.end(), part.begin(), part.end());
        }
    } else {
        ids = languageTokenizer->encode(input);
    }
    return finish(std::move(ids));
}

MagpieTokenizedText MagpieTokenizer::pad(const MagpiePhonemeTokens& phonemes) const {
    return finish(phonemes.tokenIds);
}

MagpieTokenizedText MagpieTokenizer::finish(std::vector<std::int32_t> ids) const {
    // The end id is appended unless it is already last, so ids that end in it get no second one,
    // and an empty input becomes just [eos].
    if (ids.empty() || ids.back() != eosId_) {
        ids.push_back(eosId_);
    }
    constexpr auto maxLength = static_cast<std::size_t>(MagpieConstants::maxTextLength);
    // The check runs after the end id is added; a row of exactly maxTextLength ids fits.
    if (ids.size() > maxLength) {
        throw MagpieError::textTooLong(static_cast<std::int64_t>(ids.size()), MagpieConstants::maxTextLength);
    }
    MagpieTokenizedText result;
    // Padding positions hold id 0 and mask 0, and the first realLength positions hold mask 1.
    result.paddedIds.assign(maxLength, 0);
    result.mask.assign(maxLength, 0.0F);
    std::copy(ids.begin(), ids.end(), result.paddedIds.begin());
    std::fill_n(result.mask.begin(), ids.size(), 1.0F);
    result.realLength = static_cast<int>(ids.size());
    return result;
}

}  // namespace sonavera
