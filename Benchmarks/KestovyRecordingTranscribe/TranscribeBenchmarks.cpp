/*
 * Benchmarks the transcription side on synthetic inputs: preparing a one-hour stereo capture file
 * for transcription (measuring only, and measuring with the gain copy), filtering cross-channel
 * duplicate segments, merging finalized segments with residual previews, building a coverage
 * report and sparse segments over many amplitude buckets, and loading and selecting dictionary
 * terms. The hour of audio is written once per process by a shared static and reused by both
 * preparation runs. Those runs time each preparation by hand and report the best run as a multiple
 * of real time, together with the peak resident growth read from /proc. The other benchmarks build
 * their inputs before the timing loop with fixed seeds or fixed values, so their inputs are the
 * same from run to run.
 */
#include "KestovyAudioIO/StreamingCAFWriter.hpp"
#include "KestovyRecordingTranscribe/SpeechTranscriptionSegmentMerger.hpp"
#include "KestovyRecordingTranscribe/TranscriptCrossChannelDuplicateFilter.hpp"
#include "KestovyRecordingTranscribe/TranscriptionAudioPreprocessor.hpp"
#include "KestovyRecordingTranscribe/TranscriptionCoverageRecovery.hpp"
#include "KestovyRecordingTranscribe/TranscriptionDictionary.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <string>

namespace kestovy {
namespace {

// Returns the process's peak resident size in kilobytes from the VmHWM line, or -1 when no such
// line is read, as where the file does not exist. A line such as "VmHWM:   123456 kB" leaves "
// 123456 kB" after the prefix; stol skips the leading spaces and stops at the space before the
// unit.
long residentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind starting at position 0 can only match at the very start, so this is a prefix test.
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Resets the peak that residentKilobytes reads to the current resident size, so the next read
// holds only the peak reached after this call.
void resetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// One hour of quiet 48 kHz stereo speech-like tone, as the capture writes it (16-bit CAF).
class OneHourCAF {
public:
    // Serves both as the number of one-second chunks written and as the numerator of the
    // realtime_x counter.
    static constexpr double seconds = 3600;

    // Built on first use and kept for the whole process, so the hour is written once however many
    // benchmarks ask for it; the language runs a function-local static's construction once, even
    // when first calls race.
    static const OneHourCAF& shared() {
        static const OneHourCAF file;
        return file;
    }
    const std::filesystem::path& url() const { return url_; }

private:
    // temp_ is declared before url_, so it is constructed first and url_ can be built from it;
    // declaring them in the other order would read an unconstructed directory. Each pass writes
    // one second: 48,000 interleaved frames with the right channel at 0.8 of the left.
    OneHourCAF() : url_(temp_ / "hour.caf") {
        StreamingCAFWriter writer(url_, 48000, 2);
        std::vector<float> chunk(48000 * 2);
        for (int second = 0; second < static_cast<int>(seconds); ++second) {
            // The level moves between 0.001 and 0.007 from one second to the next; for example,
            // second 1 gives 0.004 + 0.003 × sin 0.7 ≈ 0.0059.
            const double envelope = 0.004 + 0.003 * std::sin(second * 0.7);
            for (int i = 0; i < 48000; ++i) {
                const auto x = static_cast<float>(envelope * std::sin(2 * std::numbers::pi * 220 * i / 48000.0));
                chunk[2 * i] = x;
                chunk[2 * i + 1] = 0.8f * x;
            }
            writer.appendInterleavedFloat32(chunk);
        }
        writer.finalize();
    }

    test::TempDirectory temp_;
    std::filesystem::path url_;
};

// Opens the source before the clock starts, so opening is not timed, and keeps the largest peak
// growth over all iterations. The best elapsed time sets realtime_x; for example, a best run of 12
// s gives 3600 / 12 = 300.
void runPreparation(benchmark::State& state, const TranscriptionAudioPreprocessingPolicy& policy) {
    const OneHourCAF& hour = OneHourCAF::shared();
    test::TempDirectory scratch;
    const TranscriptionAudioPreprocessor preprocessor(policy, scratch.path());
    const TranscriptionAudioChannel channel{.id = "mic", .label = "Microphone"};
    double best = 1e300;
    long growth = 0;
    for (auto _ : state) {
        const auto source = AudioFileForReading::open(hour.url());
        // The peak is reset before "before" is read, so the difference afterwards is the rise
        // caused by preparation alone.
        resetPeakResident();
        const long before = residentKilobytes();
        const auto start = std::chrono::steady_clock::now();
        const PreparedTranscriptionAudioFile prepared = preprocessor.prepareAudioFile(source, channel);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        growth = std::max(growth, residentKilobytes() - before);
        // Cleanup runs after elapsed was taken, so deleting the prepared file is not counted in
        // the manual time.
        prepared.cleanup();
        state.SetIterationTime(elapsed);
        best = std::min(best, elapsed);
        benchmark::DoNotOptimize(prepared.gain);
    }
    state.counters["realtime_x"] = OneHourCAF::seconds / best;
    // Kilobytes divided by 1024, so 2,048 kB of growth shows as 2 MB.
    state.counters["rss_growth_MB"] = static_cast<double>(growth) / 1024;
}

void BM_MeasureOneHourStereo(benchmark::State& state) {
    TranscriptionAudioPreprocessingPolicy policy;
    policy.gainActivationThreshold = 1e9;  // measure only
    runPreparation(state, policy);
}
BENCHMARK(BM_MeasureOneHourStereo)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

// Measurement plus the float gain copy of the whole hour.
void BM_MeasureAndGainCopyOneHourStereo(benchmark::State& state) { runPreparation(state, {}); }
// Passes the default policy, so gain is applied wherever the defaults call for it.
BENCHMARK(BM_MeasureAndGainCopyOneHourStereo)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

// Built by appending: GCC 12 warns falsely (-Wrestrict) on literal + std::to_string.
std::string numbered(const char* prefix, int number) {
    std::string out(prefix);
    out += std::to_string(number);
    return out;
}

// random() % 12 matches the twelve vocabulary words; changing the list means changing this count.
// With a seeded generator, the same calls produce the same sentences.
std::string sentence(std::mt19937& random, int words) {
    static const char* vocabulary[] = {"release", "meeting", "numbers", "quarter", "review", "plan",
                                       "ship",    "week",    "team",    "budget",  "design", "test"};
    std::string text;
    for (int i = 0; i < words; ++i) {
        if (i > 0) text += ' ';
        text += vocabulary[random() % 12];
    }
    return text;
}

// Each i adds a speaker segment and a mic segment 0.05 s later that ends with it. For i % 10 < 3
// the mic segment repeats the speaker text; otherwise it draws a new sentence, which also advances
// the generator.
void BM_DuplicateFilter5000Segments(benchmark::State& state) {
    std::mt19937 random(7);
    TranscriptDocument document;
    for (int i = 0; i < 5000; ++i) {
        const double start = i * 1.5;
        const bool duplicate = i % 10 < 3;
        const std::string text = sentence(random, 8);
        document.segments.push_back({.id = numbered("s", i), .channelID = "speaker", .startTime = start,
                                     .endTime = start + 1.4, .text = text});
        document.segments.push_back({.id = numbered("m", i), .channelID = "mic", .startTime = start + 0.05,
                                     .endTime = start + 1.4, .text = duplicate ? text : sentence(random, 8)});
    }
    // Keeps the first 5,000 of the 10,000 segments, that is, the interleaved speaker/mic pairs for
    // i = 0 to 2,499, about 30% of whose mic halves are duplicates.
    document.segments.resize(5000);
    for (auto _ : state) {
        auto result = TranscriptCrossChannelDuplicateFilter::filter(document, {12, 0.8, 0.92, 0.94});
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_DuplicateFilter5000Segments)->Unit(benchmark::kMillisecond);

// Builds 2,000 finals 1.5 s long every 2 s, each followed by five two-word previews starting 0.3 s
// apart and lasting 0.6 s. For the final at 4.0–5.5, the previews start at 4.0, 4.3, 4.6, 4.9 and
// 5.2, and the last ends at 5.8, past the final but before the next final at 6.0.
void BM_Merge2000FinalsWith10000Previews(benchmark::State& state) {
    std::mt19937 random(11);
    std::vector<TranscriptSegment> finals;
    std::vector<TranscriptSegment> previews;
    for (int i = 0; i < 2000; ++i) {
        const double start = i * 2.0;
        finals.push_back({.id = numbered("mic-speech-", i), .channelID = "mic", .startTime = start,
                          .endTime = start + 1.5, .text = sentence(random, 6)});
        for (int p = 0; p < 5; ++p) {
            previews.push_back({.id = numbered("mic-speech-preview-", i * 5 + p), .channelID = "mic",
                                .startTime = start + p * 0.3, .endTime = start + p * 0.3 + 0.6,
                                .text = sentence(random, 2)});
        }
    }
    for (auto _ : state) {
        auto merged = SpeechTranscriptionSegmentMerger::mergeFinalizedWithResidualPreviews(finals, previews);
        benchmark::DoNotOptimize(merged);
    }
}
BENCHMARK(BM_Merge2000FinalsWith10000Previews)->Unit(benchmark::kMillisecond);

void BM_CoverageReportAndSparse216000Buckets(benchmark::State& state) {
    std::mt19937 random(3);
    std::vector<AmplitudeBucket> buckets;
    for (std::int64_t i = 0; i < 216000; ++i) {
        // Runs of 40 buckets alternate as one quiet run at 0.0005 and two louder runs at 0.05 to
        // 0.09: buckets 0–39 are quiet, 40–119 louder, 120–159 quiet again. The generator is drawn
        // only for the louder buckets.
        const double level = (i / 40) % 3 == 0 ? 0.0005 : 0.05 + 0.01 * static_cast<double>(random() % 5);
        // Each bucket starts 800 after the previous one. The fourth value is level squared times
        // 800, so a level of 0.05 gives 2.0.
        buckets.push_back({i, i * 800, 800, level * level * 800, level});
    }
    std::vector<TranscriptSegment> segments;
    for (int i = 0; i < 2000; ++i) {
        // Segments of 4 s start every 5.4 s, so the last ends at 10,798.6; 216,000 buckets × 0.05
        // is 10,800.
        segments.push_back({.id = std::to_string(i), .channelID = "mic", .startTime = i * 5.4,
                            .endTime = i * 5.4 + 4.0, .text = sentence(random, 5)});
    }
    const TranscriptionCoveragePolicy policy;
    for (auto _ : state) {
        auto report = TranscriptionCoverageRecovery::report(buckets, 0.05, segments, std::nullopt, policy);
        auto sparse = TranscriptionCoverageRecovery::sparseSegments(segments, buckets, 0.05, policy);
        benchmark::DoNotOptimize(report);
        benchmark::DoNotOptimize(sparse);
    }
}
BENCHMARK(BM_CoverageReportAndSparse216000Buckets)->Unit(benchmark::kMillisecond);

// A fixed timestamp is used for every entry, so the saved file is the same on each run. The file
// is saved once before the loop; each pass then times reading it back from disk and selecting
// terms for ja-JP.
void BM_Dictionary1000EntriesLoadAndSelect(benchmark::State& state) {
    test::TempDirectory temp;
    const host::Date now = host::Date::fromSecondsSince1970(1'750'000'000);
    std::vector<TranscriptionDictionaryEntry> entries;
    for (int i = 0; i < 1000; ++i) {
        TranscriptionDictionaryEntry entry;
        entry.surface = numbered("用語", i) + " Term";
        entry.aliases = {numbered("ようご", i), numbered("term ", i)};
        entry.reading = "ようご";
        entry.priority = i % 7;
        // Every third entry, 334 of the 1,000, carries en-US; the rest carry no locale. Priorities
        // cycle from 0 to 6.
        entry.locale = i % 3 == 0 ? std::optional<std::string>("en-US") : std::nullopt;
        entry.createdAt = now;
        entry.updatedAt = now;
        entries.push_back(std::move(entry));
    }
    TranscriptionDictionaryStore store(temp / "transcription-dictionary.json");
    store.save({.entries = entries}, now);
    const TranscriptionDictionaryContextBuilder builder{};
    for (auto _ : state) {
        const auto loaded = store.dictionaryEntries();
        auto selection = builder.selectContextTerms(loaded, "ja-JP");
        benchmark::DoNotOptimize(selection);
    }
}
BENCHMARK(BM_Dictionary1000EntriesLoadAndSelect)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestovy

// Defines main, which runs the benchmarks registered above.
BENCHMARK_MAIN();
