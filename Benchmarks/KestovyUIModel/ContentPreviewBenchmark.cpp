// The content preview of a two-hour meeting (12,000 segments, 300 dictionary entries,
// 2,000 revision segments), built off the main executor, beside decoding its
// transcript alone; and the same meeting with 200,000 timed tokens (about 20 MB),
// where the preview should cost little more than the decoding it must do.

#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyProofreading/ProofreadingArtifactStore.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyUI/Model/ContentPreviewBuilder.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

using namespace kestovy;

// Meeting builds one recording session in a temporary store: it creates the session, writes
// transcript.json and a proofreading revision into it, fills the dictionary, and only then updates
// the recording. The update has to come last so that the returned Recording carries the transcript
// artifact and duration that the preview reads.
struct Meeting {
    kestovy::test::TempDirectory temp;
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>(temp / "Recordings");
    std::vector<TranscriptionDictionaryEntry> entries;
    Recording recording;

    explicit Meeting(int tokenCount = 0) {
        const auto now = host::Date::fromSecondsSince1970(1.7e9);
        store->create("S", RecordingStatus::ready, RecordingStorageLocation::local, now);
        TranscriptDocument transcript;
        transcript.sessionID = "S";
        transcript.channels["mic"].locale = "ja-JP";
        transcript.channels["system"].locale = "en-US";
        for (int i = 0; i < 12'000; ++i) {
            TranscriptSegment s;
            s.id = "seg-" + std::to_string(i);
            s.channelID = i % 2 ? "system" : "mic";
            s.speakerID = "spk:" + s.channelID + ":" + std::to_string(i % 3 + 1);
            s.startTime = i * 0.6;
            s.endTime = i * 0.6 + 0.5;
            s.text = "今日の議題はプロジェクト term" + std::to_string(i % 300) + " の進捗についてです。";
            // Timed tokens are spread as evenly as they can be: each segment gets the integer
            // share, and the first remainder segments get one more. For 200,000 tokens that is 16
            // each, with segments 0 to 7,999 getting 17, so 8,000×17 + 4,000×16 = 200,000. For 0
            // tokens, timedTokens stays an empty optional.
            const int tokens = tokenCount / 12'000 + (i < tokenCount % 12'000 ? 1 : 0);
            if (tokens > 0) {
                s.timedTokens.emplace();
                for (int t = 0; t < tokens; ++t) {
                    // The tokens split the segment's first 0.5 s into equal slices; with 16
                    // tokens, each slice is 0.03125 s.
                    const double start = s.startTime + 0.5 * t / tokens;
                    s.timedTokens->push_back({"トークン" + std::to_string(t), start, start + 0.5 / tokens, 0.87});
                }
            }
            transcript.segments.push_back(std::move(s));
        }
        std::ofstream(store->sessionDirectory("S") / "transcript.json") << KestovyJSON::makeEncoder(true).encode(transcript);
        ProofreadingRevisionDocument revision;
        revision.revisionID = "r";
        for (int i = 0; i < 2'000; ++i) {
            // The revision covers every sixth segment, so index i×6 runs up to 11,994 and stays
            // inside the 12,000 segments.
            const auto& s = transcript.segments[static_cast<std::size_t>(i) * 6];
            // When i % 4 is zero the revised text gets a suffix and differs from the original, so
            // 500 of the 2,000 revision segments carry a change.
            revision.segments.push_back({s.id, std::nullopt, s.startTime, s.endTime, std::nullopt, s.text,
                                         i % 4 ? s.text : s.text + "（修正）"});
        }
        ProofreadingArtifactStore::writeRevision(revision, "S", *store);
        for (int i = 0; i < 300; ++i) {
            TranscriptionDictionaryEntry entry;
            entry.id = "e" + std::to_string(i);
            entry.surface = "Term" + std::to_string(i);
            // The lowercase alias with a trailing space matches the "termN " inside each segment's
            // text, and i % 300 in the segment loop reaches all 300 entries.
            entry.aliases = {"term" + std::to_string(i) + " "};
            entries.push_back(std::move(entry));
        }
        recording = store->update("S", now, [](Recording& r) {
            r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", {}};
            r.durationSeconds = 7200;
        });
    }
};

// 0: segments only; 200,000: the same with timed tokens.
Meeting& meeting(std::int64_t tokenCount) {
    // Each meeting is a function-local static, so it is built once on first use and shared by both
    // benchmarks; only the timed loops that follow measure the work.
    if (tokenCount == 0) {
        static Meeting plain;
        return plain;
    }
    static Meeting tokens(200'000);
    return tokens;
}

void BM_ContentPreviewTwoHourMeeting(benchmark::State& state) {
    Meeting& m = meeting(state.range(0));
    for (auto _ : state) {
        // DoNotOptimize keeps the preview from being discarded, so the whole build is paid on
        // every iteration.
        benchmark::DoNotOptimize(makeContentPreview(m.recording, *m.store, m.entries));
    }
}
BENCHMARK(BM_ContentPreviewTwoHourMeeting)->Arg(0)->Arg(200'000)->Unit(benchmark::kMillisecond);

void BM_TranscriptDecodeAlone(benchmark::State& state) {
    Meeting& m = meeting(state.range(0));
    const auto folder = m.store->sessionDirectory("S");
    // The counter reports transcript.json in decimal megabytes, so the decode time can be read
    // against the size.
    state.counters["transcript_MB"] =
        static_cast<double>(std::filesystem::file_size(folder / "transcript.json")) / 1e6;
    for (auto _ : state) {
        // Each iteration reads the file from disk and then decodes it, so file reading is part of
        // the timing, as it is for the preview.
        benchmark::DoNotOptimize(
            KestovyJSON::makeDecoder().decode<TranscriptDocument>(host::readFileBeneath(folder, "transcript.json")));
    }
}
BENCHMARK(BM_TranscriptDecodeAlone)->Arg(0)->Arg(200'000)->Unit(benchmark::kMillisecond);

}  // namespace
