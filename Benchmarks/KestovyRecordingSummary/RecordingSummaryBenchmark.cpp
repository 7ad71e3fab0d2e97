/*
 * Benchmarks the summary pipeline's transcript passes over a synthetic two-hour meeting:
 * coalescing, eligibility, chunking and fingerprinting together and apart, the extractive summary
 * with its allocations per segment, and grounding of sixty items against about 1.5 MB of text.
 * Inputs come from a fixed-seed generator and live in function-local statics, so benchmarks in one
 * run share one document and runs compare. A static is built on its first call, so the iteration
 * that calls it first also pays for the build; benchmarks that fetch it before the loop keep the
 * build out of the timing.
 */
#include "KestovyAudioIO/AllocationCounter.hpp"
#include "KestovyCore/TranscriptSegmentCoalescer.hpp"
#include "KestovyRecordingSummary/ExtractiveMeetingSummaryGenerator.hpp"
#include "KestovyRecordingSummary/RecordingSummaryChecks.hpp"
#include "KestovyRecordingSummary/RecordingSummaryMarkdown.hpp"
#include "KestovyRecordingSummary/TranscriptSummaryText.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace kestovy;

// Deterministic, so runs compare.
class Random {
public:
    // n must be at least 1; the callers pass 2 or the sentence count, 12.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine_); }

private:
    // Each Random starts from this fixed seed, so meeting and largeSource each replay the same
    // draws on every run.
    std::mt19937 engine_{0x73756d6d};
};

// Mixes Japanese and English with fillers and questions, so the passes see both scripts and short
// utterances.
const std::vector<std::string>& sentences() {
    static const std::vector<std::string> list{
        "今日は来期の予算について話し合います。",
        "資料は明日までに修正します。",
        "Let's move on to the roadmap for the next release.",
        "山田さんから進捗の報告をお願いします。",
        "リリースは来月の第二週で進めることに決定しました。",
        "The main risk is that the payment service is still unstable.",
        "移行の担当者はまだ未定ですか？",
        "We decided to keep the current vendor for now.",
        "はい、そうですね。",
        "うんうん",
        "Who owns the migration plan is still an open question?",
        "サーバーの負荷が高いことが懸念です、対策を検討します。",
    };
    return list;
}

// A two-hour, two-channel meeting of 20,000 short utterances.
TranscriptDocument meeting(std::size_t count) {
    Random random;
    TranscriptDocument document;
    document.sessionID = "20250102-030405-1A2B3C4D";
    // Each segment lasts 0.3 s and starts 0.36 s after the previous one, leaving 0.06 s gaps;
    // 20,000 × 0.36 s = 7,200 s, two hours.
    double t = 0;
    for (std::size_t i = 0; i < count; ++i) {
        TranscriptSegment s;
        s.id = "seg-" + std::to_string(i);
        // The channel is drawn at random for each segment, so mic and system utterances interleave
        // unevenly.
        s.channelID = random.below(2) == 0 ? "mic" : "system";
        s.startTime = t;
        s.endTime = t + 0.3;
        t += 0.36;
        s.text = sentences()[random.below(sentences().size())] + " #" + std::to_string(i);  // no two alike
        document.segments.push_back(std::move(s));
    }
    return document;
}

const TranscriptDocument& twoHours() {
    static const TranscriptDocument document = meeting(20000);
    return document;
}

// As a summary run does it: the transcript coalesced once for eligibility and chunking.
void BM_EligibilityChunkingFingerprint(benchmark::State& state) {
    const auto& document = twoHours();
    std::size_t chunks = 0;
    for (auto _ : state) {
        // Coalesced once with the timestampFragments policy and shared by eligibility and
        // chunking; the fingerprint still takes the raw document.
        const auto coalesced = TranscriptSegmentCoalescer::coalescedList(
            document.segments, TranscriptSegmentCoalescingPolicy::timestampFragments);
        benchmark::DoNotOptimize(TranscriptSummaryEligibility::evaluate(coalesced));
        // These three arguments are the same in every chunking call here, so the figures compare.
        auto list = TranscriptSummaryChunker::chunk(coalesced, 80, 600, 2000);
        chunks = list.size();
        benchmark::DoNotOptimize(TranscriptSummaryTextUtilities::transcriptFingerprint(document));
    }
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_EligibilityChunkingFingerprint)->Unit(benchmark::kMillisecond);

// The same through the forms that each coalesce the document themselves.
void BM_EligibilityChunkingFingerprintEachCoalescing(benchmark::State& state) {
    const auto& document = twoHours();
    for (auto _ : state) {
        // Each of these three coalesces the document itself, so the gap to the benchmark above is
        // the cost of coalescing more than once.
        benchmark::DoNotOptimize(TranscriptSummaryEligibility::evaluate(document));
        benchmark::DoNotOptimize(TranscriptSummaryChunker::chunk(document, 80, 600, 2000));
        benchmark::DoNotOptimize(TranscriptSummaryTextUtilities::transcriptFingerprint(document));
    }
}
BENCHMARK(BM_EligibilityChunkingFingerprintEachCoalescing)->Unit(benchmark::kMillisecond);

// The three apart, to see where the time goes.
void BM_Eligibility(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(TranscriptSummaryEligibility::evaluate(twoHours()));
}
BENCHMARK(BM_Eligibility)->Unit(benchmark::kMillisecond);

void BM_Chunking(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(TranscriptSummaryChunker::chunk(twoHours(), 80, 600, 2000));
}
BENCHMARK(BM_Chunking)->Unit(benchmark::kMillisecond);

void BM_Fingerprint(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(TranscriptSummaryTextUtilities::transcriptFingerprint(twoHours()));
}
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMillisecond);

void BM_ExtractiveSummary(benchmark::State& state) {
    const auto& document = twoHours();
    // Chunking runs once, before the loop, so only generateSummary is timed.
    const auto chunks = TranscriptSummaryChunker::chunk(document, 80, 600, 2000);
    const ExtractiveMeetingSummaryGenerator generator(std::string("Summary rejected: x"),
                                                      [](const TranscriptDocument&) { return std::string("ja"); });
    std::uint64_t allocated = 0;
    for (auto _ : state) {
        // The difference between the counts taken before and after the call is what that one call
        // allocates.
        const auto before = kestovy::bench::allocationCount();
        benchmark::DoNotOptimize(generator.generateSummary(document, chunks, host::Date{}));
        allocated += kestovy::bench::allocationCount() - before;
    }
    state.counters["chunks"] = static_cast<double>(chunks.size());
    // Total allocations divided by iterations and then by segments: 40,000 allocations per
    // iteration over 20,000 segments gives 2.
    state.counters["allocs/segment"] = static_cast<double>(allocated) /
                                       static_cast<double>(state.iterations()) /
                                       static_cast<double>(document.segments.size());
}
BENCHMARK(BM_ExtractiveSummary)->Unit(benchmark::kMillisecond);

// About 1.5 MB of transcript text.
const TranscriptDocument& largeSource() {
    static const TranscriptDocument source = [] {
        TranscriptDocument document;
        std::size_t bytes = 0;
        Random random;
        // Segments are added until their text, plus one byte each as a separator, reaches
        // 1,500,000 bytes; they carry only text, with no id, channel or times.
        for (std::size_t i = 0; bytes < 1500000; ++i) {
            TranscriptSegment s;
            s.text = sentences()[random.below(sentences().size())] + " item" + std::to_string(i);
            bytes += s.text.size() + 1;
            document.segments.push_back(std::move(s));
        }
        return document;
    }();
    return source;
}

// 60 items, half grounded, in both scripts.
RecordingSummaryDocument sixtyItems() {
    RecordingSummaryDocument document;
    document.metadata.primaryLanguage = "ja";
    for (int i = 0; i < 20; ++i) {
        document.final.decisions.push_back("来期の予算について決定 " + std::to_string(i));
        document.final.actionItems.push_back("The payment service vendor contract review " + std::to_string(i));
        // Odd i gives the Japanese question and even i the English one, so both scripts appear ten
        // times.
        document.final.openQuestions.push_back(i % 2 ? "存在しない議題の確認事項" : "quantum satellite telescope budget");
    }
    document.final.markdown = "OVERVIEW:\nThe team met.";
    return document;
}

// The transcript normalised and indexed once, as a run does per transcript.
void BM_GroundingSourceIndex(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(TranscriptSummaryGroundingValidator::normalizedSource(largeSource()));
}
BENCHMARK(BM_GroundingSourceIndex)->Unit(benchmark::kMillisecond);

void BM_GroundingSixtyItems(benchmark::State& state) {
    // The source is normalised and indexed once, before the loop, so only validate is timed;
    // BM_GroundingSourceIndex measures that step alone.
    const auto source = TranscriptSummaryGroundingValidator::normalizedSource(largeSource());
    const auto document = sixtyItems();
    for (auto _ : state) benchmark::DoNotOptimize(TranscriptSummaryGroundingValidator::validate(document, source));
    // Measured on the normalised text, whose size can differ from the raw transcript bytes.
    state.counters["source_MB"] = static_cast<double>(source.text.size()) / 1e6;
}
BENCHMARK(BM_GroundingSixtyItems)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
