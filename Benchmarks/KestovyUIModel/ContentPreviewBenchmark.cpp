// The content preview of a two-hour meeting (12,000 segments, 300 dictionary entries,
// 2,000 revision segments), built off the main executor, beside decoding its
// transcript alone.

#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyProofreading/ProofreadingArtifactStore.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyUI/Model/ContentPreviewBuilder.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>

namespace {

using namespace kestovy;

struct Meeting {
    kestovy::test::TempDirectory temp;
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>(temp / "Recordings");
    std::vector<TranscriptionDictionaryEntry> entries;
    Recording recording;

    Meeting() {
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
            transcript.segments.push_back(std::move(s));
        }
        std::ofstream(store->sessionDirectory("S") / "transcript.json") << KestovyJSON::makeEncoder(true).encode(transcript);
        ProofreadingRevisionDocument revision;
        revision.revisionID = "r";
        for (int i = 0; i < 2'000; ++i) {
            const auto& s = transcript.segments[static_cast<std::size_t>(i) * 6];
            revision.segments.push_back({s.id, std::nullopt, s.startTime, s.endTime, std::nullopt, s.text,
                                         i % 4 ? s.text : s.text + "（修正）"});
        }
        ProofreadingArtifactStore::writeRevision(revision, "S", *store);
        for (int i = 0; i < 300; ++i) {
            TranscriptionDictionaryEntry entry;
            entry.id = "e" + std::to_string(i);
            entry.surface = "Term" + std::to_string(i);
            entry.aliases = {"term" + std::to_string(i) + " "};
            entries.push_back(std::move(entry));
        }
        recording = store->update("S", now, [](Recording& r) {
            r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", {}};
            r.durationSeconds = 7200;
        });
    }
};

Meeting& meeting() {
    static Meeting shared;
    return shared;
}

void BM_ContentPreviewTwoHourMeeting(benchmark::State& state) {
    Meeting& m = meeting();
    for (auto _ : state) {
        benchmark::DoNotOptimize(makeContentPreview(m.recording, *m.store, m.entries));
    }
}
BENCHMARK(BM_ContentPreviewTwoHourMeeting)->Unit(benchmark::kMillisecond);

void BM_TranscriptDecodeAlone(benchmark::State& state) {
    Meeting& m = meeting();
    const auto folder = m.store->sessionDirectory("S");
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            KestovyJSON::makeDecoder().decode<TranscriptDocument>(host::readFileBeneath(folder, "transcript.json")));
    }
}
BENCHMARK(BM_TranscriptDecodeAlone)->Unit(benchmark::kMillisecond);

}  // namespace
