/*
 * Exercises the content preview from files on disk up to the application model's loading of it. A
 * fixture built on AppModelFixture creates sessions in the store, writes JSON documents into their
 * folders and records the matching artifact entries; its build runs makeContentPreview on the
 * freshly loaded recording. The builder tests check what each document contributes, and that an
 * unreadable, linked, FIFO or oversized file becomes one diagnostic while the rest stays. They
 * also check when a decoded transcript may stand in for its file, and how waveform buckets and
 * dictionary suggestions are derived. The load tests replace the model's build hook to count, gate
 * or fail builds and check which result is published.
 */
#include "AppModelFixture.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyAudioIO/WaveformDisplayBuckets.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyProofreading/ProofreadingArtifactStore.hpp"
#include "KestovyUI/Model/ContentPreviewBuilder.hpp"
#include "Support/HostileFiles.hpp"

#include <filesystem>
#include <fstream>

namespace kestovy::test {
namespace {
namespace KESTOVY_UNITY_ID {

using Severity = RecordingContentDiagnosticSeverity;

TranscriptSegment segment(std::string id, std::string channel, double start, double end, std::string text,
                          std::optional<std::string> speaker = std::nullopt) {
    TranscriptSegment s;
    s.id = std::move(id);
    s.channelID = std::move(channel);
    s.startTime = start;
    s.endTime = end;
    s.text = std::move(text);
    s.speakerID = std::move(speaker);
    return s;
}

struct PreviewFixture : AppModelFixture {
    // Dates are fixed offsets from one base time, so createdAt values decide which session is
    // newest and every update is stamped at(1).
    host::Date at(double seconds) const { return host::Date::fromSecondsSince1970(1'700'000'000 + seconds); }

    Recording addSession(const std::string& id, double createdAt = 0) {
        return store->create(id, RecordingStatus::ready, RecordingStorageLocation::local, at(createdAt));
    }
    void writeFile(const std::string& id, const std::string& name, const std::string& text) {
        // Written straight into the session folder without touching the record; callers add the
        // artifact entry separately.
        std::ofstream(store->sessionDirectory(id) / name, std::ios::binary) << text;
    }
    template <class Document>
    void writeDocument(const std::string& id, const std::string& name, const Document& document) {
        writeFile(id, name, KestovyJSON::makeEncoder(true).encode(document));
    }
    void update(const std::string& id, const std::function<void(Recording&)>& change) {
        store->update(id, at(1), change);
    }
    void withTranscript(const std::string& id, const TranscriptDocument& document) {
        writeDocument(id, "transcript.json", document);
        // The entry carries a default date; only its file name matters to the preview here.
        update(id, [](Recording& r) { r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", {}}; });
    }
    void withTranscriptEntryOnly(const std::string& id) {
        // Records a transcript entry with no file written, so the preview's read of it fails.
        update(id, [](Recording& r) { r.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", {}}; });
    }
    void withSummary(const std::string& id, std::string title) {
        RecordingSummaryDocument summary;
        summary.sessionID = id;
        summary.title = std::move(title);
        summary.sections = {{"s1", "Topic", "Body"}};
        summary.final.markdown = "# Final";
        writeDocument(id, "summary.json", summary);
        update(id, [](Recording& r) { r.artifacts.summary = RecordingSummaryArtifacts{"summary.json", {}}; });
    }
    // Raw text lets a test store a broken waveform under the name the record points to.
    void withWaveform(const std::string& id, std::optional<std::string> rawText = std::nullopt) {
        if (rawText) {
            writeFile(id, "waveform.json", *rawText);
        } else {
            writeDocument(id, "waveform.json", waveform());
        }
        update(id, [](Recording& r) { r.artifacts.waveform = RecordingWaveformArtifacts{"waveform.json", {}}; });
    }
    // 200 one-second buckets at sample rate 100 with one channel; one bucket value cycles over
    // seven steps so the buckets are not all equal.
    static WaveformBucketsDocument waveform() {
        WaveformBucketsDocument document;
        document.sampleRate = 100;
        document.channelCount = 1;
        document.bucketDurationSeconds = 1;
        for (std::int64_t i = 0; i < 200; ++i) {
            document.buckets.push_back({i, i * 100, 100, 100.0 * (0.01 + 0.001 * static_cast<double>(i % 7)), 0.2});
        }
        return document;
    }
    void withRevision(const std::string& id) {
        ProofreadingRevisionDocument revision;
        revision.revisionID = "rev-1";
        revision.segments.push_back({"a", std::nullopt, 0, 1, std::nullopt, "えー今日は", "今日は"});
        // Written through the proofreading store so the preview finds it where that store keeps
        // revisions.
        ProofreadingArtifactStore::writeRevision(revision, id, *store);
    }

    std::optional<RecordingContentPreview> build(const std::string& id,
                                                 const std::vector<TranscriptionDictionaryEntry>& entries = {}) {
        // Loads the record afresh on every call so updates made since are seen.
        return makeContentPreview(store->load(id), *store, entries);
    }
};

TEST(ContentPreviewBuild, ReadsEveryDocumentIntoThePreview) {
    PreviewFixture f;
    f.addSession("S");
    TranscriptDocument transcript;
    transcript.sessionID = "S";
    transcript.channels["mic"].label = "Mic";
    transcript.channels["system"].label = "System";
    // Equal starts go by channel; a diarized speaker is kept, a plain one is not.
    transcript.segments = {segment("b", "system", 0, 1, "hello", "spk:system:1"), segment("a", "mic", 0, 1, "えー今日は", "me"),
                           segment("c", "mic", 75.4, 130.5, "kesto meeting")};
    f.withTranscript("S", transcript);
    f.withSummary("S", "Weekly");
    f.withWaveform("S");
    f.withRevision("S");
    TranscriptionDictionaryEntry entry;
    entry.id = "e1";
    entry.surface = "Kestovy";
    entry.aliases = {"kesto"};

    // The entry has no locale, so it is searched under the default ja-JP, and its alias kesto in
    // segment c is offered as Kestovy.
    const auto preview = f.build("S", {entry});
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->sessionID, "S");
    EXPECT_FALSE(preview->isLoading);
    ASSERT_EQ(preview->transcriptSegmentCount, 3u);
    ASSERT_EQ(preview->transcriptSegments.size(), 3u);
    EXPECT_EQ(preview->transcriptSegments[0].id, "a");
    EXPECT_EQ(preview->transcriptSegments[1].id, "b");
    // a's plain speaker "me" is dropped and b's diarized "spk:system:1" is kept, which is also
    // what sets hasDiarizedSpeakers.
    EXPECT_FALSE(preview->transcriptSegments[0].speakerID);
    EXPECT_EQ(preview->transcriptSegments[1].speakerID, "spk:system:1");
    EXPECT_TRUE(preview->hasDiarizedSpeakers);
    EXPECT_EQ(preview->transcriptSegments[2].timeRange, "1:15-2:11");
    ASSERT_EQ(preview->transcriptSegments[2].dictionarySuggestions.size(), 1u);
    EXPECT_EQ(preview->transcriptSegments[2].dictionarySuggestions[0].replacementText, "Kestovy");
    EXPECT_EQ(preview->summaryTitle, "Weekly");
    EXPECT_EQ(preview->summarySections.size(), 1u);
    EXPECT_EQ(preview->summaryMarkdown, "# Final");
    // The 200 stored buckets are reduced to 96 for display.
    EXPECT_EQ(preview->waveformBuckets.size(), 96u);
    EXPECT_EQ(preview->proofreadingRevisionID, "rev-1");
    EXPECT_EQ(preview->proofreadingUtterances.size(), 1u);
    EXPECT_TRUE(preview->diagnostics.empty());
}

TEST(ContentPreviewBuild, AnUnreadableDocumentBecomesOneDiagnosticAndTheRestStays) {
    PreviewFixture f;
    f.addSession("S");
    f.withTranscriptEntryOnly("S");  // the file is missing
    f.withSummary("S", "Kept");
    f.withWaveform("S");
    f.withRevision("S");
    auto preview = f.build("S");
    ASSERT_TRUE(preview);
    // Only the missing transcript is reported. The summary, waveform and proofreading text still
    // load, but utterances need the transcript and stay empty.
    EXPECT_EQ(preview->diagnostics, (std::vector<RecordingContentDiagnostic>{
                                        {"文字起こしを読み込めませんでした。", Severity::error, "transcript-load-S"}}));
    EXPECT_TRUE(preview->transcriptSegments.empty());
    EXPECT_TRUE(preview->proofreadingUtterances.empty());
    EXPECT_EQ(preview->summaryTitle, "Kept");
    EXPECT_EQ(preview->waveformBuckets.size(), 96u);
    EXPECT_EQ(preview->proofreadingText, "今日は");
    EXPECT_EQ(preview->proofreadingSegments.size(), 1u);

    // A waveform that is not JSON and a summary that is JSON of the wrong shape each add a
    // diagnostic. The summary's is an error and the waveform's a warning, listed after the
    // transcript's.
    f.withWaveform("S", "{not json");
    f.writeFile("S", "summary.json", "[]");
    preview = f.build("S");
    ASSERT_TRUE(preview);
    EXPECT_TRUE(preview->waveformBuckets.empty());
    EXPECT_EQ(preview->diagnostics,
              (std::vector<RecordingContentDiagnostic>{
                  {"文字起こしを読み込めませんでした。", Severity::error, "transcript-load-S"},
                  {"要約を読み込めませんでした。", Severity::error, "summary-load-S"},
                  {"波形を読み込めませんでした。", Severity::warning, "waveform-load-S"},
              }));
}

TEST(ContentPreviewBuild, ReadsNoDocumentThroughALink) {
    PreviewFixture f;
    f.addSession("S");
    f.addSession("T");
    TranscriptDocument transcript;
    transcript.segments = {segment("x", "mic", 0, 1, "secret")};
    f.writeDocument("T", "transcript.json", transcript);
    // S's transcript.json is a symbolic link to T's real document. The build is expected not to
    // follow it, so S shows no segments and reports a load failure.
    std::filesystem::create_symlink(f.store->sessionDirectory("T") / "transcript.json",
                                    f.store->sessionDirectory("S") / "transcript.json");
    f.withTranscriptEntryOnly("S");
    const auto preview = f.build("S");
    ASSERT_TRUE(preview);
    EXPECT_TRUE(preview->transcriptSegments.empty());
    ASSERT_EQ(preview->diagnostics.size(), 1u);
    EXPECT_EQ(preview->diagnostics[0].id, "transcript-load-S");
}

// A transcript or summary that is a FIFO, or far larger than any document the
// application writes, is refused without blocking and without being read.
TEST(ContentPreviewBuild, HostileDocumentsAreRefusedUnread) {
    PreviewFixture f;
    f.addSession("S");
    f.withTranscriptEntryOnly("S");
    f.withSummary("S", "Kept");
    const std::filesystem::path folder = f.store->sessionDirectory("S");
    // In the FIFO pass the named document is a FIFO and the other an oversized sparse file. In the
    // second pass both are oversized, so its two iterations test the same case.
    for (const bool fifo : {true, false}) {
        for (const char* name : {"transcript.json", "summary.json"}) {
            std::filesystem::remove(folder / "transcript.json");
            std::filesystem::remove(folder / "summary.json");
            for (const char* document : {"transcript.json", "summary.json"}) {
                if (fifo && document == std::string(name)) {
                    makeFIFO(folder / document);
                } else {
                    // Sparse, so one byte over the store's limit costs no disk space; only its
                    // size can tell it apart.
                    makeSparseFile(folder / document, RecordingStore::maximumDocumentByteCount + 1);
                }
            }
            const std::uint64_t before = bytesReadSoFar();
            const auto preview = f.build("S");
            // Under 1 MiB read for the whole build shows neither file's contents were read.
            EXPECT_LT(bytesReadSoFar() - before, std::uint64_t{1} << 20) << name;
            ASSERT_TRUE(preview);
            EXPECT_EQ(preview->diagnostics,
                      (std::vector<RecordingContentDiagnostic>{
                          {"文字起こしを読み込めませんでした。", Severity::error, "transcript-load-S"},
                          {"要約を読み込めませんでした。", Severity::error, "summary-load-S"},
                      }));
        }
    }
}

// A transcript held decoded stands in for the file only while the file is the one it
// was read or written as; anything else reads the file.
TEST(ContentPreviewBuild, ADecodedTranscriptIsUsedOnlyForItsUnchangedFile) {
    PreviewFixture f;
    f.addSession("S");
    TranscriptDocument onDisk;
    onDisk.sessionID = "S";
    onDisk.segments = {segment("a", "mic", 0, 1, "from the file")};
    f.withTranscript("S", onDisk);
    TranscriptDocument held = onDisk;
    held.segments[0].text = "held";
    // Builds a held transcript for the given session and path, carrying the current file's
    // identity, with text differing from the file so the output tells which was used.
    const auto decoded = [&](std::string sessionID, std::string jsonPath) {
        auto result = std::make_shared<DecodedTranscript>();
        result->sessionID = std::move(sessionID);
        result->jsonPath = std::move(jsonPath);
        result->identity = *host::FolderReader(f.store->sessionDirectory("S")).identity("transcript.json");
        result->document = std::make_shared<TranscriptDocument>(held);
        return std::shared_ptr<const DecodedTranscript>(std::move(result));
    };
    const auto shownText = [&](const std::shared_ptr<const DecodedTranscript>& given) {
        // Passes an empty dictionary and a default stop token before the held transcript; an empty
        // string means no single segment was shown.
        const auto preview = makeContentPreview(f.store->load("S"), *f.store, {}, {}, given);
        return preview && preview->transcriptSegments.size() == 1 ? preview->transcriptSegments[0].text : "";
    };
    // Only a matching session, path and identity lets the held document stand in; a null one
    // always reads the file.
    EXPECT_EQ(shownText(decoded("S", "transcript.json")), "held");
    EXPECT_EQ(shownText(decoded("T", "transcript.json")), "from the file");
    EXPECT_EQ(shownText(decoded("S", "other.json")), "from the file");
    EXPECT_EQ(shownText(nullptr), "from the file");

    // The build hands back what it showed: the file as read, with its identity, or the
    // held transcript that stood in for it.
    std::shared_ptr<const DecodedTranscript> shown;
    // With nothing held, shown receives the document decoded from the file, together with the
    // file's identity.
    ASSERT_TRUE(makeContentPreview(f.store->load("S"), *f.store, {}, {}, nullptr, &shown));
    ASSERT_TRUE(shown && shown->document);
    EXPECT_EQ(*shown->document, onDisk);
    EXPECT_EQ(shown->identity, *host::FolderReader(f.store->sessionDirectory("S")).identity("transcript.json"));
    const auto current = decoded("S", "transcript.json");
    ASSERT_TRUE(makeContentPreview(f.store->load("S"), *f.store, {}, {}, current, &shown));
    // When the held transcript is used, the very same shared object is handed back.
    EXPECT_EQ(shown, current);

    // Replaced by another writer since (same size, so only the identity tells).
    const auto stale = decoded("S", "transcript.json");
    // Same length as "from the file", so the file's size stays the same and only the identity
    // differs after the atomic rewrite.
    onDisk.segments[0].text = "from the fil2";
    host::writeFileAtomically(f.store->sessionDirectory("S") / "transcript.json",
                              KestovyJSON::makeEncoder(true).encode(onDisk));
    EXPECT_EQ(shownText(stale), "from the fil2");
}

TEST(ContentPreviewBuild, WaveformProfileFollowsTheDuration) {
    PreviewFixture f;
    f.addSession("S");
    f.withWaveform("S");
    const auto document = PreviewFixture::waveform();
    const struct {
        std::optional<double> duration;
        double expectedDuration;
        WaveformDisplayBucketProfile profile;
    } cases[] = {
        {3600, 3600, WaveformDisplayBucketProfile::longSession},
        {3599.9, 3599.9, WaveformDisplayBucketProfile::standard},
        {std::nullopt, 200, WaveformDisplayBucketProfile::standard},  // bucket duration x count
    };
    // 3600 seconds already picks the long-session profile and 3599.9 does not. With no recorded
    // duration, the expected length is bucket duration times bucket count: 1 × 200 = 200.
    for (const auto& c : cases) {
        f.update("S", [&](Recording& r) { r.durationSeconds = c.duration; });
        const auto preview = f.build("S");
        ASSERT_TRUE(preview);
        EXPECT_EQ(preview->waveformBuckets,
                  WaveformBucketBuilder::displayBuckets(document.buckets, 100, 1, c.expectedDuration, 96, c.profile));
    }
}

TEST(ContentPreviewBuild, SuggestionsPerLocaleListedOnce) {
    TranscriptionDictionaryEntry anyLocale;
    anyLocale.id = "e1";
    anyLocale.surface = "Kestovy";
    anyLocale.aliases = {"kesto"};
    TranscriptionDictionaryEntry english = anyLocale;
    english.id = "e2";
    english.surface = "Sonavera";
    english.aliases = {"sona"};
    english.locale = "en-US";

    TranscriptDocument transcript;
    transcript.segments = {segment("s1", "mic", 0, 1, "kesto and sona")};
    // Without channel locales only "ja-JP" is searched: the English entry stays out.
    auto found = dictionarySuggestions(&transcript, {anyLocale, english});
    ASSERT_EQ(found["s1"].size(), 1u);
    // The id joins the segment id, the matched alias and the surface with 0x1F separators.
    EXPECT_EQ(found["s1"][0].id, "s1\x1f" "kesto\x1f" "Kestovy");

    transcript.channels["mic"].locale = "ja-JP";
    transcript.channels["system"].locale = "en-US";
    found = dictionarySuggestions(&transcript, {anyLocale, english});
    ASSERT_EQ(found["s1"].size(), 2u);  // "Kestovy" found under both locales, listed once
    EXPECT_EQ(found["s1"][1].replacementText, "Sonavera");
    // A null transcript gives no suggestions at all.
    EXPECT_TRUE(dictionarySuggestions(nullptr, {anyLocale}).empty());
}

TEST(ContentPreviewLoad, SelectionRulesAndNothingToLoad) {
    PreviewFixture f;
    // "empty" is created later, so it is the newest and is selected when the model is made.
    f.addSession("empty", 2);
    f.addSession("full", 1);
    f.withSummary("full", "Summary");
    f.update("empty", [](Recording& r) { r.captureDiagnostics.failureMessage = "device lost"; });
    std::atomic<int> builds{0};
    // Wraps the real builder only to count how many builds the model starts.
    f.buildContentPreview = [&](const Recording& r, RecordingStore& s, const auto& e, std::stop_token t,
                                const auto& decoded, auto* shown) {
        ++builds;
        return makeContentPreview(r, s, e, t, decoded, shown);
    };
    AppModel& model = f.make();

    // The newest ("empty") names no file: not loading, no task; what its capture said is
    // still shown (a start that failed before any audio keeps no file).
    RecordingContentPreview nothing;
    nothing.sessionID = "empty";
    nothing.diagnostics = {{"device lost", RecordingContentDiagnosticSeverity::error, "capture-failure-empty"}};
    EXPECT_EQ(model.selectedContentPreview(), nothing);
    // A recording naming no file gets a preview holding only its capture failure, and no build is
    // started for it.
    EXPECT_EQ(builds, 0);

    model.selectRecording("full");
    EXPECT_TRUE(model.selectedContentPreview().isLoading);
    EXPECT_EQ(model.selectedContentPreview().sessionID, "full");
    // Selecting a recording with a summary shows a loading preview for it until the background
    // build publishes.
    f.settle([&] { return !model.selectedContentPreview().isLoading; });
    EXPECT_EQ(model.selectedContentPreview().summaryTitle, "Summary");

    const auto generation = model.contentPreviewGeneration();
    // An id not in the list changes neither the selection nor the preview generation.
    model.selectRecording("not-listed");
    EXPECT_EQ(model.selectedSessionID(), "full");
    EXPECT_EQ(model.contentPreviewGeneration(), generation);

    f.store->deleteSession("full");
    f.store->deleteSession("empty");
    // With every session deleted, a reload leaves nothing selected and the preview empty.
    model.reloadRecordings();
    f.settle([&] { return model.libraryReloadCount() >= 2; });
    EXPECT_FALSE(model.selectedSessionID());
    EXPECT_EQ(model.selectedContentPreview(), RecordingContentPreview::empty);
}

TEST(ContentPreviewLoad, OnlyTheNewestLoadPublishes) {
    PreviewFixture f;
    f.addSession("A", 2);
    f.addSession("B", 1);
    f.withSummary("A", "First A");
    f.withSummary("B", "B");
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Gate>> gates;  // by summary title read at build start
    std::atomic<int> stoppedBuilds{0};
    std::atomic<std::uint64_t> builds{0};
    // Builds without the stop token so each runs to its end, then blocks on the gate keyed by the
    // summary title it read. It counts builds that were asked to stop by the time they return.
    f.buildContentPreview = [&](const Recording& r, RecordingStore& s, const auto& e, std::stop_token t,
                                const auto&, auto*) {
        ++builds;
        auto preview = makeContentPreview(r, s, e, {});
        std::shared_ptr<Gate> gate;
        {
            const std::lock_guard lock(mutex);
            // A build racing the summary's rewrite below may read it half-written: no title.
            if (preview->summaryTitle) {
                if (auto found = gates.find(*preview->summaryTitle); found != gates.end()) gate = found->second;
            }
        }
        if (gate) gate->wait();
        if (t.stop_requested()) ++stoppedBuilds;
        return preview;
    };
    const auto firstA = f.gate();
    gates["First A"] = firstA;
    // The first build for A reads "First A" and blocks on that gate.
    AppModel& model = f.make();
    ASSERT_EQ(model.selectedSessionID(), "A");
    EXPECT_TRUE(model.selectedContentPreview().isLoading);

    // Reselecting mid-load: the first load of A is never published.
    model.selectRecording("B");
    // B's build has no gate, so it publishes while A's first build is still blocked.
    f.settle([&] { return !model.selectedContentPreview().isLoading; });
    EXPECT_EQ(model.selectedContentPreview().summaryTitle, "B");

    // A load begun before an edit that ends after the newer one does not replace it.
    model.selectRecording("A");
    // The reselection's build may already have read "First A" and blocked. The explicit reload
    // after the rewrite reads "Second A", which has no gate, and finishes first.
    f.withSummary("A", "Second A");
    model.loadSelectedContentPreview();
    f.settle([&] { return !model.selectedContentPreview().isLoading; });
    EXPECT_EQ(model.selectedContentPreview().summaryTitle, "Second A");
    // Releasing lets the blocked builds return late. Waiting until every started build has ended
    // shows that none of them replaced the newer preview.
    firstA->release();
    f.settle([&] { return model.contentPreviewBuildsEnded() == builds; });
    EXPECT_GE(stoppedBuilds, 1);  // the superseded build was told to stop
    EXPECT_EQ(model.selectedContentPreview().summaryTitle, "Second A");
}

TEST(ContentPreviewLoad, AFailedBuildPublishesItsDescription) {
    PreviewFixture f;
    f.addSession("S");
    f.withSummary("S", "x");
    // Every build throws, so the model has nothing to show but the exception's text.
    f.buildContentPreview = [](const Recording&, RecordingStore&, const auto&, std::stop_token, const auto&,
                               auto*) -> std::optional<RecordingContentPreview> {
        throw std::runtime_error("disk gone");
    };
    AppModel& model = f.make();
    f.settle([&] { return model.selectedContentPreview().errorMessage.has_value(); });
    RecordingContentPreview failed;
    failed.sessionID = "S";
    failed.errorMessage = "disk gone";
    // The published preview matches one carrying just the session id and the error text, with
    // everything else left at its defaults.
    EXPECT_EQ(model.selectedContentPreview(), failed);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::test
