// Labelling a long channel: 10,000 segments with 200,000 timed tokens against 3,000
// speaker turns.

#include "KestovySpeakerDiarization/TranscriptSpeakerAssignment.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace kestovy;

// Inputs for one labelling run: the channel's segments and the speaker turns they are matched
// against.
struct Channel {
    std::vector<TranscriptSegment> segments;
    TranscriptSpeakerAssignment::Turns turns;
};

Channel makeChannel() {
    std::mt19937 random(42);
    std::uniform_real_distribution<double> unit(0, 1);
    const char* words[] = {"はい。", "ええ", "そう", "です。", "hello", "ok.", "まあ", "でも"};
    Channel channel;
    double t = 0;
    for (int s = 0; s < 10000; ++s) {
        TranscriptSegment segment;
        segment.id = std::string("s").append(std::to_string(s));
        segment.channelID = "speaker";
        segment.startTime = t;
        segment.timedTokens.emplace();
        for (int k = 0; k < 20; ++k) {
            const double length = 0.1 + unit(random) * 0.3;
            segment.timedTokens->push_back({words[random() % 8], t, t + length, {}});
            t += length + 0.02;
        }
        segment.endTime = t;
        segment.text = "text";
        channel.segments.push_back(std::move(segment));
        t += 0.2;
    }
    // The 3,000 turns divide the whole span evenly. Each ends 0.05 s before the next begins and
    // carries a speaker label from "0" to "3".
    const double step = t / 3000;
    for (int i = 0; i < 3000; ++i) {
        channel.turns.push_back({i * step, (i + 1) * step - 0.05, std::to_string(random() % 4)});
    }
    return channel;
}

void BM_AssignWithLimitedShortTurnSplits(benchmark::State& state) {
    const Channel channel = makeChannel();
    for (auto _ : state) {
        auto out = TranscriptSpeakerAssignment::assignWithLimitedShortTurnSplits(channel.segments, channel.turns,
                                                                                 "speaker", 0.05);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_AssignWithLimitedShortTurnSplits)->Unit(benchmark::kMillisecond);

}  // namespace
