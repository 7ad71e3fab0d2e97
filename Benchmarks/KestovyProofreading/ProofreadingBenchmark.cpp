/*
 * Times the proofreading steps that need no service, on generated data. The steps are chunking and
 * prompt building over whole transcripts, validation of a reply against its utterances, an
 * alignment of very large sequences, resolution of a revision against a transcript, and slicing
 * text at known runs. Every input comes from fixed seeds and formulas, so each process run sees
 * the same data. Inputs are built before each timing loop, so only the calls inside the loop are
 * measured.
 */
#include "KestovyProofreading/ProofreadingError.hpp"
#include "KestovyProofreading/ProofreadingPromptBuilder.hpp"
#include "KestovyProofreading/ProofreadingResponseValidator.hpp"
#include "KestovyProofreading/ProofreadingTextSlicer.hpp"
#include "KestovyProofreading/ProofreadingUtteranceResolver.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace kestovy;

// Deterministic so runs compare.
std::string named(const char* prefix, std::size_t number) {
    // Appends the decimal number to prefix: named("seg-", 12) gives "seg-12".
    std::string out(prefix);
    out += std::to_string(number);
    return out;
}

class Random {
public:
    std::uint32_t next() {
        // A 64-bit linear congruential step; the top 31 bits of the state are returned.
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state_ >> 33);
    }
    // Reduced by modulo, so n must be at least 1.
    std::size_t below(std::size_t n) { return next() % n; }

private:
    std::uint64_t state_ = 0x70726f6f66;
};

// A two-channel meeting: sentences, open fragments (30 %) and back-channel filler (15 %).
TranscriptDocument meeting(std::size_t segments) {
    static const std::vector<std::string> sentences{
        "今日は来期の予算について話し合います。", "資料は明日までに送ります。", "Let's move on to the roadmap.",
        "山田さんから進捗の報告をお願いします。", "リリースは来月の第二週を予定しています。", "we will meet tomorrow at ten."};
    static const std::vector<std::string> fragments{"えーと", "その件は", "to the", "確認して"};
    static const std::vector<std::string> fillers{"はい。", "うん", "なるほど", "ええ"};
    Random random;
    TranscriptDocument document;
    // Only the mic channel gets a locale; no channel entry is created for speaker here.
    document.channels["mic"].locale = "ja-JP";
    double time = 0;
    for (std::size_t i = 0; i < segments; ++i) {
        TranscriptSegment segment;
        segment.id = named("seg-", i);
        // Each segment draws its channel, its kind, its text and its duration from one generator,
        // in that order, so reordering the draws changes every later segment.
        segment.channelID = random.below(2) == 0 ? "mic" : "speaker";
        const std::size_t kind = random.below(100);
        // A kind of 0–14 picks a filler, 15–44 a fragment and 45–99 a sentence.
        segment.text = kind < 15 ? fillers[random.below(fillers.size())]
                       : kind < 45 ? fragments[random.below(fragments.size())]
                                   : sentences[random.below(sentences.size())];
        segment.startTime = time;
        // Durations run from 0.3 s to 2.2 s in 0.1 s steps, and each segment starts where the
        // previous one ended, with no gaps.
        time += 0.3 + static_cast<double>(random.below(20)) / 10.0;
        segment.endTime = time;
        document.segments.push_back(std::move(segment));
    }
    return document;
}

std::vector<TranscriptionDictionaryEntry> dictionary(std::size_t count) {
    std::vector<TranscriptionDictionaryEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        TranscriptionDictionaryEntry entry;
        entry.id = named("E", i);
        entry.surface = named("用語", i);
        entry.reading = named("ようご", i);
        entry.aliases = {named("term", i)};
        // Priorities cycle through 0 to 99.
        entry.priority = static_cast<std::int64_t>(i % 100);
        entries.push_back(std::move(entry));
    }
    return entries;
}

ProofreadingProfile profile() {
    ProofreadingProfile p;
    p.useDictionary = true;
    // 1,000,000 characters is well above the size of the generated transcripts; the
    // 1,200-character chunk limit is what splits them.
    p.maxInputCharactersPerJob = 1000000;
    p.maxInputCharactersPerChunk = 1200;
    return p;
}

// Shape, chunk and prompt a whole transcript: 6,000 segments is about two hours.
void BM_ShapeChunkPrompt(benchmark::State& state) {
    const TranscriptDocument document = meeting(static_cast<std::size_t>(state.range(0)));
    const auto entries = dictionary(200);
    const ProofreadingProfile p = profile();
    for (auto _ : state) {
        // Fresh builders are made each iteration. Summing the prompt lengths and passing the sum
        // to DoNotOptimize keeps every prompt's work from being discarded.
        const auto chunks = ProofreadingChunkBuilder().makeChunks(document, entries, p);
        std::size_t bytes = 0;
        for (const auto& chunk : chunks) bytes += ProofreadingPromptBuilder().makePrompt(chunk, p).userInput.size();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ShapeChunkPrompt)->Arg(6000)->Arg(12000)->Unit(benchmark::kMillisecond);

std::vector<ProofreadingUtterance> utterances(std::size_t count) {
    static const std::vector<std::string> texts{"今日は来期の予算について話し合います。", "資料は明日までに送ります。",
                                                "リリースは来月の第二週を予定しています。"};
    std::vector<ProofreadingUtterance> out;
    for (std::size_t i = 0; i < count; ++i) {
        TranscriptSegment segment;
        segment.id = named("u", i);
        segment.channelID = "mic";
        segment.startTime = static_cast<double>(i);
        segment.endTime = segment.startTime + 1;
        // Appending the index makes every line distinct: utterance 4 is texts[1] followed by "4".
        segment.text = named(texts[i % texts.size()].c_str(), i);
        out.push_back(ProofreadingUtterance{{segment}, segment.text});
    }
    return out;
}

// A reply that changes every tenth line.
std::string reply(const std::vector<ProofreadingUtterance>& targets) {
    std::string out;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        out += i % 10 == 3 ? "訂正：" + targets[i].text : targets[i].text;
        out += '\n';
    }
    return out;
}

void BM_ValidateChunk(benchmark::State& state) {
    const auto targets = utterances(static_cast<std::size_t>(state.range(0)));
    const std::string text = reply(targets);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ProofreadingResponseValidator().validate(text, targets, {}));
    }
}
BENCHMARK(BM_ValidateChunk)->Arg(60)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_RefuseHugeAlignment(benchmark::State& state) {
    // Compares 100,000 items against 600,060. The (i * 7) % 50000 order visits the same 50,000
    // names in a shuffled order, because 7 and 50,000 share no factor.
    std::vector<std::string> many(100000), lines(600060);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = named("u", i % 50000);
    for (std::size_t i = 0; i < lines.size(); ++i) lines[i] = named("u", (i * 7) % 50000);
    for (auto _ : state) {
        try {
            // A ProofreadingError from this call is swallowed, so each iteration times how long
            // the call takes to return or throw.
            ProofreadingResponseValidator::longestCommonSubsequence(many, lines);
        } catch (const ProofreadingError&) {
        }
    }
}
BENCHMARK(BM_RefuseHugeAlignment)->Unit(benchmark::kMillisecond);

void BM_ResolveRevision(benchmark::State& state) {
    const TranscriptDocument document = meeting(15000);
    ProofreadingRevisionDocument revision;
    for (std::size_t i = 0; i < 2000; ++i) {
        ProofreadingRevisionSegment segment;
        // Revision segment i pairs transcript segment 7i with the next one. The last, i = 1999,
        // uses segments 13993 and 13994, inside the 15,000.
        const std::size_t first = i * 7;
        segment.segmentID = document.segments[first].id;
        segment.segmentIDs = std::vector<std::string>{document.segments[first].id, document.segments[first + 1].id};
        segment.startTime = document.segments[first].startTime;
        segment.originalText = document.segments[first].text + document.segments[first + 1].text;
        // The corrected text is identical to the original.
        segment.correctedText = segment.originalText;
        revision.segments.push_back(std::move(segment));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(ProofreadingUtteranceResolver::resolve(revision, document));
    }
}
BENCHMARK(BM_ResolveRevision)->Unit(benchmark::kMillisecond);

void BM_MatchedSlicing(benchmark::State& state) {
    std::vector<std::string> runs;
    std::string text;
    for (std::size_t i = 0; i < 20; ++i) {
        std::string run;
        // Each run repeats its numbered phrase 25 times; run 3, for example, is "会議の議題3番" repeated
        // 25 times. The runs are joined with "。" into text.
        for (std::size_t j = 0; j < 25; ++j) run += named("会議の議題", i) + "番";
        run = run.substr(0, 250 * 3);
        runs.push_back(run);
        text += run + "。";
    }
    // Every run gets the weight 250.
    std::vector<std::int64_t> weights(runs.size(), 250);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ProofreadingTextSlicer::matchedBoundaries(text, runs, weights));
    }
}
BENCHMARK(BM_MatchedSlicing)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
