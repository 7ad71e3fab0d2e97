/*
 * Tests `AppModel::exportProofreadingText` end to end. The fixture seeds a store with session S
 * and a two-segment transcript on the mic and system channels, and `withRevision` adds a
 * proofreading revision over the same segment IDs. `run` starts an export, checks the synchronous
 * status and busy set, then waits until the export settles. The cases cover how a destination is
 * resolved, refusal of unreadable transcripts, and the messages for a missing revision, empty
 * text, a busy operation and a store-level session lock.
 */
#include "AppModelFixture.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyProofreading/ProofreadingArtifactStore.hpp"
#include "Support/HostileFiles.hpp"

#include <fstream>

namespace kestovy::test {
namespace {
namespace KESTOVY_UNITY_ID {

// Each segment lasts exactly one second from its start.
TranscriptSegment segment(std::string id, std::string channel, double start, std::string text) {
    TranscriptSegment s;
    s.id = std::move(id);
    s.channelID = std::move(channel);
    s.startTime = start;
    s.endTime = start + 1;
    s.text = std::move(text);
    return s;
}

struct ProofreadExportFixture : AppModelFixture {
    ProofreadExportFixture() {
        // The transcript file is written before `update` points the recording's artifact at it.
        store->create("S", RecordingStatus::ready, RecordingStorageLocation::local, host::Date::fromSecondsSince1970(1e9));
        TranscriptDocument transcript;
        transcript.channels["mic"].label = "Mic";
        transcript.channels["system"].label = "System";
        transcript.segments = {segment("a", "mic", 0, "えーはい"), segment("b", "system", 2, "どうも")};
        std::ofstream(store->sessionDirectory("S") / "transcript.json") << KestovyJSON::makeEncoder(true).encode(transcript);
        store->update("S", host::Date::fromSecondsSince1970(1e9), [](Recording& r) {
            r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", {}};
        });
    }
    void withRevision(const std::string& first, const std::string& second) {
        ProofreadingRevisionDocument revision;
        revision.revisionID = "r";
        // The last field is the proofread text; the preceding text matches the transcript so the
        // IDs line up.
        revision.segments.push_back({"a", std::nullopt, 0, 1, std::nullopt, "えーはい", first});
        revision.segments.push_back({"b", std::nullopt, 2, 3, std::nullopt, "どうも", second});
        ProofreadingArtifactStore::writeRevision(revision, "S", *store);
    }
    void run(const std::filesystem::path& destination, ProofreadingExportFormat format) {
        // Setting "-" first means the next check sees the message this call produced, not one left
        // from an earlier run.
        model->setStatusMessage("-");
        model->exportProofreadingText("S", destination, format);
        EXPECT_EQ(model->statusMessage(), "AI校正本文を書き出しています");
        // The session enters the exporting set synchronously, and `settle` waits for that set to
        // empty.
        EXPECT_TRUE(model->exportingSessionIDs().contains("S"));
        settle([&] { return model->exportingSessionIDs().empty(); });
    }
    static std::vector<std::string> names(const std::filesystem::path& folder) {
        std::vector<std::string> result;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) result.push_back(entry.path().filename());
        // Sorting makes comparisons independent of directory iteration order.
        std::sort(result.begin(), result.end());
        return result;
    }
};

TEST(ProofreadingExport, WritesSpeakerTextIntoAFolderWithoutLeftovers) {
    ProofreadExportFixture f;
    f.withRevision("はい。", "どうも。");
    AppModel& model = f.make();
    const auto folder = f.temp / "out";
    std::filesystem::create_directories(folder);
    f.run(folder, ProofreadingExportFormat::speakerText);
    EXPECT_EQ(model.statusMessage(), "Exported S-proofread-speakers.txt");
    // Speaker text uses its own speaker labels, not the "Mic"/"System" labels stored in the
    // transcript.
    EXPECT_EQ(host::readFileContents(folder / "S-proofread-speakers.txt"), "自分: はい。\nPC音声: どうも。\n");
    // Only the final file remains, so nothing temporary is left behind in the folder.
    EXPECT_EQ(ProofreadExportFixture::names(folder), std::vector<std::string>{"S-proofread-speakers.txt"});
    EXPECT_FALSE(model.operationStatuses().contains("S"));

    // Over an existing file: replaced; a missing path with an extension is the file.
    f.run(folder / "S-proofread-speakers.txt", ProofreadingExportFormat::text);
    EXPECT_EQ(host::readFileContents(folder / "S-proofread-speakers.txt"), "はい。\nどうも。\n");
    // A missing path with an extension becomes the file itself, and its parent folders are
    // created.
    f.run(f.temp / "new" / "deep" / "mine.json", ProofreadingExportFormat::json);
    EXPECT_EQ(model.statusMessage(), "Exported mine.json");
    // A missing path without an extension becomes a folder holding the default name.
    f.run(f.temp / "made", ProofreadingExportFormat::json);
    EXPECT_TRUE(std::filesystem::exists(f.temp / "made" / "S-proofread.json"));
}

// The speaker text reads the transcript: one that is a FIFO, or far larger than any
// the application writes, is refused without blocking and without being read.
TEST(ProofreadingExport, AHostileTranscriptIsRefusedUnread) {
    ProofreadExportFixture f;
    f.withRevision("はい。", "どうも。");
    AppModel& model = f.make();
    const auto folder = f.temp / "out";
    std::filesystem::create_directories(folder);
    const auto transcript = f.store->sessionDirectory("S") / "transcript.json";
    for (const bool fifo : {true, false}) {
        std::filesystem::remove(transcript);
        // The oversized file is sparse, one byte past the store's maximum document size, so it
        // costs no real disk space.
        fifo ? makeFIFO(transcript) : makeSparseFile(transcript, RecordingStore::maximumDocumentByteCount + 1);
        const std::uint64_t before = bytesReadSoFar();
        f.run(folder, ProofreadingExportFormat::speakerText);
        // Under 1 MiB read shows that the transcript was refused rather than read through.
        EXPECT_LT(bytesReadSoFar() - before, std::uint64_t{1} << 20);
        // The status must not begin with "Exported".
        EXPECT_NE(model.statusMessage().rfind("Exported", 0), 0u) << model.statusMessage();
        EXPECT_TRUE(ProofreadExportFixture::names(folder).empty());
    }
}

TEST(ProofreadingExport, EndingsWithoutRevisionTextOrLock) {
    ProofreadExportFixture f;
    AppModel& model = f.make();
    const auto folder = f.temp / "out";
    f.run(folder, ProofreadingExportFormat::text);
    EXPECT_EQ(model.statusMessage(), "AI校正結果がありません");

    f.withRevision("  ", "\n");
    // Whitespace-only proofread text counts as no text, yet JSON still exports it.
    f.run(folder, ProofreadingExportFormat::text);
    EXPECT_EQ(model.statusMessage(), "AI校正本文がありません");
    EXPECT_FALSE(std::filesystem::exists(folder / "S-proofread.txt"));
    f.run(folder, ProofreadingExportFormat::json);
    EXPECT_EQ(model.statusMessage(), "Exported S-proofread.json");

    model.operations().insertBusy(RecordingOperationKind::summarizing, "S");
    // A busy operation of another kind is refused at once. `run` is not used here because it
    // expects the exporting message.
    model.exportProofreadingText("S", folder, ProofreadingExportFormat::json);
    EXPECT_EQ(model.statusMessage(), "Export already running");
    model.operations().removeBusy(RecordingOperationKind::summarizing, "S");

    // A store-level lock lets the export start, then fails it. The test waits for the library
    // reload before reading the message.
    f.store->beginSessionOperation("S", RecordingStoreSessionOperation::transcribing);
    const auto reloads = model.libraryReloadCount();
    f.run(folder, ProofreadingExportFormat::json);
    f.settle([&] { return model.libraryReloadCount() > reloads; });
    EXPECT_EQ(model.statusMessage(), "この録音は別の処理中です");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::test
