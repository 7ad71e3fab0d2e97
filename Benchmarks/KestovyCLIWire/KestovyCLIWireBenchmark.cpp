// Decoding of a large "recordings.get" response as the client reads it: a
// transcript of 20,000 segments holding 200,000 timed tokens (about 20 MB on the
// wire). Reports time per decode and the peak resident memory (VmHWM) the
// decode reaches above the resident memory before it, next to a parse of the
// same line into a bare JSON value as the reference.

#include "KestovyCLIWire/KestovyCLIJSONRenderer.hpp"
#include "KestovyCLIWire/KestovyCLIWireCodec.hpp"
#include "KestovyCore/JSON.hpp"

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <ctime>
#include <vector>

namespace {

using namespace kestovy::cli;
using GetResponse = KestovyCLIJSONRPCResponse<KestovyCLIRecordingsGetResult>;

// The two decoders abort when the decoded segment count differs from this, so a decode that drops
// segments cannot pass as fast.
constexpr int segmentCount = 20'000;
// Ten tokens per segment gives 200,000 timed tokens in the line.
constexpr int tokensPerSegment = 10;

// The line is built once, on the first call. Each caller makes that call before its timed loop, so
// building and encoding are never measured.
const std::string& responseLine() {
    static const std::string line = [] {
        // Words are picked as (s + t) % 10, so each segment starts one word later than the one
        // before it.
        static constexpr const char* words[] = {"おはよう", "ございます", "meeting", "リリース", "schedule",
                                                "確認", "the", "テスト計画", "deploy", "了解です"};
        KestovyCLITranscriptDocument transcript;
        transcript.limited = "partial";
        transcript.segments.reserve(segmentCount);
        for (int s = 0; s < segmentCount; ++s) {
            KestovyCLITranscriptSegment segment;
            segment.channel = s % 2 == 0 ? "mic" : "speaker";
            // A speaker is set on every third segment only, so the decoders meet the field both
            // present and absent. For example, s = 0 gives "spk:mic:1" and s = 6 gives
            // "spk:mic:3".
            if (s % 3 == 0) {
                segment.speaker = "spk:mic:" + std::to_string(s % 4 + 1);
            }
            // Segments start every 2.125 s and last 2.0 s. For example, s = 2 spans 4.25 to 6.25.
            segment.startSeconds = s * 2.125;
            segment.endSeconds = s * 2.125 + 2.0;
            segment.confidence = 0.875;
            segment.timedTokens.emplace();
            for (int t = 0; t < tokensPerSegment; ++t) {
                const char* word = words[(s + t) % 10];
                segment.text += word;
                // Token t starts 0.2·t after the segment's start and lasts 0.1875 s. Only even t
                // carry a confidence, so half the tokens lack that field.
                segment.timedTokens->push_back(KestovyCLITranscriptTimedToken{
                    word, segment.startSeconds + t * 0.2, segment.startSeconds + t * 0.2 + 0.1875,
                    t % 2 == 0 ? std::optional<double>(0.9375) : std::nullopt});
            }
            transcript.segments.push_back(std::move(segment));
        }
        transcript.diagnostics.push_back({"mic", "warning", "Channel mic stopped early."});
        const GetResponse response{
            "2.0", 1,
            KestovyCLIRecordingsGetResult{
                .metadata = {"20250304-090512-1A2B3C4D", "定例会議", "2025-03-04T00:05:12Z", "2025-03-04T01:10:00Z",
                             "transcribed", 42500.0},
                .transcript = std::move(transcript),
                .summary = KestovyCLISummary{"## 概要\nリリース日を確認した。"},
            },
            std::nullopt};
        return KestovyCLIJSONRenderer::encode(response, false);
    }();
    return line;
}

// Kilobytes of a "VmXXX:" line of /proc/self/status.
double statusKilobytes(std::string_view key) {
    // Scans the status file line by line. The key includes its colon, and stod skips the spaces
    // after it and stops at " kB". Returns 0 when the key is absent or the file cannot be read.
    std::ifstream status("/proc/self/status");
    std::string entry;
    while (std::getline(status, entry)) {
        if (entry.starts_with(key)) {
            return std::stod(entry.substr(key.size()));
        }
    }
    return 0;
}

// Restarts VmHWM from the current resident size, so the next reading is the peak
// of what follows.
void resetPeakResident() {
    // Writing "5" to clear_refs resets the peak resident size to the current one. If the file
    // cannot be opened, VmHWM keeps the process's earlier peak, and the delta then overstates the
    // decode.
    if (std::FILE* file = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", file);
        std::fclose(file);
    }
}

template <class Decode>
void measure(benchmark::State& state, Decode decode) {
    const std::string& line = responseLine();
    double peakDeltaKB = 0;
    double peakKB = 0;
    for (auto _ : state) {
        // The trim, the reset and the /proc reads stay out of the measured time.
        state.PauseTiming();
        // Hand the previous iteration's heap back first, or it would count as the start.
        ::malloc_trim(0);
        // Resets after the trim, so the peak is measured from the trimmed resident size.
        resetPeakResident();
        const double before = statusKilobytes("VmRSS:");
        state.ResumeTiming();

        decode(line);

        state.PauseTiming();
        // VmHWM now holds the highest resident size reached during decode.
        const double hwm = statusKilobytes("VmHWM:");
        peakKB = std::max(peakKB, hwm);
        // The largest growth over all iterations. For example, a start of 100 MB and a peak of 180
        // MB record 80 MB.
        peakDeltaKB = std::max(peakDeltaKB, hwm - before);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
    state.counters["line_MB"] = static_cast<double>(line.size()) / 1e6;
    state.counters["VmHWM_MB"] = peakKB / 1024;
    state.counters["peak_above_start_MB"] = peakDeltaKB / 1024;
    // Converts kilobytes to bytes of peak growth per input byte. For example, 80 MB above the
    // start over a 20 MB line gives 4.
    state.counters["peak_per_line_byte"] = peakDeltaKB * 1024 / static_cast<double>(line.size());
}

// Declared ahead so the first benchmark can use it. It is defined after the simdjson decoder.
void decodeOurs(const std::string& line);

void BM_RecordingsGetResponseDecode(benchmark::State& state) {
    measure(state, decodeOurs);
}

// The floor for parsing: a generic JSON value with no mapping into response structs.
void BM_ReferenceParseOnly(benchmark::State& state) {
    measure(state, [](const std::string& line) {
        kestovy::JSON value = kestovy::parseJSON(line);
        benchmark::DoNotOptimize(value);
    });
}

// The bar: simdjson's on-demand API decoding the transcript (nearly all of the line)
// into the same structs, with no checks beyond the parser's own.
void simdjsonOnDemandDecode(simdjson::ondemand::parser& parser, const std::string& line) {
    // The padded copy of the line is made inside the timed call and counts toward its memory peak.
    const simdjson::padded_string padded(line);
    simdjson::ondemand::document document = parser.iterate(padded);
    KestovyCLITranscriptDocument transcript;
    // Walks only result.transcript.segments; metadata, summary and diagnostics are left undecoded.
    for (simdjson::ondemand::value value : document["result"]["transcript"]["segments"].get_array()) {
        KestovyCLITranscriptSegment segment;
        for (simdjson::ondemand::field field : value.get_object()) {
            // Keys with no branch below are skipped along with their values.
            const std::string_view key = field.unescaped_key().value();
            if (key == "channel") {
                segment.channel = std::string_view(field.value().get_string().value());
            } else if (key == "speaker") {
                segment.speaker = std::string(std::string_view(field.value().get_string().value()));
            } else if (key == "text") {
                segment.text = std::string_view(field.value().get_string().value());
            } else if (key == "start_seconds") {
                segment.startSeconds = field.value().get_double();
            } else if (key == "end_seconds") {
                segment.endSeconds = field.value().get_double();
            } else if (key == "confidence") {
                segment.confidence = double(field.value().get_double());
            } else if (key == "timed_tokens") {
                // emplace sets the optional to an empty vector and returns it, so tokens are
                // appended in place.
                auto& tokens = segment.timedTokens.emplace();
                for (simdjson::ondemand::value tokenValue : field.value().get_array()) {
                    KestovyCLITranscriptTimedToken token;
                    for (simdjson::ondemand::field tokenField : tokenValue.get_object()) {
                        const std::string_view tokenKey = tokenField.unescaped_key().value();
                        if (tokenKey == "text") {
                            token.text = std::string_view(tokenField.value().get_string().value());
                        } else if (tokenKey == "start_seconds") {
                            token.startSeconds = tokenField.value().get_double();
                        } else if (tokenKey == "end_seconds") {
                            token.endSeconds = tokenField.value().get_double();
                        } else if (tokenKey == "confidence") {
                            token.confidence = double(tokenField.value().get_double());
                        }
                    }
                    tokens.push_back(std::move(token));
                }
            }
        }
        transcript.segments.push_back(std::move(segment));
    }
    benchmark::DoNotOptimize(transcript);
    if (transcript.segments.size() != segmentCount) {
        std::abort();
    }
}

// Decodes the whole response into typed structs. It dereferences result and transcript without
// checks, relying on this line holding both.
void decodeOurs(const std::string& line) {
    GetResponse response = KestovyCLIWireCodec::decodeResponseLine<GetResponse>(line);
    benchmark::DoNotOptimize(response);
    if (response.result->transcript->segments.size() != segmentCount) {
        std::abort();
    }
}

void BM_ReferenceSimdjsonOnDemandDecode(benchmark::State& state) {
    simdjson::ondemand::parser parser;
    measure(state, [&](const std::string& line) { simdjsonOnDemandDecode(parser, line); });
}

// Ours and the bar in turn, eleven pairs in one run: the median of the pairs' ratios
// of processor time, so a drift of the machine's speed moves both alike.
void BM_DecodeAgainstSimdjsonOnDemand(benchmark::State& state) {
    const std::string& line = responseLine();
    simdjson::ondemand::parser parser;
    // Thread CPU time, so time spent off the processor is not counted in either decode.
    const auto processorSeconds = [] {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    };
    std::vector<double> ratios, ours, bar;
    for (auto _ : state) {
        // An odd count of pairs, so the median is a single middle element, the sixth of eleven.
        for (int pair = 0; pair < 11; ++pair) {
            ::malloc_trim(0);
            const double a = processorSeconds();
            decodeOurs(line);
            const double b = processorSeconds();
            ::malloc_trim(0);
            const double c = processorSeconds();
            simdjsonOnDemandDecode(parser, line);
            const double d = processorSeconds();
            ours.push_back((b - a) * 1000);
            bar.push_back((d - c) * 1000);
            // Above 1 means ours is slower. For example, 30 ms against 20 ms gives 1.5.
            ratios.push_back((b - a) / (d - c));
        }
    }
    // Takes a copy and sorts it; values[size / 2] is the median. It needs a non-empty vector,
    // which the one iteration of eleven pairs provides.
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    // The one-minute load average is reported so a busy machine shows beside the ratio. If
    // getloadavg fails, it stays 0.
    double load[1] = {0};
    ::getloadavg(load, 1);
    state.counters["ours_cpu_ms"] = median(ours);
    state.counters["simdjson_cpu_ms"] = median(bar);
    state.counters["ratio"] = median(ratios);
    state.counters["load"] = load[0];
}

// Five iterations of a roughly 20 MB decode, each with its own memory reading.
BENCHMARK(BM_RecordingsGetResponseDecode)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReferenceParseOnly)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReferenceSimdjsonOnDemandDecode)->Unit(benchmark::kMillisecond)->Iterations(5);
// A single iteration in which the eleven pairs run; the counters, not the framework's time, carry
// the result.
BENCHMARK(BM_DecodeAgainstSimdjsonOnDemand)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
