/*
 * Pure helper steps around the Cohere decoder loop. They cover how many encoder frames are valid,
 * attention masks, score adjustments before greedy selection, splitting long audio into
 * overlapping chunks, and joining each chunk's token stream at the overlap. The last steps are
 * vocabulary parsing and turning tokens into trimmed text. None of these functions keeps state
 * between calls; the caller threads scores and the token history through them step by step.
 */
#include "Sonavera/ASR/Cohere/CohereDecodingRules.hpp"

#include "Sonavera/ASR/Cohere/CohereAsrConfig.hpp"
#include "Host/DSP/VectorOps.hpp"
#include "Host/Text/Text.hpp"
#include "Sonavera/Shared/ASRConstants.hpp"
#include "Sonavera/Shared/ModelFile.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace sonavera::CohereDecodingRules {

int encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames, int encoderFrames) {
    // Mel frames are scaled to encoder frames, rounding up. For example, 1000 of 3500 mel frames
    // with 438 encoder frames gives ceil(125.14) = 126.
    const double scaled = std::ceil(static_cast<double>(featureLength) * static_cast<double>(encoderFrames) /
                                    static_cast<double>(melFrames));
    const double bounded = std::min(static_cast<double>(encoderSeqLen), scaled);
    // The result is clamped to [1, encoderSeqLen], so a zero-length feature still leaves one frame
    // visible. The floor of 1 holds even when encoderSeqLen is below 1.
    return static_cast<int>(std::max(1.0, bounded));
}

std::vector<float> crossAttentionMask(int encoderSeqLen, int encoderValid) {
    const auto length = static_cast<std::size_t>(std::max(0, encoderSeqLen));
    std::vector<float> mask(length, 0.0F);
    // For example, length 5 with 3 valid gives [0, 0, 0, masked, masked]. A negative count masks
    // everything, and a count at or past the length masks nothing.
    for (std::size_t i = static_cast<std::size_t>(std::max(0, encoderValid)); i < length; ++i) mask[i] = maskedValue;
    return mask;
}

std::vector<float> selfAttentionMask(int step, bool useStatic) {
    // The dynamic form covers only positions 0 to step, all visible. For example, step 2 gives
    // three zeros.
    if (!useStatic) return std::vector<float>(static_cast<std::size_t>(std::max(0, step) + 1), 0.0F);
    std::vector<float> mask(static_cast<std::size_t>(CohereAsrConfig::maxSeqLen), 0.0F);
    // The static form always has maxSeqLen entries. For example, step 2 leaves positions 0 to 2
    // open and masks the other 105.
    for (int i = std::max(0, step + 1); i < CohereAsrConfig::maxSeqLen; ++i) mask[static_cast<std::size_t>(i)] = maskedValue;
    return mask;
}

void applyRepetitionPenalty(std::vector<float>& scores, const std::vector<int>& history, float penalty) {
    if (penalty == 1.0F || history.empty()) return;
    // The history is at most a few hundred ids: an earlier-occurrence check beats a set
    // that allocates on every step.
    for (auto it = history.begin(); it != history.end(); ++it) {
        const int id = *it;
        // Each distinct id is penalised once, at its first occurrence. Ids outside the score range
        // are skipped.
        if (id < 0 || static_cast<std::size_t>(id) >= scores.size() || std::find(history.begin(), it, id) != it) continue;
        float& score = scores[static_cast<std::size_t>(id)];
        // Both branches push the score down for a penalty above 1. For example, with 2.0, 4
        // becomes 2 and -4 becomes -8.
        score = score >= 0.0F ? score / penalty : score * penalty;
    }
}

void applyNoRepeatNgram(std::vector<float>& scores, const std::vector<int>& history, int n) {
    const auto length = static_cast<std::ptrdiff_t>(history.size());
    // With fewer than n-1 tokens there is no key to match yet.
    if (n < 1 || length < n - 1) return;
    auto ban = [&scores](int id) {
        if (id >= 0 && static_cast<std::size_t>(id) < scores.size()) scores[static_cast<std::size_t>(id)] = -1e9F;
    };
    if (n == 1) {
        // With n = 1, every token already emitted is banned.
        for (const int id : history) ban(id);
        return;
    }
    const std::ptrdiff_t keyLength = n - 1;
    const auto keyBegin = history.end() - keyLength;
    // The key is the last n-1 tokens. Each earlier place where the key occurs bans the token that
    // followed it. For example, n = 3 and history [a b c a b] bans c.
    for (std::ptrdiff_t i = 0; i + n <= length; ++i) {
        if (std::equal(keyBegin, history.end(), history.begin() + i)) ban(history[static_cast<std::size_t>(i + keyLength)]);
    }
}

int argmax(const std::vector<float>& scores) {
    // An empty score list gives -1, which no vocabulary id can take.
    if (scores.empty()) return -1;
    // The first index holding the maximum; NaN scores never win (all NaN gives 0).
    return static_cast<int>(host::dsp::maxWithIndex(scores.data(), scores.size()).index);
}

std::vector<int> mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix,
                                   int windowTokens, int minMatch) {
    // Finds the longest run shared by the last `windowTokens` of the prefix and the first
    // `windowTokens` of the suffix, using one dynamic-programming row.
    if (prefix.empty()) return suffix;
    if (suffix.empty()) return prefix;
    const auto window = static_cast<std::size_t>(std::max(0, windowTokens));
    const std::size_t aLength = std::min(window, prefix.size());
    const std::size_t bLength = std::min(window, suffix.size());
    std::vector<int> joined = prefix;
    // A window of 0 or less joins the two streams unchanged.
    if (aLength == 0 || bLength == 0) {
        joined.insert(joined.end(), suffix.begin(), suffix.end());
        return joined;
    }
    const int* a = prefix.data() + (prefix.size() - aLength);
    const int* b = suffix.data();
    std::vector<int> counts(bLength + 1, 0);
    int best = 0;
    std::size_t bestEnd = 0;
    for (std::size_t i = 0; i < aLength; ++i) {
        int diagonal = 0;  // counts[j] of the previous row
        for (std::size_t j = 0; j < bLength; ++j) {
            // Saved before being overwritten, because the next column needs it as its diagonal.
            const int previous = counts[j + 1];
            counts[j + 1] = a[i] == b[j] ? diagonal + 1 : 0;
            diagonal = previous;
            // Only a strictly longer run replaces the best, so among equal runs the first found
            // wins.
            if (counts[j + 1] > best) {
                best = counts[j + 1];
                bestEnd = j + 1;
            }
        }
    }
    // The suffix is cut after the end of the best run when that run has at least minMatch tokens.
    // For example, prefix ending 7 8 9 and suffix 8 9 10 11 with minMatch 2 appends only 10 11.
    // Shorter matches append the whole suffix.
    const std::size_t drop = best >= minMatch ? bestEnd : 0;
    joined.insert(joined.end(), suffix.begin() + static_cast<std::ptrdiff_t>(drop), suffix.end());
    return joined;
}

std::vector<ChunkRange> chunkPlan(std::int64_t sampleCount) {
    const std::int64_t chunk = CohereAsrConfig::maxSamples;
    // 30 s × 16000 = 480000 samples per hop against 560000 per chunk, so neighbouring chunks share
    // 80000 samples.
    const auto hop = static_cast<std::int64_t>(CohereAsrConfig::chunkHopSeconds) * CohereAsrConfig::sampleRate;
    // Short audio is one chunk, and a negative count becomes [0, 0].
    if (sampleCount <= chunk) return {{0, std::max<std::int64_t>(0, sampleCount)}};
    std::vector<ChunkRange> plan;
    for (std::int64_t start = 0;; start += hop) {
        plan.push_back({start, std::min(sampleCount, start + chunk)});
        // For example, 1000000 samples give [0, 560000] and then [480000, 1000000], where the loop
        // stops.
        if (start + chunk >= sampleCount) break;
    }
    return plan;
}

std::optional<unsigned char> parseByteFallback(std::string_view piece) {
    // Only "<0x" plus exactly two hex digits plus ">" qualifies. from_chars accepts either letter
    // case, so "<0x41>" gives 65.
    if (piece.size() != 6 || !piece.starts_with("<0x") || piece.back() != '>') return std::nullopt;
    unsigned value = 0;
    const char* first = piece.data() + 3;
    const char* last = first + 2;
    const auto [end, error] = std::from_chars(first, last, value, 16);
    if (error != std::errc{} || end != last) return std::nullopt;
    return static_cast<unsigned char>(value);
}

namespace {

void flush(std::string& text, std::string& pending) {
    if (pending.empty()) return;
    // Consecutive byte tokens are repaired as one group, so a character spread over several tokens
    // is handled together.
    text += host::Text::repairedUTF8(pending);
    pending.clear();
}

// On a match, `length` is set to the separator's byte count, which is 1 to 3.
bool isHorizontalSpace(std::string_view text, std::size_t at, std::size_t& length) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == ' ' || c == '\t') { length = 1; return true; }
    // The other space separators: U+00A0, U+1680, U+2000-U+200A, U+202F, U+205F, U+3000.
    const std::string_view rest = text.substr(at);
    static constexpr std::string_view wide[] = {
        "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (const std::string_view space : wide) {
        if (rest.starts_with(space)) { length = space.size(); return true; }
    }
    return false;
}

std::string trimmedHorizontal(const std::string& text) {
    std::size_t begin = 0;
    std::size_t length = 0;
    while (begin < text.size() && isHorizontalSpace(text, begin, length)) begin += length;
    std::size_t end = text.size();
    while (end > begin) {
        // Step back one scalar and test it.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0U) == 0x80U) --start;
        // The separator must end exactly at `end`. Otherwise a longer scalar that merely begins
        // like one is kept.
        if (!isHorizontalSpace(text, start, length) || start + length != end) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

std::string convertTokensToText(const std::vector<int>& tokens, const CohereVocabulary& vocabulary) {
    std::string text;
    std::string pending;
    for (const int id : tokens) {
        // Ids 0 to 4 are the unknown, no-speech, pad, end and start tokens, which never produce
        // text.
        if (id < 5) continue;
        const auto entry = vocabulary.find(id);
        // Missing, empty and "<|"-prefixed pieces are dropped without flushing, so byte tokens on
        // either side of them stay in one group.
        if (entry == vocabulary.end() || entry->second.empty() || entry->second.starts_with("<|")) continue;
        if (const auto byte = parseByteFallback(entry->second)) {
            pending.push_back(static_cast<char>(*byte));
            continue;
        }
        // Any pending bytes must go out before the next ordinary piece, to keep the text in order.
        flush(text, pending);
        text += entry->second;
    }
    flush(text, pending);
    std::string spaced;
    spaced.reserve(text.size());
    const std::string_view mark = ASRConstants::sentencePieceWordBoundary;
    // Each word-boundary mark becomes one space. Leading and trailing horizontal spaces are then
    // trimmed.
    for (std::size_t at = 0; at < text.size();) {
        if (std::string_view(text).substr(at).starts_with(mark)) {
            spaced.push_back(' ');
            at += mark.size();
        } else {
            spaced.push_back(text[at++]);
        }
    }
    return trimmedHorizontal(spaced);
}

CohereVocabulary parseVocabulary(std::string_view json) {
    nlohmann::json document;
    std::string why;
    if (!parseModelJSON(json, document, why)) throw CohereAsrError::invalidVocabulary("vocab.json is not valid JSON (" + why + ")");
    const auto notStrings = [] { return CohereAsrError::invalidVocabulary("vocab.json is not an object of strings"); };
    if (!document.is_object()) throw notStrings();
    // Every value is checked before anything is stored, so a single non-string value rejects the
    // whole file.
    for (const auto& item : document.items()) {
        if (!item.value().is_string()) throw notStrings();
    }
    CohereVocabulary vocabulary;
    for (const auto& item : document.items()) {
        std::string_view key = item.key();
        // A leading '+' is removed first, because from_chars does not accept it.
        if (!key.empty() && key.front() == '+') key.remove_prefix(1);
        std::int64_t id = 0;
        const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id, 10);
        // Keys that are not wholly decimal integers are skipped rather than rejected. A leading
        // "-" is accepted, so "-3" maps to id -3.
        if (key.empty() || error != std::errc{} || end != key.data() + key.size()) continue;
        // "+-3" is skipped, since the sign was already given once.
        if (item.key().front() == '+' && key.front() == '-') continue;
        vocabulary[id] = item.value().get<std::string>();
    }
    return vocabulary;
}

}  // namespace sonavera::CohereDecodingRules
