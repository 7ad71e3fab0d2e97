// A library left by a crash, recovered and converted the way the application does at
// launch, compared with checked-in records.

#include "KestovyRecordingCapture/RecordingAudioRecoveryService.hpp"
#include "KestovyRecordingCapture/RecordingAudioTranscodeService.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyAudioIO/AudioFloatReader.hpp"
#include "RecoveryFixture/AudioFixtures.hpp"
#include "RecoveryFixture/RecoveryLibraryFixture.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using fixture::RecoveryLibrary;

// Checked-in records live under the fixtures directory, one JSON file per session.
const std::filesystem::path goldenFolder = std::filesystem::path(KESTOVY_FIXTURES_DIR) / "RecoveryLibrary";

// Replaces every occurrence. The search resumes after the inserted text, so a replacement that
// contains `from` is not rescanned; the test replaces the library root with "$LIBRARY".
std::string replacingAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Runs ffprobe through a shell pipe and returns its raw output, the first audio stream's codec
// name with a trailing newline. It returns an empty string if the pipe cannot be opened.
std::string codecOf(const std::filesystem::path& file) {
    const std::string command = "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of csv=p=0 '"
        + file.string() + "'";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        ::pclose(pipe);
    }
    return output;
}

TEST(RecoveryAcceptance, CrashedLibraryIsRecoveredAndConverted) {
    test::TempDirectory temp;
    const std::filesystem::path root = temp / "Library";
    RecoveryLibrary::build(root, temp / "outside");
    RecordingStore store(root);

    // Recovery runs at the fixture's fixed time, so stamped records can match the checked-in ones.
    const RecordingAudioRecoveryServiceResult result =
        RecordingAudioRecoveryService(store).recoverInterruptedSessions(RecoveryLibrary::recoveredAt);
    const auto ids = [](const std::vector<Recording>& records) {
        std::vector<std::string> out;
        for (const Recording& r : records) out.push_back(r.sessionID);
        return out;
    };
    // Four sessions are recovered; the failed session is recovered but not among the three
    // repaired ones.
    EXPECT_EQ(ids(result.recovered), (std::vector<std::string>{RecoveryLibrary::failedSession, RecoveryLibrary::m4aSession,
                                                               RecoveryLibrary::cafSession, RecoveryLibrary::wavSession}));
    EXPECT_EQ(ids(result.repaired), (std::vector<std::string>{RecoveryLibrary::m4aSession, RecoveryLibrary::cafSession,
                                                              RecoveryLibrary::wavSession}));
    EXPECT_TRUE(result.failures.empty());
    EXPECT_TRUE(result.skippedProtectedSessionIDs.empty());

    // Converts each repaired session, as the application does after recovery, at the same fixed
    // time.
    RecordingAudioTranscodeService transcoder(store);
    for (const Recording& repaired : result.repaired) {
        transcoder.transcodeSessionAudioToALAC(repaired.sessionID, RecoveryLibrary::recoveredAt);
    }

    // With KESTOVY_UPDATE_GOLDEN set, each golden file is rewritten first, so the comparison that
    // follows only checks the update.
    const bool updating = std::getenv("KESTOVY_UPDATE_GOLDEN") != nullptr;
    for (const std::string& id : RecoveryLibrary::sessionIDs()) {
        // The temporary library's absolute path is replaced so that the record does not depend on
        // where the test runs.
        const std::string record = replacingAll(test::readFile(store.metadataURL(id)), root.string(), "$LIBRARY");
        const std::filesystem::path golden = goldenFolder / (id + ".json");
        if (updating) test::writeFile(golden, record);
        EXPECT_EQ(record, test::readFile(golden)) << id;
    }

    for (const auto& [id, track] : {std::pair{RecoveryLibrary::wavSession, "mic.m4a"},
                                    std::pair{RecoveryLibrary::cafSession, "speaker.m4a"},
                                    std::pair{RecoveryLibrary::m4aSession, "speaker.m4a"}}) {
        // The expected newline is part of ffprobe's csv output.
        EXPECT_EQ(codecOf(store.artifactURL(id, track)), "alac\n") << id;
    }

    // The rebuilt track is segments 1, 3, 9 and 10 in that order: one unbroken tone.
    fixture::writeTone(temp / "expected.wav", 24000);
    EXPECT_EQ(AudioFloatReader(store.artifactURL(RecoveryLibrary::m4aSession, "speaker.m4a")).read(),
              AudioFloatReader(temp / "expected.wav").read());

    // Working entries are gone; files that only look alike, and what a symlink among
    // them pointed to, are not.
    for (const std::string& id : RecoveryLibrary::sessionIDs()) {
        // Scans each session directory for names matching the working-file patterns that recovery
        // and conversion create.
        for (const auto& entry : std::filesystem::directory_iterator(store.sessionDirectory(id))) {
            const std::string name = entry.path().filename();
            EXPECT_FALSE(name.starts_with(".mic-clean.tmp-") || name.find(".partial") != std::string::npos
                         || name.ends_with(".recovery") || name.find(".recovered.") != std::string::npos
                         || name.ends_with(".tmp") || name.ends_with(".tmp.m4a"))
                << id << "/" << name;
        }
    }
    const std::filesystem::path cleaned = store.sessionDirectory(RecoveryLibrary::micCleanSession);
    EXPECT_TRUE(std::filesystem::exists(cleaned / "mic-clean.wav"));
    // .mic-clean.wav only resembles a working name and must survive.
    EXPECT_TRUE(std::filesystem::exists(cleaned / ".mic-clean.wav"));
    // A file outside the library, reached through a symlink in a session, is left in place.
    EXPECT_TRUE(std::filesystem::exists(temp / "outside" / "keep.txt"));
    // The unreadable tracks stay for the user to inspect; the converted sources are gone.
    EXPECT_TRUE(std::filesystem::exists(store.artifactURL(RecoveryLibrary::cafSession, "mic.caf")));
    EXPECT_FALSE(std::filesystem::exists(store.artifactURL(RecoveryLibrary::cafSession, "speaker.caf")));
    EXPECT_FALSE(std::filesystem::exists(store.artifactURL(RecoveryLibrary::wavSession, "mic.wav")));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
