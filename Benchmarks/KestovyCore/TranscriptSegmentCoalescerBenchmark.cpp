/*
 * Times TranscriptSegmentCoalescer::coalesced under the display and timestampFragments policies on
 * 10,000 made-up meeting segments, next to a reference that copies the same input and counts the
 * graphemes of every text. meetingSegments builds the input from a fixed-seed generator, so every
 * run and every benchmark sees identical segments. Each benchmark builds its input before its
 * timed loop, so only the merge, or the copy and count, is measured.
 */
#include "KestovyCore/TranscriptSegmentCoalescer.hpp"

#include "Host/Text/Text.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using kestovy::TranscriptSegment;
using kestovy::TranscriptSegmentCoalescingPolicy;
using kestovy::TranscriptTimedToken;

// Deterministic so runs compare.
class Random {
public:
    // Steps a 64-bit linear congruential state and returns its bits from 33 upward, since the low
    // bits of such a generator repeat with short periods.
    std::uint32_t next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state_ >> 33);
    }
    double unit() { return next() / 4294967296.0; }
    // Reduces by modulo, so n must be nonzero.
    std::size_t below(std::size_t n) { return next() % n; }

private:
    // A fixed seed, so the segment sequence is the same in each process.
    std::uint64_t state_ = 0x4b657374;
};

// Recogniser output of a two-channel meeting: short Japanese and English pieces,
// some left open mid-sentence, some with word timings, a few revisions of the piece
// before them, and emoji now and then.
std::vector<TranscriptSegment> meetingSegments(std::size_t count) {
    // Besides Japanese and English, the phrases hold a combining mark and an emoji with a
    // modifier, where grapheme counts differ from code point counts.
    static const std::vector<std::vector<std::string>> phrases{
        {"今日は", "来期の", "予算について", "話し合います。"},
        {"えーと", "資料は", "明日", "送ります。"},
        {"はい、", "了解しました。"},
        {"Let's", "move", "on", "to", "the", "roadmap."},
        {"we", "will", "meet", "tomorrow"},
        {"次の", "スライドを", "お願いします", "\U0001F44D\U0001F3FD"},
        {"the", "API", "latency", "is", "about", "200", "ms,", "right?"},
        {"そうですね", "カ\u3099ーデンの", "件は", "保留で"},
        {"OK,", "sounds", "good."},
        {"ミーティングを", "終わります。", "お疲れさまでした！"},
    };
    Random random;
    std::vector<TranscriptSegment> segments;
    segments.reserve(count);
    // One clock per channel, and the second starts 0.3 s behind, so the two channels interleave
    // and overlap.
    double clock[2] = {0.0, 0.3};
    for (std::size_t i = 0; i < count; ++i) {
        const int channel = static_cast<int>(random.below(2));
        const auto& words = phrases[random.below(phrases.size())];
        // About one draw in twelve makes a revision, and only when the previous segment is on the
        // same channel. The order of the random draws fixes every later segment, so reordering
        // these calls changes the whole input.
        const bool revision =
            !segments.empty() && random.below(12) == 0 && segments.back().channelID == (channel ? "speaker" : "mic");
        // A revision starts 0.1 s after the piece it revises. Otherwise the start is the channel's
        // clock plus a jitter that may be negative, so a segment can begin before its channel's
        // previous one ended.
        double start = revision ? segments.back().startTime + 0.1 : clock[channel] + random.unit() * 1.0 - 0.1;
        TranscriptSegment segment;
        segment.id = "seg-" + std::to_string(i);
        segment.channelID = channel ? "speaker" : "mic";
        segment.confidence = 0.5 + random.unit() * 0.5;
        // Roughly two segments in three carry word timings.
        const bool timed = random.below(3) != 0;
        if (timed) segment.timedTokens.emplace();
        double t = start;
        for (const auto& word : words) {
            const double length = 0.15 + random.unit() * 0.35;
            if (timed) segment.timedTokens->push_back(TranscriptTimedToken{word, t, t + length, std::nullopt});
            // A word whose first byte has the high bit set (a non-ASCII UTF-8 lead byte) is joined
            // with no space; an ASCII word gets one. For example, "Let's" then "move" gives "Let's
            // move", and "今日は" then "来期の" gives "今日は来期の".
            segment.text = segment.text.empty() ? word : segment.text + (word[0] & 0x80 ? "" : " ") + word;
            t += length + random.unit() * 0.05;
        }
        // The revision's text is the earlier text with the new words appended.
        if (revision) segment.text = segments.back().text + segment.text;
        segment.startTime = start;
        segment.endTime = t;
        // The channel's clock moves to this segment's end, so its next non-revision segment starts
        // near there.
        clock[channel] = t;
        segments.push_back(std::move(segment));
    }
    return segments;
}

void BM_CoalesceDisplay(benchmark::State& state) {
    const auto input = meetingSegments(static_cast<std::size_t>(state.range(0)));
    std::size_t outputCount = 0;
    for (auto _ : state) {
        auto output = kestovy::TranscriptSegmentCoalescer::coalesced(input, TranscriptSegmentCoalescingPolicy::display);
        outputCount = output.size();
        benchmark::DoNotOptimize(output.data());
    }
    // Reports the output size of the last iteration; each iteration sees the same input, so the
    // size is the same each time.
    state.counters["segmentsOut"] = static_cast<double>(outputCount);
    // Counts input segments, so items per second compares across all three benchmarks.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CoalesceDisplay)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_CoalesceTimestampFragments(benchmark::State& state) {
    const auto input = meetingSegments(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto output =
            kestovy::TranscriptSegmentCoalescer::coalesced(input, TranscriptSegmentCoalescingPolicy::timestampFragments);
        benchmark::DoNotOptimize(output.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CoalesceTimestampFragments)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Reference in the same process: copying the input and counting the characters of
// every text once, the least any character-limited merge must do.
void BM_CopyAndCountReference(benchmark::State& state) {
    const auto input = meetingSegments(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // The copy is timed because coalesced also yields a new vector of segments.
        auto copy = input;
        std::size_t characters = 0;
        for (const auto& segment : copy) characters += host::Text::graphemeCount(segment.text);
        benchmark::DoNotOptimize(characters);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CopyAndCountReference)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
