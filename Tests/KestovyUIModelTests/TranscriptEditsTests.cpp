/*
 * Exercises the model's transcript edits against a real store and a transcript file on disk:
 * applying a dictionary suggestion to a segment, and renaming, marking and merging speakers.
 * EditsFixture creates session "S" and writes a four-segment, two-channel transcript with two
 * suggestion notices as JSON. It then points the recording's transcript artifact at that file.
 * Each test runs an edit through awaitStatus, checks the status text, and decodes the file again
 * to see what was saved. Refused or no-op edits are checked by comparing the raw file bytes before
 * and after, so any rewrite at all would show.
 */
#include "AppModelFixture.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyCore/KestovyJSON.hpp"

#include <algorithm>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>

namespace kestovy::test {
namespace {
namespace KESTOVY_UNITY_ID {

// Builds a segment with only the fields these tests read; the speaker stays empty unless given, as
// for s1.
TranscriptSegment segment(std::string id, std::string channel, std::string text, std::optional<std::string> speaker = {}) {
    TranscriptSegment s;
    s.id = std::move(id);
    s.channelID = std::move(channel);
    s.text = std::move(text);
    s.speakerID = std::move(speaker);
    return s;
}

struct EditsFixture : AppModelFixture {
    EditsFixture() {
        // Creates S as a ready, local session so the model selects it when made, which the first
        // test asserts.
        store->create("S", RecordingStatus::ready, RecordingStorageLocation::local, host::Date::fromSecondsSince1970(1e9));
        TranscriptDocument document;
        document.sessionID = "S";
        document.channels["mic"].label = "Mic";
        document.channels["system"].label = "System";
        // s1 holds "Kesto" and "KESTO" but no lowercase "kesto". s2 and s3 share the system
        // channel, so they can be merged. s4 is on mic and cannot be merged with either of them.
        document.segments = {segment("s1", "mic", "Kesto and KESTO again"),
                             segment("s2", "system", "hello", "spk:system:1"),
                             segment("s3", "system", "hi", "spk:system:2"),
                             segment("s4", "mic", "me", "spk:mic:1")};
        // Two notices for s1 on mic. Applying the "kesto" suggestion must drop only its own notice
        // and keep the "other" one.
        document.diagnostics.entries = {
            {"mic", TranscriptDiagnosticSeverity::info,
             TranscriptionDictionaryReviewSuggestion{"s1", "mic", "kesto", "Kestovy"}.message()},
            {"mic", TranscriptDiagnosticSeverity::info,
             TranscriptionDictionaryReviewSuggestion{"s1", "mic", "other", "Kestovy"}.message()},
        };
        // Writes pretty-printed JSON straight into the session directory; the artifact update
        // below is what makes the model look for transcript.json.
        std::ofstream(path()) << KestovyJSON::makeEncoder(true).encode(document);
        store->update("S", host::Date::fromSecondsSince1970(1e9), [](Recording& r) {
            r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", {}};
        });
    }
    std::filesystem::path path() const { return store->sessionDirectory("S") / "transcript.json"; }
    std::string bytes() const { return host::readFileContents(path()); }
    TranscriptDocument stored() const { return KestovyJSON::makeDecoder().decode<TranscriptDocument>(bytes()); }
    // Sets the sentinel "-" first so settle can tell a fresh result from an earlier message. The
    // operation must move the status away from "-", or settle keeps waiting.
    void awaitStatus(const std::function<void()>& operation) {
        model->setStatusMessage("-");
        operation();
        settle([&] { return model->statusMessage() != "-"; });
    }
};

TEST(TranscriptSuggestion, ReplacesTheFirstMatchAndSwapsTheNotice) {
    EditsFixture f;
    AppModel& model = f.make();
    ASSERT_EQ(model.selectedSessionID(), "S");
    // "kesto" occurs only in other cases: the first of them is replaced.
    f.awaitStatus([&] { model.applyTranscriptDictionarySuggestion("s1", "kesto", "Kestovy"); });
    EXPECT_EQ(model.statusMessage(), "辞書候補を適用しました");
    const TranscriptDocument document = f.stored();
    // Only the first case-insensitive match is replaced; the later "KESTO" keeps its text.
    EXPECT_EQ(document.segments[0].text, "Kestovy and KESTO again");
    // Still two entries: the applied suggestion's notice is removed and a manual-application
    // notice is appended after the untouched one.
    ASSERT_EQ(document.diagnostics.entries.size(), 2u);
    const TranscriptionDictionaryReviewSuggestion other{"s1", "mic", "other", "Kestovy"};
    EXPECT_EQ(document.diagnostics.entries[0].message, other.message());
    EXPECT_EQ(document.diagnostics.entries[1],
              (TranscriptDiagnostic{"mic", TranscriptDiagnosticSeverity::info, "辞書候補を手動適用: 「kesto」→「Kestovy」。"}));
    // The rewritten file must be readable and writable by its owner only, mode 0600.
    struct stat info {};
    ASSERT_EQ(::stat(f.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(TranscriptSuggestion, NoChangeIsToldAsSuchAndHeldSessionsAreRefused) {
    EditsFixture f;
    AppModel& model = f.make();
    const std::string before = f.bytes();
    // Two no-op inputs: a segment ID the document lacks, and a real segment without the matched
    // text.
    const struct {
        const char* segmentID;
        const char* matched;
    } unchanged[] = {{"missing", "kesto"}, {"s1", "absent"}};
    for (const auto& c : unchanged) {
        f.awaitStatus([&] { model.applyTranscriptDictionarySuggestion(c.segmentID, c.matched, "X"); });
        EXPECT_EQ(model.statusMessage(), "辞書候補を適用できませんでした");
        EXPECT_EQ(f.bytes(), before);
    }
    // Holding the session for summarizing makes the model refuse the edit before it writes
    // anything.
    f.store->beginSessionOperation("S", RecordingStoreSessionOperation::summarizing);
    f.awaitStatus([&] { model.applyTranscriptDictionarySuggestion("s1", "kesto", "Kestovy"); });
    EXPECT_EQ(model.statusMessage(), "この録音は別の処理中です");
    EXPECT_EQ(f.bytes(), before);
}

TEST(SpeakerEdits, RenameMarkAndMerge) {
    EditsFixture f;
    AppModel& model = f.make();

    // The trailing space in "Aki " is trimmed before the name is saved.
    f.awaitStatus([&] { model.renameSpeaker("S", "spk:system:1", "Aki "); });
    EXPECT_EQ(model.statusMessage(), "話者名を変更しました");
    EXPECT_EQ(f.stored().speakerNames->at("spk:system:1"), "Aki");
    // The preview that follows shows the document as saved.
    f.settle([&] { return model.contentPreviewBuildsEnded() >= model.contentPreviewGeneration(); });
    const auto& shown = model.selectedContentPreview().transcriptSegments;
    const auto renamed = std::find_if(shown.begin(), shown.end(), [](const auto& s) { return s.id == "s2"; });
    ASSERT_NE(renamed, shown.end());
    EXPECT_EQ(renamed->speakerLabel, "Aki");
    // A name of only spaces resets the speaker; with no names left, speakerNames is absent rather
    // than empty.
    f.awaitStatus([&] { model.renameSpeaker("S", "spk:system:1", "  "); });
    EXPECT_EQ(model.statusMessage(), "話者名をリセットしました");
    EXPECT_FALSE(f.stored().speakerNames);

    // Marking the same speaker again still reports success, so a repeat is not refused as a no-op.
    for (int i = 0; i < 2; ++i) {
        f.awaitStatus([&] { model.markSpeakerAsSelf("S", "spk:mic:1"); });
        EXPECT_EQ(model.statusMessage(), "「自分」に設定しました");
    }

    const std::string before = f.bytes();
    // spk:mic:1 and spk:system:1 sit on different channels, so the merge is refused and the file
    // stays byte-identical.
    f.awaitStatus([&] { model.mergeSpeakers("S", "spk:mic:1", "spk:system:1"); });
    EXPECT_EQ(model.statusMessage(), "話者を統合できませんでした（同じチャンネルの話者のみ統合できます）");
    EXPECT_EQ(f.bytes(), before);

    // The first speaker is folded into the second: s3 moves from spk:system:2 to spk:system:1.
    f.awaitStatus([&] { model.mergeSpeakers("S", "spk:system:2", "spk:system:1"); });
    EXPECT_EQ(model.statusMessage(), "話者を統合しました");
    EXPECT_EQ(f.stored().segments[2].speakerID, "spk:system:1");
    // The edit released "editing".
    EXPECT_NO_THROW(f.store->beginSessionOperation("S", RecordingStoreSessionOperation::exporting));
}

// An edit starts from the transcript the shown preview decoded only while the file keeps
// the identity it had when read: a file changed behind the preview, even to the same
// size, is read again, and the edit is made to what it holds now.
TEST(SpeakerEdits, AFileChangedBehindThePreviewIsReadAgain) {
    const struct {
        const char* name;
        bool inPlace;  // same inode, a later modification time; else replaced by a rename
    } cases[] = {{"replaced", false}, {"rewritten in place", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EditsFixture f;
        AppModel& model = f.make();
        // The preview must have decoded the segments before the file changes, otherwise there is
        // no earlier read to reuse.
        f.settle([&] {
            return !model.selectedContentPreview().isLoading && model.selectedContentPreview().transcriptSegmentCount > 0;
        });
        std::string text = f.bytes();
        const auto at = text.find("\"hello\"");
        ASSERT_NE(at, std::string::npos);
        // Overwrites the five letters after the opening quote with "hallo", so the file keeps its
        // exact size and size alone cannot reveal the change.
        text.replace(at + 1, 5, "hallo");
        struct stat before {};
        ASSERT_EQ(::stat(f.path().c_str(), &before), 0);
        if (c.inPlace) {
            std::ofstream(f.path(), std::ios::binary | std::ios::in | std::ios::out) << text;
            // Leaves the access time untouched and moves the modification time 10 seconds on, so
            // the in-place case keeps its inode and differs only in mtime and content.
            const timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec + 10, before.st_mtim.tv_nsec}};
            ASSERT_EQ(::utimensat(AT_FDCWD, f.path().c_str(), times, 0), 0);
        } else {
            host::writeFileAtomically(f.path(), text);
        }
        struct stat after {};
        ASSERT_EQ(::stat(f.path().c_str(), &after), 0);
        // Confirms each case reached the intended state: same size in both, and the same inode
        // only when written in place.
        ASSERT_EQ(after.st_size, before.st_size);
        ASSERT_EQ(after.st_ino == before.st_ino, c.inPlace);

        f.awaitStatus([&] { model.renameSpeaker("S", "spk:system:2", "Aki"); });
        EXPECT_EQ(model.statusMessage(), "話者名を変更しました");
        const TranscriptDocument stored = f.stored();
        // The edit keeps "hallo", so it started from the file's current text and not from the
        // preview's earlier "hello".
        EXPECT_EQ(stored.segments[1].text, "hallo");
        EXPECT_EQ(stored.speakerNames->at("spk:system:2"), "Aki");
    }
}

TEST(SpeakerEdits, RefusedWithoutTranscriptOrWhileHeld) {
    EditsFixture f;
    AppModel& model = f.make();
    // No awaitStatus here: the refusal for an unknown session must already be set when
    // renameSpeaker returns.
    model.renameSpeaker("missing", "spk:mic:1", "x");
    EXPECT_EQ(model.statusMessage(), "話者ラベルを編集できる文字起こしがありません");

    const std::string before = f.bytes();
    f.store->beginSessionOperation("S", RecordingStoreSessionOperation::summarizing);
    f.awaitStatus([&] { model.renameSpeaker("S", "spk:system:1", "Aki"); });
    EXPECT_EQ(model.statusMessage(), "この録音は別の処理中です");
    EXPECT_EQ(f.bytes(), before);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::test
