// Real optional libraries cut short, as an interrupted upgrade leaves them, while a
// capture runs: each feature fails with its own error naming the damaged file, and the
// process and its capture go on. Each library is pointed at its copy before anything
// opens it, once per process.
#include "Host/AudioDevice/AudioCaptureEngine.hpp"
#include "Host/Defaults/UserDefaults.hpp"
#include "Host/Keychain/Keychain.hpp"
#include "Host/LazyLibrary/LazyLibrary.hpp"
#include "Host/Net/HttpClient.hpp"
#include "Host/Time/Date.hpp"
#include "KestovyAudioIO/AVAudioSampleReader.hpp"
#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyRecordingSummary/FoundationModelsMeetingSummaryGenerator.hpp"
#include "KestovyRecordingSummary/MeetingSummaryRecords.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace host::lazy {
// Declaring these process-wide library objects lets the test point them at damaged copies before
// the network, summary or decoding paths first open them.
extern LazyLibrary LazyCURLLibrary;
extern LazyLibrary LazyFFmpegLibrary;
}  // namespace host::lazy

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Always writes a 4096-byte copy under the library's own file name, because the expected reasons
// say "it holds 4096 bytes". If the source is shorter, EXPECT_EQ flags it, and the copy is padded
// with the zero bytes `head` started with.
fs::path copyCutShort(const fs::path& library, const fs::path& folder) {
    std::ifstream in(library, std::ios::binary);
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(in.gcount(), 4096) << library;
    const fs::path copy = folder / library.filename();
    std::ofstream(copy, std::ios::binary) << head;
    return copy;
}

// The system's audio, read on the private server's null sink for as long as it runs.
class RunningCapture {
public:
    // The tap is installed in the body, not the initializer, because it captures `this` and
    // touches mutex_ and frames_, which are initialized only after engine_. It is installed before
    // start() so the first buffer is counted.
    RunningCapture() : engine_(host::makePulseAudioCaptureEngineFactory()->makeEngine(
                           host::AudioCaptureSource::defaultOutputMonitor)) {
        // Buffers may arrive on a thread other than the test's, so frames_ changes under mutex_
        // and every waiter in deliversPast is woken to recheck its predicate.
        engine_->installTap(480, [this](const host::AudioBufferView& buffer) {
            const std::lock_guard lock(mutex_);
            frames_ += buffer.frameCount;
            delivered_.notify_all();
        });
        engine_->start();
    }
    // The destructor body runs before the members are destroyed, so the engine stops while the
    // tap's mutex_ and delivered_ still exist.
    ~RunningCapture() { engine_->stop(); }

    std::uint64_t frames() {
        const std::lock_guard lock(mutex_);
        return frames_;
    }
    // Returns false if frames_ has not passed `frames` within 10 seconds. The predicate also
    // covers spurious wakeups and a count that had already passed. For example, deliversPast(0) is
    // true once any buffer with frames has arrived.
    bool deliversPast(std::uint64_t frames) {
        std::unique_lock lock(mutex_);
        return delivered_.wait_for(lock, 10s, [&] { return frames_ > frames; });
    }
    double sampleRate() { return engine_->inputFormat().sampleRate; }

private:
    std::unique_ptr<host::AudioCaptureEngine> engine_;
    std::mutex mutex_;
    std::condition_variable delivered_;
    std::uint64_t frames_ = 0;
};

TEST(DamagedOptionalLibrary, FailsItsFeatureWhileACaptureGoesOn) {
    // Without the private server the capture below has nothing to read, so the test stops here.
    const char* pulse = std::getenv("KESTOVY_TEST_PULSE");
    ASSERT_TRUE(pulse && std::string(pulse) == "1") << "No private PulseAudio server: run the tests through scripts/test";
    const kestovy::test::TempDirectory folder;
    const fs::path curl = copyCutShort(KESTOVY_CURL_LIBRARY, folder.path());
    // Only the first FFmpeg file is swapped for its cut copy, and the rest stay whole. So the
    // decoding reason must name that copy.
    std::vector<std::string> ffmpeg{KESTOVY_FFMPEG_LIBRARIES};
    const fs::path avformat = copyCutShort(ffmpeg.front(), folder.path());
    ffmpeg.front() = avformat.string();
    // Both redirections happen before the capture starts and before any feature opens a library.
    host::lazy::LazyCURLLibrary.useFilesForTesting({curl.string()});
    host::lazy::LazyFFmpegLibrary.useFilesForTesting(ffmpeg);

    RunningCapture capture;
    // A first delivery shows the capture runs before any feature fails.
    ASSERT_TRUE(capture.deliversPast(0));

    {
        SCOPED_TRACE("network");
        host::HttpClient client(host::HttpClientOptions{});
        host::HttpRequest request;
        request.url = "https://example.invalid/";
        try {
            client.send(request, {}, {});
            ADD_FAILURE() << "no error thrown";
        } catch (const host::NetError& error) {
            EXPECT_EQ(error.code(), host::NetErrorCode::libraryUnavailable);
            // The expected text chains the layer's prefix, the loader's reason, the copy's path
            // and its 4096-byte size.
            EXPECT_NE(std::string(error.what()).find("The network library could not be loaded: libcurl could not be "
                                                     "loaded: " + curl.string() + " is cut short: it holds 4096 bytes"),
                      std::string::npos) << error.what();
        }
    }
    {
        SCOPED_TRACE("summary over a model on a loopback address");
        host::InMemoryUserDefaults defaults;
        // Plain http on a loopback address, so the generator goes through the same damaged libcurl
        // as the client above.
        defaults.setValue(kestovy::DefaultMeetingSummaryGenerator::baseURLKey, std::string("http://127.0.0.1:8080/v1"));
        defaults.setValue(kestovy::DefaultMeetingSummaryGenerator::modelNameKey, std::string("local"));
        host::InMemoryKeychain keychain;
        const auto generator = kestovy::DefaultMeetingSummaryGenerator::make(defaults, keychain);
        try {
            (void)generator->generateSummary(kestovy::TranscriptDocument{}, {}, host::Date{});
            ADD_FAILURE() << "no error thrown";
        } catch (const kestovy::MeetingSummaryGenerationError& error) {
            EXPECT_EQ(error.kind(), kestovy::MeetingSummaryGenerationError::Kind::modelUnavailable);
            EXPECT_NE(error.message().find("libcurl could not be loaded: " + curl.string() + " is cut short"),
                      std::string::npos) << error.message();
            // The message must carry no "https" text at all; the configured base URL is plain
            // http.
            EXPECT_EQ(error.message().find("https"), std::string::npos) << error.message();
        }
    }
    {
        SCOPED_TRACE("reading a compressed audio file");
        // Any file that is not PCM goes to the decoder; the file is not to blame.
        std::ofstream(folder.path() / "mic.m4a") << "compressed audio";
        try {
            (void)kestovy::AVAudioSampleReader::descriptor(folder.path() / "mic.m4a");
            ADD_FAILURE() << "no error thrown";
        } catch (const kestovy::AudioIOError& error) {
            // The failure must be classed as an unsupported format, with the loader's reason
            // naming the cut first file.
            EXPECT_EQ(error.errorCase(), kestovy::AudioIOError::Case::unsupportedFormat);
            EXPECT_NE(error.description().find("Unsupported audio format: FFmpeg could not be loaded: " +
                                               avformat.string() + " is cut short"),
                      std::string::npos) << error.description();
        }
    }

    // Half a second more of audio after every failure.
    const auto afterFailures = capture.frames();
    // Half a second in frames. At 48000 Hz that is 24000 frames past the count taken after the
    // last failure, truncated by the cast.
    EXPECT_TRUE(capture.deliversPast(afterFailures + static_cast<std::uint64_t>(capture.sampleRate() / 2)));
}

}  // namespace
