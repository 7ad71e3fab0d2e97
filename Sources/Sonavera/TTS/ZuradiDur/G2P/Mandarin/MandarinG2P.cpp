/*
 * Converts Chinese text into the phoneme string of the Mandarin voice. phonemize normalises
 * numbers, whitespace and full-width punctuation, splits the text into graphemes and segments them
 * by priority: user lexicon, longest dictionary phrase, then per-character readings, optionally
 * grouped into words by the HMM. Characters with several readings become targets that the
 * polyphone model may overwrite. Syllables from consecutive pinyin segments are buffered and
 * flushed together through erhua merging, tone sandhi and bopomofo encoding whenever another kind
 * of segment arrives. The only shared mutable state is the custom lexicon pointer, guarded by a
 * mutex and snapshotted once per call.
 */
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinG2P.hpp"

#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinToneSandhi.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurError.hpp"
#include "Host/Text/Text.hpp"

#include <algorithm>

namespace sonavera {

namespace {

using Syllables = std::vector<MandarinPinyinNormalizer::Syllable>;

// A function-local static, so the logger is built on first use and then shared by every call.
const AppLogger& logger() {
    static const AppLogger instance("MandarinG2P");
    return instance;
}

// Erhua merging runs before tone sandhi, and both see the whole batch, which can span several
// words. suffix must hold one flag per pending syllable when this is called. A syllable that has
// no bopomofo encoding is logged and left out, and the rest of the batch is still written.
void flushPending(Syllables& pending, std::vector<bool>& suffix, std::string& output) {
    if (pending.empty()) return;
    MandarinErhua::merge(pending, suffix);
    // Cleared as soon as the merge has used it, so the next batch starts with both parallel
    // vectors empty.
    suffix.clear();
    MandarinToneSandhi::apply(pending);
    for (const auto& syllable : pending) {
        if (const auto token = MandarinBopomofoMap::encode(syllable.base, syllable.tone, syllable.erhua)) {
            output += *token;
        } else {
            logger().warning("Mandarin G2P dropped untranslatable syllable '" + syllable.base +
                             std::to_string(syllable.tone) + "'");
        }
    }
    pending.clear();
}

// Which readings are the erhua suffix. Only the character 儿 is (the numeral 二, also
// "er", is a syllable of its own), and where a phrase gives its reading, only in the
// neutral tone: 哪儿 "nǎ er" folds, 女儿 "nǚ ér" keeps two syllables. A lone 儿 after
// another character is the suffix.
std::vector<bool> erhuaSuffixFlags(const std::vector<std::string>& readings,
                                   const std::vector<std::string>& characters) {
    std::vector<bool> flags(readings.size(), false);
    // A phrase whose reading count differs from its character count marks no suffix at all, rather
    // than pairing readings with the wrong characters.
    if (readings.size() != characters.size()) return flags;
    for (std::size_t k = 0; k < readings.size(); ++k) {
        flags[k] = characters[k] == "儿" && MandarinPinyinNormalizer::normalize(readings[k]).tone == 5;
    }
    return flags;
}

// An empty grapheme counts as not whitespace; otherwise every scalar in it must be whitespace or a
// newline.
bool isWhiteSpaceCharacter(const std::string& character) {
    const std::u32string scalars = host::Text::scalars(character);
    return !scalars.empty() && std::all_of(scalars.begin(), scalars.end(),
                                           [](char32_t s) { return host::Text::isWhitespaceOrNewline(s); });
}

}  // namespace

// Starts with an empty custom lexicon; the HMM and the disambiguator are both optional.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<MandarinPolyphoneDisambiguating> g2pw)
    : dict_(std::move(dict)),
      jiebaHmm_(std::move(jiebaHmm)),
      g2pw_(std::move(g2pw)),
      customLexicon_(std::make_shared<const MandarinCustomLexicon>()) {}

// Has no HMM and no disambiguator, so runs are split character by character and phonemize never
// consults a model.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon)
    : dict_(std::move(dict)), customLexicon_(std::make_shared<const MandarinCustomLexicon>(std::move(customLexicon))) {}

// Returns a copy of the pointer taken under the lock, so the caller keeps that lexicon alive even
// if it is replaced afterwards.
std::shared_ptr<const MandarinCustomLexicon> MandarinG2P::customLexicon() const {
    std::lock_guard lock(lexiconMutex_);
    return customLexicon_;
}

void MandarinG2P::setCustomLexicon(MandarinCustomLexicon lexicon) {
    // The new lexicon is built before the lock is taken, so the lock covers only the pointer swap.
    auto replacement = std::make_shared<const MandarinCustomLexicon>(std::move(lexicon));
    std::lock_guard lock(lexiconMutex_);
    // A conversion still running holds its own reference to the lexicon replaced here.
    customLexicon_ = std::move(replacement);
}

// Checks the CJK Unified Ideographs block and Extension A only; it returns true at the first such
// scalar and false for empty text.
bool MandarinG2P::looksLikeHanzi(std::string_view text) {
    for (const char32_t scalar : host::Text::scalars(text)) {
        if ((scalar >= 0x4E00 && scalar <= 0x9FFF) || (scalar >= 0x3400 && scalar <= 0x4DBF)) return true;
    }
    return false;
}

std::string MandarinG2P::normalizeText(std::string_view text) {
    static const std::map<std::string_view, std::string_view> replacements{
        {"，", ","}, {"、", ","}, {"。", "."}, {"！", "!"}, {"？", "?"}, {"；", ";"}, {"：", ":"},
        {"（", "("}, {"）", ")"}, {"／", "/"}, {"「", "“"}, {"『", "“"}, {"」", "”"}, {"』", "”"},
    };
    // Example: "  你好，\n世界 " gives "你好, 世界". The leading spaces are dropped because out is still
    // empty, the newline becomes one space, and the trailing space is trimmed at the end.
    std::string out;
    bool inWhitespace = false;
    for (const std::string& character : host::Text::graphemes(text)) {
        if (isWhiteSpaceCharacter(character)) {
            // A run of whitespace graphemes becomes a single space.
            if (!inWhitespace && !out.empty()) out += ' ';
            inWhitespace = true;
            continue;
        }
        inWhitespace = false;
        const auto found = replacements.find(character);
        out += found == replacements.end() ? std::string_view(character) : found->second;
    }
    return host::Text::trimmingWhitespaceAndNewlines(out);
}

// The temporary pointer returned by customLexicon() lives until the full expression ends, so the
// lexicon stays valid for the whole segmentation.
MandarinG2P::SegmentResult MandarinG2P::segment(const std::vector<std::string>& characters) const {
    return segment(characters, *customLexicon());
}

MandarinG2P::SegmentResult MandarinG2P::segment(const std::vector<std::string>& characters,
                                                const MandarinCustomLexicon& lexicon) const {
    // Scans left to right. Allowed punctuation and ASCII come first, then a user lexicon match,
    // then the longest dictionary phrase of at least two characters. Any other character joins the
    // pending run. Every pending run and literal is flushed before a new kind of segment is
    // emitted, so segments stay in text order.
    SegmentResult result;
    std::string literal;
    std::vector<std::string> run;
    std::size_t runStart = 0;
    // Clamped to at least 2, so a dictionary reporting 0 or 1 still allows two-character phrases,
    // while a value of 4 allows phrases of up to four characters.
    const std::size_t longestPhrase = static_cast<std::size_t>(std::max<std::int64_t>(dict_.maxPhraseCharCount, 2));

    // Joins neighbouring ASCII characters into one LiteralSegment.
    auto flushLiteral = [&] {
        if (literal.empty()) return;
        result.segments.emplace_back(LiteralSegment{literal});
        literal.clear();
    };
    // Any pending literal is emitted first because it precedes the run. With an HMM, the joined
    // run text is split into words; without one, each character is its own word.
    auto flushRun = [&] {
        if (run.empty()) return;
        flushLiteral();
        std::string runText;
        for (const std::string& c : run) runText += c;
        std::vector<std::string> words;
        if (jiebaHmm_) {
            words = jiebaHmm_->segment(runText);
        } else {
            words = run;
        }
        std::size_t offset = 0;
        for (const std::string& word : words) {
            const std::vector<std::string> wordCharacters = host::Text::graphemes(word);
            // Only a multi-character word can take a phrase reading. A word missing from the
            // phrase dictionary falls back to per-character readings.
            const std::vector<std::string>* phrase = wordCharacters.size() > 1 ? dict_.phrase(word) : nullptr;
            if (phrase) {
                result.segments.emplace_back(PinyinSegment{*phrase, static_cast<std::int64_t>(wordCharacters.size()),
                                                           erhuaSuffixFlags(*phrase, wordCharacters)});
            } else {
                for (std::size_t j = 0; j < wordCharacters.size(); ++j) {
                    const auto scalar = host::Text::firstScalar(wordCharacters[j]);
                    const auto found = scalar ? dict_.singles.find(*scalar) : dict_.singles.end();
                    // A character with no entry, or with an empty list of readings, is kept as
                    // literal text.
                    if (found != dict_.singles.end() && !found->second.empty()) {
                        if (found->second.size() > 1) {
                            // segmentIdx is the index of the segment about to be appended, and
                            // charPos indexes the full characters vector. For example, a run
                            // starting at 3 with a word at offset 2 and j equal to 1 gives charPos
                            // 6. Only characters with more than one reading become targets.
                            result.targets.push_back({static_cast<std::int64_t>(result.segments.size()),
                                                      static_cast<std::int64_t>(runStart + offset + j)});
                        }
                        // The dictionary's first reading is the default until the model overrides
                        // it. A lone 儿 is flagged as the suffix.
                        result.segments.emplace_back(
                            PinyinSegment{{found->second.front()}, 1, {wordCharacters[j] == "儿"}});
                    } else {
                        result.segments.emplace_back(LiteralSegment{wordCharacters[j]});
                    }
                }
            }
            // offset counts the characters of the words already handled, so runStart plus offset
            // plus j points back into characters.
            offset += wordCharacters.size();
        }
        run.clear();
    };
    // String tokens are bopomofo text that is passed through unchanged; all other tokens are
    // syllables. Consecutive tokens of the same kind are grouped, and a change of kind flushes the
    // other group. For example, [syl A, syl B, "ㄅ", syl C] gives Syllables{A,B}, Literal{"ㄅ"},
    // Syllables{C}.
    auto emitLexiconHit = [&](const std::vector<MandarinCustomLexicon::Token>& tokens) {
        std::string text;
        Syllables syllables;
        for (const auto& token : tokens) {
            if (const auto* bopomofo = std::get_if<std::string>(&token)) {
                if (!syllables.empty()) {
                    result.segments.emplace_back(SyllablesSegment{syllables});
                    syllables.clear();
                }
                text += *bopomofo;
            } else {
                if (!text.empty()) {
                    result.segments.emplace_back(LiteralSegment{text});
                    text.clear();
                }
                syllables.push_back(std::get<MandarinPinyinNormalizer::Syllable>(token));
            }
        }
        // After the loop at most one of the two groups is non-empty, because each token empties
        // the other group, so the order of these two emits does not matter.
        if (!syllables.empty()) result.segments.emplace_back(SyllablesSegment{syllables});
        if (!text.empty()) result.segments.emplace_back(LiteralSegment{text});
    };

    std::size_t i = 0;
    while (i < characters.size()) {
        const std::string& character = characters[i];
        const auto first = host::Text::firstScalar(character);
        const bool punctuation = MandarinBopomofoMap::allowedPunctuation().contains(character);
        // Both punctuation and ASCII end the current run. Punctuation also closes the literal and
        // becomes its own segment, while ASCII extends the literal.
        if (punctuation || (first && *first < 0x80)) {
            flushRun();
            if (punctuation) {
                flushLiteral();
                result.segments.emplace_back(PunctuationSegment{character});
            } else {
                literal += character;
            }
            ++i;
            continue;
        }
        // The user lexicon is checked before dictionary phrases, so its entries win. first is the
        // number of characters consumed, and second holds the tokens to emit.
        if (const auto hit = lexicon.longestMatch(characters, i)) {
            flushRun();
            flushLiteral();
            emitLexiconHit(hit->second);
            i += static_cast<std::size_t>(hit->first);
            continue;
        }
        bool matched = false;
        const std::size_t remaining = characters.size() - i;
        if (remaining >= 2) {
            // Tries the longest length first, so the match is greedy, and stops at two characters
            // because single characters go through the run.
            for (std::size_t length = std::min(remaining, longestPhrase); length >= 2; --length) {
                std::string text;
                for (std::size_t k = 0; k < length; ++k) text += characters[i + k];
                if (const auto* phrase = dict_.phrase(text)) {
                    flushRun();
                    flushLiteral();
                    const std::vector<std::string> phraseCharacters(characters.begin() + static_cast<long>(i),
                                                                    characters.begin() + static_cast<long>(i + length));
                    result.segments.emplace_back(PinyinSegment{*phrase, static_cast<std::int64_t>(length),
                                                               erhuaSuffixFlags(*phrase, phraseCharacters)});
                    i += length;
                    matched = true;
                    break;
                }
            }
        }
        if (matched) continue;
        // Records where the run begins only at its first character; later characters just extend
        // it.
        if (run.empty()) runStart = i;
        run.push_back(character);
        ++i;
    }
    // Flushes whatever run and literal remain at the end of the text.
    flushRun();
    flushLiteral();
    return result;
}

std::string MandarinG2P::phonemize(std::string_view text) const {
    // Numbers are rewritten before punctuation and whitespace are normalised. Text that is empty
    // after trimming is rejected before any segmentation.
    const std::string normalized = normalizeText(MandarinNumberNormalizer::normalize(text));
    if (normalized.empty()) throw ZuradiDurError::inputProcessingFailed("(empty input)");
    const std::vector<std::string> characters = host::Text::graphemes(normalized);
    // This single snapshot is used for the whole conversion, even if the lexicon is replaced
    // meanwhile.
    const std::shared_ptr<const MandarinCustomLexicon> lexicon = customLexicon();
    SegmentResult segmented = segment(characters, *lexicon);

    // The model is consulted only when one is present and at least one character has several
    // readings. Positions index the same characters vector that is passed to the model.
    if (g2pw_ && !segmented.targets.empty()) {
        std::vector<std::int64_t> positions;
        for (const PolyphoneTarget& target : segmented.targets) positions.push_back(target.charPos);
        try {
            const std::map<std::int64_t, std::string> answer = g2pw_->disambiguate(characters, positions);
            for (const PolyphoneTarget& target : segmented.targets) {
                const auto found = answer.find(target.charPos);
                if (found == answer.end()) continue;
                // The PinyinSegment becomes an override in tone-digit form. Because it is no
                // longer a pinyin segment, it flushes the pending batch and is written directly,
                // without erhua merging or tone sandhi. Positions the model leaves out keep the
                // dictionary's first reading.
                segmented.segments[static_cast<std::size_t>(target.segmentIdx)] =
                    BopomofoOverrideSegment{MandarinPolyphoneCatalog::toneDigitForm(found->second)};
            }
        } catch (const std::exception& error) {
            // When the call throws, the segments keep their dictionary readings and conversion
            // continues.
            logger().warning(std::string("g2pW disambiguation failed (") + error.what() + ") — falling back to dict pick");
        }
    }

    std::string output;
    Syllables pending;
    std::vector<bool> suffix;  // one flag per pending syllable
    // Syllables accumulate across consecutive pinyin and syllable segments, so erhua and sandhi
    // can act across word boundaries. Any other segment flushes them first and is then appended
    // verbatim.
    for (const Segment& segment : segmented.segments) {
        if (const auto* pinyin = std::get_if<PinyinSegment>(&segment)) {
            for (std::size_t k = 0; k < pinyin->pinyin.size(); ++k) {
                pending.push_back(MandarinPinyinNormalizer::normalize(pinyin->pinyin[k]));
                // A reading without a matching flag counts as no suffix.
                suffix.push_back(k < pinyin->erhuaSuffix.size() && pinyin->erhuaSuffix[k]);
            }
        } else if (const auto* syllables = std::get_if<SyllablesSegment>(&segment)) {
            // A user's pinyin marks the suffix by its neutral tone ("hua1 er5").
            for (const auto& syllable : syllables->syllables) {
                pending.push_back(syllable);
                suffix.push_back(syllable.base == "er" && syllable.tone == 5);
            }
        } else {
            flushPending(pending, suffix, output);
            if (const auto* p = std::get_if<PunctuationSegment>(&segment)) output += p->text;
            if (const auto* l = std::get_if<LiteralSegment>(&segment)) output += l->text;
            if (const auto* o = std::get_if<BopomofoOverrideSegment>(&segment)) output += o->text;
        }
    }
    // Flushes the last batch, which no non-syllable segment has closed.
    flushPending(pending, suffix, output);
    // Literal and punctuation text count as output. This error is thrown only when everything was
    // dropped, for example when every syllable failed to encode.
    if (output.empty()) {
        throw ZuradiDurError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" + std::string(text) + "'");
    }
    return output;
}

}  // namespace sonavera
