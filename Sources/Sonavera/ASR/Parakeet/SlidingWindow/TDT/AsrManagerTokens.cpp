// What the decoder's tokens become in a result: text, per-token timings, the transcript
// confidence, and the seam de-duplication of overlapping windows.

#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"

#include "Sonavera/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"
#include "Sonavera/Shared/ASRConstants.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>

namespace sonavera {

namespace {

// Every timing in this file uses this frame length, so frame 10 starts at 0.8 s before any delay
// shift is applied.
constexpr double frameSeconds = 0.08;

// Scans left to right and replaces each non-overlapping occurrence of the boundary mark with one
// space, copying all other bytes unchanged. A multi-byte mark is matched as a whole.
std::string replaceWordBoundaries(std::string text) {
    const std::string_view mark = ASRConstants::sentencePieceWordBoundary;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, mark.size(), mark) == 0) {
            out += ' ';
            i += mark.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

// "TDT_EMISSION_DELAY_FRAMES": an optional sign and digits only; 1 otherwise.
std::int64_t emissionDelayFrames() {
    // The variable is read again on every createTokenTimings call. For example, "3" gives 3, "+5"
    // gives 5 and "-2" gives -2, while an empty value, "-", "1.5" or "x" gives 1.
    const char* raw = std::getenv("TDT_EMISSION_DELAY_FRAMES");
    if (raw == nullptr || *raw == '\0') return 1;
    std::string_view text(raw);
    const bool negative = text.front() == '-';
    if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return 1;
    // Parsed as a magnitude; -2^63 itself does not fit and falls back like any overflow.
    std::int64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // A value too large for int64 reports an error here and also falls back to 1.
    if (error != std::errc() || end != text.data() + text.size()) return 1;
    return negative ? -magnitude : magnitude;
}

// Shifts a frame earlier by the delay and clamps the result at 0, saturating instead of wrapping
// on overflow. For example, (5, 1) gives 4, (0, 1) gives 0, and (5, -2) gives 7.
std::int64_t framesBefore(std::int64_t frame, std::int64_t delay) {
    std::int64_t shifted = 0;
    if (__builtin_sub_overflow(frame, delay, &shifted)) {
        shifted = delay < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return std::max<std::int64_t>(0, shifted);
}

}  // namespace

std::string AsrManager::convertTokensToText(std::span<const std::int64_t> tokenIds) const {
    // Ids outside the int range, and ids missing from the vocabulary, are skipped silently.
    // Without a vocabulary the joined text stays empty and the result is "".
    if (tokenIds.empty()) return {};
    const auto vocabulary = this->vocabulary();
    std::string joined;
    if (vocabulary) {
        for (std::int64_t id : tokenIds) {
            if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max()) continue;
            auto found = vocabulary->find(static_cast<int>(id));
            if (found != vocabulary->end()) joined += found->second;
        }
    }
    std::string text = replaceWordBoundaries(std::move(joined));
    // Only spaces and tabs are trimmed, so a leading boundary mark, which became a space,
    // disappears. For example, pieces that join to " Hello " give "Hello".
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

float AsrManager::calculateConfidence(std::int64_t tokenCount, bool isEmpty,
                                      std::span<const float> tokenConfidences) const {
    // Confidences are ignored for an empty transcript, which always gets the minimum.
    if (isEmpty) return ASRConstants::minConfidence;
    // A missing list, or one whose length differs from tokenCount, gives a neutral 0.5. This
    // includes tokenCount 0 with no confidences.
    if (tokenConfidences.empty() || static_cast<std::int64_t>(tokenConfidences.size()) != tokenCount) {
        logger_.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    float sum = 0;
    for (float c : tokenConfidences) sum += c;
    const float mean = sum / static_cast<float>(tokenCount);
    // The mean is clamped to the min–max range. For example, 0.9 and 0.7 give 0.8 before the
    // clamp.
    return std::max(std::fmin(mean, ASRConstants::maxConfidence), ASRConstants::minConfidence);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(std::span<const std::int64_t> tokenIds,
                                                        std::span<const std::int64_t> timestamps,
                                                        std::span<const float> confidences,
                                                        std::span<const std::int64_t> tokenDurations,
                                                        std::optional<double> audioEndSeconds) const {
    // Mismatched ids, timestamps or confidences give no timings at all.
    if (tokenIds.empty() || timestamps.size() != tokenIds.size() || confidences.size() != tokenIds.size()) return {};
    const bool durationsGiven = !tokenDurations.empty();
    struct Record {
        std::int64_t id, frame;
        float confidence;
        std::int64_t duration;
    };
    std::size_t count = tokenIds.size();
    // A shorter durations list cuts the token count; extra durations are ignored.
    if (durationsGiven) count = std::min(count, tokenDurations.size());
    std::vector<Record> records;
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        records.push_back({tokenIds[i], timestamps[i], confidences[i], durationsGiven ? tokenDurations[i] : 0});
    }
    // The sort is stable, so tokens sharing a frame keep their decode order.
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.frame < b.frame; });
    const std::int64_t delay = emissionDelayFrames();
    const auto vocabulary = this->vocabulary();
    std::vector<TokenTiming> timings;
    timings.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i];
        const double start = static_cast<double>(framesBefore(r.frame, delay)) * frameSeconds;
        double end = 0;
        // For example, with delay 1, a token at frame 10 with duration 3 spans 0.72–0.96 s. With
        // no duration it ends where the next token starts, but never less than one frame later.
        // The last token without a duration gets one frame.
        if (durationsGiven && r.duration > 0) {
            end = start + std::max(static_cast<double>(r.duration) * frameSeconds, frameSeconds);
        } else if (i + 1 < records.size()) {
            end = std::max(static_cast<double>(framesBefore(records[i + 1].frame, delay)) * frameSeconds,
                           start + frameSeconds);
        } else {
            end = start + frameSeconds;
        }
        end = std::max(end, start + 0.001);
        // A token starts inside the audio (its frame holds audio), so the cut leaves it a length.
        if (audioEndSeconds && end > *audioEndSeconds) end = std::max(*audioEndSeconds, start);
        std::string text;
        const bool inRange = r.id >= std::numeric_limits<int>::min() && r.id <= std::numeric_limits<int>::max();
        auto found = vocabulary && inRange ? vocabulary->find(static_cast<int>(r.id)) : TokenVocabulary::const_iterator{};
        if (vocabulary && inRange && found != vocabulary->end()) {
            text = replaceWordBoundaries(found->second);
        } else {
            // An id the vocabulary cannot name still gets a timing, with placeholder text built
            // from its number.
            text = "token_" + std::to_string(r.id);
        }
        timings.push_back({std::move(text), r.id, start, end, r.confidence});
    }
    return timings;
}

std::pair<std::vector<std::int64_t>, std::int64_t> AsrManager::removeDuplicateTokenSequence(
    std::span<const std::int64_t> previous, std::span<const std::int64_t> current, std::int64_t maxOverlap) const {
    std::int64_t removed = 0;
    std::span<const std::int64_t> work = current;
    const auto& punctuation = ASRConstants::punctuationTokens;
    // A punctuation token repeated exactly at the seam is dropped first and counts as one removed
    // token, before any longer match is tried.
    if (!previous.empty() && !current.empty() && previous.back() == current.front() &&
        std::find(punctuation.begin(), punctuation.end(), current.front()) != punctuation.end()) {
        work = work.subspan(1);
        removed = 1;
    }
    const auto equal = [](std::int64_t a, std::int64_t b) { return a == b; };
    // An exact overlap of up to maxOverlap tokens is tried first. The matched length is dropped
    // from the front, and the returned count includes the punctuation token removed above.
    if (auto match = SequenceMatcher::findSuffixPrefixMatch(previous, work, maxOverlap, equal)) {
        logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(match->length));
        const auto rest = work.subspan(static_cast<std::size_t>(match->length));
        return {std::vector<std::int64_t>(rest.begin(), rest.end()), removed + match->length};
    }
    const std::int64_t boundary = config_.tdtConfig.boundarySearchFrames;
    // The fallback looks within at most the last 15 tokens of the previous window, bounded by the
    // configured boundary search. Everything up to the end of the match is dropped, including any
    // tokens before it.
    const auto maxSearch = std::min<std::int64_t>(static_cast<std::int64_t>(previous.size()), 15);
    if (auto match = SequenceMatcher::findBoundedSubstringMatch(previous, work, maxSearch, boundary, equal)) {
        logger_.debug("Found duplicate sequence length=" + std::to_string(match->length) +
                      " at currStart=" + std::to_string(match->rightStartIndex) +
                      " (boundarySearch=" + std::to_string(boundary) + ")");
        const auto cut = static_cast<std::size_t>(match->rightStartIndex + match->length);
        const auto rest = work.subspan(cut);
        return {std::vector<std::int64_t>(rest.begin(), rest.end()), removed + match->rightStartIndex + match->length};
    }
    // When nothing matches, the current tokens come back minus only the seam punctuation, if any
    // was removed.
    return {std::vector<std::int64_t>(work.begin(), work.end()), removed};
}

}  // namespace sonavera
