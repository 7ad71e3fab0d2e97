/*
 * Turns transcript segments into proofreading utterances. Blank segments are dropped, and the rest
 * are sorted by start time (NaN last) and then by channel. Neighbouring timestamp fragments are
 * grouped. Groups whose joined text is filler are set aside as excluded segments, unless they
 * mention a dictionary term. The remaining groups lose a leading run of filler words and are then
 * merged into utterances. Merging requires the same channel and speaker, an unfinished sentence, a
 * small time gap and a character limit. Every limit is counted in text::characters.
 */
#include "KestovyProofreading/ProofreadingInputShaper.hpp"

#include "KestovyProofreading/ProofreadingText.hpp"
#include "Host/Text/Text.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace kestovy {

namespace text = proofreading_text;

namespace {

// The transcript's timestamp-fragment coalescing policy.
constexpr double fragmentLargestGap = 0.35;
// Largest start-to-end span in seconds of a fragment pair. It applies only when the next fragment
// has at least 4 characters.
constexpr double fragmentLongestSpan = 18.0;
// Limit in characters on the joined text of one fragment pair.
constexpr std::size_t fragmentCharacterLimit = 180;

// Largest gap in seconds from the end of an utterance to the start of the next one merged into it.
constexpr double utteranceLargestGap = 6.0;
constexpr std::size_t utteranceCharacterLimit = 540;

// Used to decide whether two texts need a space between them when joined.
bool isASCIIAlphanumeric(char32_t scalar) {
    return (scalar >= U'A' && scalar <= U'Z') || (scalar >= U'a' && scalar <= U'z') || (scalar >= U'0' && scalar <= U'9');
}

// Accepts only the Hiragana and Katakana blocks, which include the prolonged sound mark. An empty
// value counts as kana-only.
bool isKanaOnly(std::string_view value) {
    for (const char32_t scalar : host::Text::scalars(value)) {
        if (scalar < 0x3040 || scalar > 0x30FF) {
            return false;
        }
    }
    return true;
}

// Covers CJK Extension A, the unified ideographs and the compatibility ideographs. Ideographs in
// the supplementary planes are not counted.
bool isCJKIdeograph(char32_t scalar) {
    return (scalar >= 0x3400 && scalar <= 0x4DBF) || (scalar >= 0x4E00 && scalar <= 0x9FFF) ||
           (scalar >= 0xF900 && scalar <= 0xFAFF);
}

// The filler words as characters, in table order.
const std::vector<std::vector<std::string>>& fillerTokenCharacters() {
    static const std::vector<std::vector<std::string>> tokens = [] {
        std::vector<std::vector<std::string>> out;
        for (const std::string& token : ProofreadingInputShaper::fillerTokens()) out.push_back(text::characters(token));
        return out;
    }();
    return tokens;
}

// The length of the first filler word, in table order, that `characters` starts with at `from`.
std::size_t fillerPrefixLength(const std::vector<std::string>& characters, std::size_t from) {
    // Table order matters here: "ああ" is listed before "あ", so "ああ" is consumed whole.
    for (const std::vector<std::string>& token : fillerTokenCharacters()) {
        if (from + token.size() > characters.size()) {
            continue;
        }
        if (std::equal(token.begin(), token.end(), characters.begin() + static_cast<long>(from))) {
            return token.size();
        }
    }
    return 0;
}

// Consumes filler words greedily from the start and returns the rest, or an empty string when
// everything was filler. For example, "うんそうだね" loses "うん" and "そう" and returns "だね".
std::string strippingFillerTokens(std::string_view value) {
    const std::vector<std::string> characters = text::characters(value);
    std::size_t at = 0;
    while (at < characters.size()) {
        const std::size_t length = fillerPrefixLength(characters, at);
        if (length == 0) {
            return text::joined(characters, at, characters.size());
        }
        at += length;
    }
    return {};
}

// Two missing speakers match; a missing speaker never matches a present one.
bool sameSpeaker(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// What merging needs of an utterance, kept as it grows so long runs stay linear.
struct MergeState {
    // Length in characters, and the last character, which is empty for empty text.
    std::size_t length = 0;
    std::string lastCharacter;
};

MergeState mergeStateOf(std::string_view value) {
    std::vector<std::string> characters = text::characters(value);
    MergeState state;
    state.length = characters.size();
    if (!characters.empty()) state.lastCharacter = std::move(characters.back());
    return state;
}

// Negative gaps, from overlapping speech, are allowed, while a NaN gap blocks the merge. Example:
// a previous utterance ending at 10.0 merges with a candidate starting at 15.5 (gap 5.5) but not
// with one starting at 16.5 (gap 6.5).
bool canMerge(const ProofreadingUtterance& previous, const MergeState& previousState,
              const ProofreadingUtterance& candidate, const MergeState& candidateState) {
    if (previous.channelID() != candidate.channelID() || !sameSpeaker(previous.speakerID(), candidate.speakerID())) {
        return false;
    }
    if (previousState.length == 0 || ProofreadingInputShaper::isSentenceEnd(previousState.lastCharacter)) {
        return false;
    }
    const double gap = candidate.startTime() - previous.endTime();
    if (std::isnan(gap) || gap > utteranceLargestGap) {
        return false;
    }
    return previousState.length + candidateState.length <= utteranceCharacterLimit;
}

// utterances and states are parallel vectors, kept at the same index.
std::vector<ProofreadingUtterance> mergeIntoUtterances(std::vector<ProofreadingUtterance> candidates) {
    std::vector<ProofreadingUtterance> utterances;
    std::vector<MergeState> states;
    for (ProofreadingUtterance& candidate : candidates) {
        std::string trimmedText = text::trimmed(candidate.text);
        MergeState candidateState = mergeStateOf(trimmedText);
        if (!utterances.empty() && canMerge(utterances.back(), states.back(), candidate, candidateState)) {
            ProofreadingUtterance& previous = utterances.back();
            MergeState& previousState = states.back();
            previous.segments.insert(previous.segments.end(), std::make_move_iterator(candidate.segments.begin()),
                                     std::make_move_iterator(candidate.segments.end()));
            // A plain concatenation would glue "to" and "finish" into one word.
            const std::size_t before = previous.text.size() + trimmedText.size();
            previous.text = ProofreadingInputShaper::joinedText(previous.text, trimmedText);
            // Both texts are already trimmed, so the joined text is longer in bytes than their sum
            // only when joinedText inserted a space. That space is then counted as one character.
            previousState.length += candidateState.length + (previous.text.size() > before ? 1 : 0);
            // An empty candidate leaves the previous last character in place.
            if (candidateState.length > 0) previousState.lastCharacter = std::move(candidateState.lastCharacter);
        } else {
            candidate.text = std::move(trimmedText);
            utterances.push_back(std::move(candidate));
            states.push_back(std::move(candidateState));
        }
    }
    return utterances;
}

}  // namespace

// Puts NaN after every number and treats two NaNs as equal. This keeps a strict weak ordering,
// which the sort in shape requires. For example, 1.0 < NaN is true and NaN < 1.0 is false.
bool proofreadingTimeLess(double a, double b) {
    if (std::isnan(a)) {
        return false;
    }
    if (std::isnan(b)) {
        return true;
    }
    return a < b;
}

std::vector<std::string> ProofreadingUtterance::segmentIDs() const {
    std::vector<std::string> ids;
    ids.reserve(segments.size());
    for (const TranscriptSegment& segment : segments) {
        ids.push_back(segment.id);
    }
    return ids;
}

// Includes full-width and ASCII forms of the period, question mark and exclamation mark.
const std::vector<std::string>& ProofreadingInputShaper::sentenceEndCharacters() {
    static const std::vector<std::string> characters{"。", "．", "？", "！", "?", "!", "."};
    return characters;
}

// Longer tokens come before their prefixes, such as "あはい" and "ああ" before "あ". fillerPrefixLength
// takes the first token that matches, so this order decides what is consumed.
const std::vector<std::string>& ProofreadingInputShaper::fillerTokens() {
    static const std::vector<std::string> tokens{"なるほど", "そっか", "あはい", "うん", "はい", "ああ", "ええ",
                                                 "まあ",     "そう",   "いや",   "え",   "あ",   "ね",   "ん"};
    return tokens;
}

bool ProofreadingInputShaper::isSentenceEnd(std::string_view character) {
    const auto& ends = sentenceEndCharacters();
    return std::find(ends.begin(), ends.end(), character) != ends.end();
}

// Trims both texts and inserts a space only between two ASCII alphanumerics. "to" and "finish"
// give "to finish", while "です" and "ね" give "ですね".
std::string ProofreadingInputShaper::joinedText(std::string_view first, std::string_view second) {
    std::string a = text::trimmed(first);
    std::string b = text::trimmed(second);
    if (a.empty()) {
        return b;
    }
    if (b.empty()) {
        return a;
    }
    const auto last = host::Text::lastScalar(a);
    const auto head = host::Text::firstScalar(b);
    if (last && head && isASCIIAlphanumeric(*last) && isASCIIAlphanumeric(*head)) {
        a += ' ';
    }
    return a + b;
}

// Folds from the left, so empty pieces vanish and spaces appear only at Latin-to-Latin joins.
std::string ProofreadingInputShaper::joinedText(const std::vector<std::string>& texts) {
    std::string result;
    for (const std::string& value : texts) {
        result = joinedText(result, value);
    }
    return result;
}

// Unlike the validator's triggers, these are not deduplicated. Entries that are not enabled are
// skipped, and a missing reading becomes an empty string, which add drops.
std::vector<std::string> ProofreadingInputShaper::dictionaryTriggers(
    const std::vector<TranscriptionDictionaryEntry>& entries) {
    std::vector<std::string> triggers;
    // Kept in NFC form, so the filler test compares them as bytes.
    auto add = [&](std::string_view value) {
        std::string trimmedValue = host::Text::normalizedNFC(text::trimmed(value));
        if (!trimmedValue.empty()) {
            triggers.push_back(std::move(trimmedValue));
        }
    };
    for (const TranscriptionDictionaryEntry& entry : entries) {
        if (!entry.enabled) {
            continue;
        }
        add(entry.surface);
        add(entry.reading.value_or(std::string()));
        for (const std::string& alias : entry.aliases) {
            add(alias);
        }
    }
    return triggers;
}

bool ProofreadingInputShaper::isFillerSegment(std::string_view value, const std::vector<std::string>& triggers) {
    // The character classes of the filler rules, tested per scalar: "[、。，．,.!?！？\s]"
    // (ICU's \s is TAB, LF, FF, CR and category Z), the numbers
    // "[0-9０-９一二三四五六七八九十百千万億兆年月日時分円]" and the letters "[A-Za-zＡ-Ｚａ-ｚ]".
    static const std::u32string separatorScalars = U"、。，．,.!?！？";
    static const std::u32string numberWords = U"一二三四五六七八九十百千万億兆年月日時分円";
    auto isSeparator = [](char32_t c) {
        // 0x0B and 0x85 are excluded because they fall outside the class listed above.
        return separatorScalars.find(c) != std::u32string::npos ||
               (host::Text::isWhitespaceOrNewline(c) && c != 0x0B && c != 0x85);
    };
    auto isNumberScalar = [](char32_t c) {
        return (c >= U'0' && c <= U'9') || (c >= 0xFF10 && c <= 0xFF19) || numberWords.find(c) != std::u32string::npos;
    };
    auto isLatinScalar = [](char32_t c) {
        return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= 0xFF21 && c <= 0xFF3A) ||
               (c >= 0xFF41 && c <= 0xFF5A);
    };

    std::string normalized;
    bool hasNumber = false;
    bool hasIdeograph = false;
    bool hasLatin = false;
    for (const char32_t scalar : host::Text::scalars(value)) {
        if (isSeparator(scalar)) continue;
        host::Text::appendUTF8(normalized, scalar);
        hasNumber = hasNumber || isNumberScalar(scalar);
        hasIdeograph = hasIdeograph || isCJKIdeograph(scalar);
        hasLatin = hasLatin || isLatinScalar(scalar);
    }
    const std::vector<std::string> characters = text::characters(normalized);
    const std::size_t n = characters.size();
    // With fewer than 2 characters left, the group is filler. A lone "？" therefore counts as
    // filler before the question test below.
    if (n < 2) {
        return true;
    }
    if (hasNumber || hasIdeograph || hasLatin) {
        return false;
    }
    // The raw value is searched because the separator filter already removed the question marks
    // from normalized.
    if (value.find('?') != std::string_view::npos || value.find("？") != std::string_view::npos) {
        return false;
    }
    // Normalized to NFC so that it compares with the NFC triggers as bytes.
    const std::string canonical = host::Text::normalizedNFC(normalized);
    for (const std::string& trigger : triggers) {
        if (text::containsNormalized(canonical, trigger)) {
            return false;
        }
    }
    const bool kanaOnly = isKanaOnly(normalized);
    if (n <= 4 && kanaOnly) {
        return true;
    }
    // Example: "うんうん、はい" normalizes to 6 kana characters. That is more than 4, but stripping
    // filler tokens leaves nothing, so the group is filler.
    if (n <= 24 && strippingFillerTokens(normalized).empty()) {
        return true;
    }
    // Example: "ははははは" has one distinct character and is kana-only, so it is filler even though
    // "は" alone is not a filler token.
    if (n <= 18) {
        const std::set<std::string> distinct(characters.begin(), characters.end());
        if (distinct.size() < 4) {
            return kanaOnly;
        }
    }
    return false;
}

// Removes leading filler words, each followed by any run of "、", "。" or single-scalar whitespace.
// It strips only when at least two fillers were removed and at least 8 characters remain;
// otherwise the value is returned unchanged. at never passes characters.size(), so the subtraction
// cannot wrap. For example, "うん、はい、今日の会議を始めます" becomes "今日の会議を始めます", while "うん、今日は" stays as it
// is.
std::string ProofreadingInputShaper::strippingLeadingFillerRun(std::string_view value) {
    const std::vector<std::string> characters = text::characters(value);
    std::size_t at = 0;
    std::size_t removed = 0;
    while (true) {
        const std::size_t length = fillerPrefixLength(characters, at);
        if (length == 0) {
            break;
        }
        at += length;
        while (at < characters.size()) {
            const std::string& character = characters[at];
            const auto scalars = host::Text::scalars(character);
            const bool isSpace = scalars.size() == 1 && host::Text::isWhitespaceOrNewline(scalars.front());
            if (character == "、" || character == "。" || isSpace) {
                ++at;
            } else {
                break;
            }
        }
        ++removed;
    }
    if (removed < 2 || characters.size() - at < 8) {
        return std::string(value);
    }
    return text::joined(characters, at, characters.size());
}

bool ProofreadingInputShaper::canMergeTimestampFragment(const TranscriptSegment& previous,
                                                        const TranscriptSegment& next) {
    if (previous.channelID != next.channelID || !sameSpeaker(previous.speakerID, next.speakerID)) {
        return false;
    }
    const double gap = next.startTime - previous.endTime;
    if (std::isnan(gap) || gap < -0.2 || gap > fragmentLargestGap) {
        return false;
    }
    const std::string previousText = text::trimmed(previous.text);
    const std::string nextText = text::trimmed(next.text);
    const std::size_t previousLength = text::length(previousText);
    const std::size_t nextLength = text::length(nextText);
    const bool previousShort = previousLength < 5 || previous.endTime - previous.startTime <= 0.5;
    const bool nextShort = nextLength < 5 || next.endTime - next.startTime <= 0.5;
    if (!previousShort && !nextShort) {
        return false;
    }
    if (text::length(joinedText(previous.text, next.text)) > fragmentCharacterLimit) {
        return false;
    }
    if (nextLength < 4) {
        return true;
    }
    const double span = std::max(previous.endTime, next.endTime) - std::min(previous.startTime, next.startTime);
    return span <= fragmentLongestSpan;
}

ProofreadingShapedInput ProofreadingInputShaper::shape(
    const TranscriptDocument& transcript, const std::vector<TranscriptionDictionaryEntry>& dictionaryEntries) const {
    std::vector<TranscriptSegment> segments;
    for (const TranscriptSegment& segment : transcript.segments) {
        if (!text::trimmed(segment.text).empty()) {
            segments.push_back(segment);
        }
    }
    // Segments with equal start times are ordered by channel. Segments equal in both keep their
    // transcript order.
    std::stable_sort(segments.begin(), segments.end(), [](const TranscriptSegment& a, const TranscriptSegment& b) {
        if (proofreadingTimeLess(a.startTime, b.startTime)) return true;
        if (proofreadingTimeLess(b.startTime, a.startTime)) return false;
        return a.channelID < b.channelID;
    });
    const std::vector<std::string> triggers = dictionaryTriggers(dictionaryEntries);

    std::vector<std::vector<TranscriptSegment>> groups;
    for (TranscriptSegment& segment : segments) {
        // Each test compares only the group's last fragment with the next segment. The pair limits
        // therefore apply per step, not to the whole group.
        if (!groups.empty() && canMergeTimestampFragment(groups.back().back(), segment)) {
            groups.back().push_back(std::move(segment));
        } else {
            groups.push_back({std::move(segment)});
        }
    }

    ProofreadingShapedInput result;
    std::vector<ProofreadingUtterance> candidates;
    for (std::vector<TranscriptSegment>& group : groups) {
        std::vector<std::string> texts;
        texts.reserve(group.size());
        for (const TranscriptSegment& segment : group) {
            texts.push_back(segment.text);
        }
        const std::string joined = text::trimmed(joinedText(texts));
        // A filler group is excluded whole, with all of its segments.
        if (isFillerSegment(joined, triggers)) {
            result.excludedFillerSegments.insert(result.excludedFillerSegments.end(), group.begin(), group.end());
        } else {
            // The utterance keeps every segment of the group, while its text is the joined text
            // with the leading filler run stripped.
            candidates.push_back(ProofreadingUtterance{std::move(group), strippingLeadingFillerRun(joined)});
        }
    }
    result.utterances = mergeIntoUtterances(std::move(candidates));
    return result;
}

}  // namespace kestovy
