/*
 * Tests how libraryWindowInputs builds the library window's inputs from an AppModel. The recording
 * list is shared by pointer with the model. The selected record's detail drops its capture
 * warnings and notes and gets a bounded diagnostics listing instead. isListed waits for the first
 * library reload. HostileLibrary seeds the store with two local ready sessions, and
 * makeWithHostileShown selects the newer one and settles until its preview has loaded, so each
 * detail check runs against a finished preview.
 */
#include "AppModelFixture.hpp"

#include "KestovyUI/Model/LibraryDetailViewState.hpp"
#include "KestovyUI/Model/LibraryWindowInputs.hpp"

namespace kestovy::test {
namespace {
namespace KESTOVY_UNITY_ID {

// A calm session and, newer, one whose capture left thousands of warnings.
struct HostileLibrary : AppModelFixture {
    // Far more than maxShownContentDiagnostics, so the listing has to cut and report the rest as
    // moreCount.
    static constexpr std::size_t warningCount = 2'000;

    HostileLibrary() {
        // Times are offsets in seconds from one fixed base, so "hostile" is created 60 s after
        // "calm" and updated one second later.
        const auto at = [](double seconds) { return host::Date::fromSecondsSince1970(1'700'000'000 + seconds); };
        store->create("calm", RecordingStatus::ready, RecordingStorageLocation::local, at(0));
        store->create("hostile", RecordingStatus::ready, RecordingStorageLocation::local, at(60));
        store->update("hostile", at(61), [](Recording& r) {
            r.artifacts.micAudioPath = "mic.caf";
            r.captureDiagnostics.failureMessage = "System audio capture stopped unexpectedly.";
            r.captureDiagnostics.warnings.assign(warningCount, "System audio was silent for a while.");
            r.captureDiagnostics.notes.assign(warningCount, "重複したセグメントを除外しました。");
        });
    }

    AppModel& makeWithHostileShown() {
        AppModel& model = make();
        model.selectRecording("hostile");
        // settle runs posted work until the predicate holds. Both the session ID and !isLoading
        // are checked, so neither a preview still loading nor one left from an earlier selection
        // ends the wait.
        settle([&] {
            const RecordingContentPreview& preview = model.selectedContentPreview();
            return preview.sessionID == "hostile" && !preview.isLoading;
        });
        return model;
    }
};

TEST(LibraryWindowInputs, HoldTheModelsRecordsAndNoCopyOfAHostileRecordsMessages) {
    HostileLibrary f;
    AppModel& model = f.makeWithHostileShown();
    std::size_t warningsSeenByTest = 0;
    LibraryRecordingOperations operations;
    // Records the warning count it is handed, so the test can prove the processing check gets the
    // full record rather than the stripped detail copy.
    operations.canTranscribe = [&](const Recording& recording) {
        warningsSeenByTest = recording.captureDiagnostics.warnings.size();
        return true;
    };

    const LibraryWindowInputs in = libraryWindowInputs(model, operations);

    // The list is the model's own, not a copy of every record.
    EXPECT_EQ(in.recordings.get(), &model.recordings());
    // A second call yields the same pointer, so building inputs again copies no records while the
    // model's list is unchanged.
    EXPECT_EQ(libraryWindowInputs(model, operations).recordings.get(), in.recordings.get());

    // The selected record comes without the capture's warnings and notes, all else kept;
    // the pane gets them as a bounded listing.
    const auto selected = model.selectedRecording();
    ASSERT_TRUE(selected);
    ASSERT_EQ(selected->captureDiagnostics.warnings.size(), HostileLibrary::warningCount);
    ASSERT_TRUE(in.detail.recording);
    // Made from the model's own record by clearing only warnings and notes, so equality proves
    // every other field is kept, the failure message included.
    Recording expected = *selected;
    expected.captureDiagnostics.warnings.clear();
    expected.captureDiagnostics.notes.clear();
    EXPECT_EQ(*in.detail.recording, expected);
    EXPECT_TRUE(in.detail.contentPreview.diagnostics.empty());
    ASSERT_TRUE(in.detail.diagnosticsListing);
    EXPECT_EQ(in.detail.diagnosticsListing->shown.size(), maxShownContentDiagnostics);
    // 2,000 warnings plus the one failure message give 2,001 entries; the notes are not counted in
    // the listing.
    EXPECT_EQ(in.detail.diagnosticsListing->shown.size() + in.detail.diagnosticsListing->moreCount,
              HostileLibrary::warningCount + 1);  // and the failure

    // The processing tests still judge the whole record.
    EXPECT_TRUE(in.detail.canTranscribe);
    EXPECT_EQ(warningsSeenByTest, HostileLibrary::warningCount);
}

TEST(LibraryWindowInputs, ListedOnlyOnceTheFirstListingEnded) {
    HostileLibrary f;
    // Builds the model directly, without make(), so the first check can run before any reload has
    // been settled.
    f.settings = std::make_shared<AppSettingsModel>(f.executor, f.defaults, std::make_shared<StubLaunchAtLogin>());
    f.model = AppModel::make(f.dependencies());
    // Until the first library reload has ended, the inputs report the library as not yet listed.
    EXPECT_FALSE(libraryWindowInputs(*f.model, {}).isListed);
    f.settle([&] { return f.model->libraryReloadCount() >= 1; });
    EXPECT_TRUE(libraryWindowInputs(*f.model, {}).isListed);
}

TEST(LibraryWindowInputs, AChangedRecordComesInANewListAndEarlierInputsKeepTheirs) {
    HostileLibrary f;
    AppModel& model = f.makeWithHostileShown();
    const LibraryWindowInputs before = libraryWindowInputs(model, {});

    model.setRecordingCustomTitle("calm", std::string("新しいタイトル"));
    // The title change lands asynchronously; its status message marks when the update has reached
    // the model.
    f.settle([&] { return model.statusMessage() == "タイトルを更新しました"; });
    const LibraryWindowInputs after = libraryWindowInputs(model, {});

    // A changed record gives the model a new list object, while before still holds the old one, so
    // earlier inputs keep the old title.
    ASSERT_NE(after.recordings.get(), before.recordings.get());
    const auto calmIn = [](const LibraryWindowInputs& in) {
        // Dereferences the match directly, relying on "calm" being in every list built from this
        // fixture.
        return *std::find_if(in.recordings->begin(), in.recordings->end(),
                             [](const Recording& r) { return r.sessionID == "calm"; });
    };
    EXPECT_EQ(calmIn(before).customTitle, std::nullopt);
    EXPECT_EQ(calmIn(after).customTitle, "新しいタイトル");
    EXPECT_EQ(after.recordings.get(), &model.recordings());
    // The selection's detail follows the record it names in the new list.
    ASSERT_TRUE(after.detail.recording);
    // The detail is rebuilt from the new list and still strips the hostile record's warnings.
    EXPECT_EQ(after.detail.recording->sessionID, "hostile");
    EXPECT_TRUE(after.detail.recording->captureDiagnostics.warnings.empty());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::test
