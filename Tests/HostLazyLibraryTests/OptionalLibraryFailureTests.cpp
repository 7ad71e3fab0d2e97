// Each optional library, missing or lacking a function, fails its feature with that
// layer's own error naming the library, and the process goes on. Each library is pointed
// at a file that cannot serve it before anything opens it, once per process.
#include "Host/AudioDevice/AudioCaptureEngine.hpp"
#include "Host/AudioDevice/AudioPlaybackSink.hpp"
#include "Host/DSP/Blas.hpp"
#include "Host/Keychain/Keychain.hpp"
#include "Host/LazyLibrary/LazyLibrary.hpp"
#include "Host/Media/AudioDecoder.hpp"
#include "Host/Media/MediaError.hpp"
#include "Host/Net/HttpClient.hpp"
#include "Host/Process/Archive.hpp"
#include "Host/Text/LanguageRecognition.hpp"
#include "Host/Text/TextError.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace host::lazy {
// These are the process-wide objects behind each feature. Every one is redirected before its
// feature is first used below.
extern LazyLibrary LazyCURLLibrary;
extern LazyLibrary LazyArchiveLibrary;
extern LazyLibrary LazySecretLibrary;
extern LazyLibrary LazyPulseLibrary;
extern LazyLibrary LazyWebRTCAudioProcessingLibrary;
extern LazyLibrary LazyCLD2Library;
extern LazyLibrary LazyFFmpegLibrary;
extern LazyLibrary LazyOpenBLASLibrary;
}  // namespace host::lazy

namespace {
namespace KESTOVY_UNITY_ID {

// A file name the test expects no search to find, so opening fails with "could not be loaded".
constexpr const char* absent = "libkestovy-absent.so.1";
constexpr const char* lacking = KESTOVY_LAZY_PROBE;  // opens, exports none of their functions

// `what` of the error the call throws, or a failure when it throws none.
template <class Error, class Call>
std::string errorOf(Call call) {
    // Only an `Error` is caught. An exception of any other type leaves the test uncaught.
    try {
        call();
    } catch (const Error& error) {
        return error.what();
    }
    // The empty string returned here also fails the callers' find checks, so a missing throw shows
    // up twice.
    ADD_FAILURE() << "no error thrown";
    return {};
}

TEST(OptionalLibraryFailure, EachFeatureFailsWithItsOwnErrorAndTheProcessGoesOn) {
    host::lazy::LazyCURLLibrary.useFilesForTesting({absent});
    host::lazy::LazyArchiveLibrary.useFilesForTesting({lacking});
    // The file lists differ in length per object: two entries for the secret library and four for
    // FFmpeg. Each entry is either the absent name or the probe.
    host::lazy::LazySecretLibrary.useFilesForTesting({lacking, lacking});
    host::lazy::LazyPulseLibrary.useFilesForTesting({absent});
    host::lazy::LazyWebRTCAudioProcessingLibrary.useFilesForTesting({lacking});
    host::lazy::LazyCLD2Library.useFilesForTesting({absent});
    host::lazy::LazyFFmpegLibrary.useFilesForTesting({lacking, lacking, lacking, lacking});
    host::lazy::LazyOpenBLASLibrary.useFilesForTesting({lacking});
    const kestovy::test::TempDirectory folder;

    {
        SCOPED_TRACE("network");
        host::HttpClient client(host::HttpClientOptions{});
        host::HttpRequest request;
        request.url = "https://example.invalid/";
        std::string text;
        try {
            client.send(request, {}, {});
            ADD_FAILURE() << "no error thrown";
        } catch (const host::NetError& error) {
            EXPECT_EQ(error.code(), host::NetErrorCode::libraryUnavailable);
            // The text is checked after the catch, so a call that throws nothing leaves it empty
            // and the find checks fail too.
            text = error.what();
        }
        EXPECT_NE(text.find("The network library could not be loaded: libcurl could not be loaded: "),
                  std::string::npos) << text;
        EXPECT_NE(text.find(absent), std::string::npos) << text;
    }
    {
        SCOPED_TRACE("archives");
        // Only the file's existence matters. The expected failure is the probe lacking archive_
        // functions, not the file's contents.
        std::ofstream(folder.path() / "a.zip") << "PK";
        const std::string text = errorOf<host::ArchiveError>(
            [&] { host::extractArchive(folder.path() / "a.zip", folder.path()); });
        EXPECT_NE(text.find("Archives cannot be unpacked: libarchive ("), std::string::npos) << text;
        EXPECT_NE(text.find(") lacks archive_"), std::string::npos) << text;
    }
    {
        SCOPED_TRACE("keychain");
        const auto keychain = host::makeSecretServiceKeychain();
        host::KeychainItemQuery query;
        query.service = "service";
        query.account = "account";
        // The keychain reports notAvailable instead of throwing, for both a search and an add.
        EXPECT_EQ(keychain->search(query, true).status, host::keychainStatus::notAvailable);
        EXPECT_EQ(keychain->add(query, "secret", "label"), host::keychainStatus::notAvailable);
    }
    {
        SCOPED_TRACE("capture and playback");
        const auto factory = host::makePulseAudioCaptureEngineFactory();
        const auto engine = factory->makeEngine(host::AudioCaptureSource::defaultInput);
        // Making the engine does not throw without libpulse. It only reports an unusable format,
        // and the error comes at start().
        EXPECT_FALSE(engine->inputFormat().isUsable());
        std::string text = errorOf<host::AudioDeviceError>([&] { engine->start(); });
        EXPECT_NE(text.find("libpulse could not be loaded: "), std::string::npos) << text;

        const auto sink = host::makePulseAudioPlaybackSink();
        // A start at 48000 Hz with callbacks that do nothing. The failure must come from loading,
        // before any callback runs.
        text = errorOf<host::AudioDeviceError>([&] { sink->start(48000, [](float*, std::size_t) {}, [](const std::string&) {}); });
        EXPECT_NE(text.find("libpulse could not be loaded: "), std::string::npos) << text;
    }
    {
        SCOPED_TRACE("voice processing");
        const auto engine =
            host::makePulseAudioCaptureEngineFactory()->makeEngine(host::AudioCaptureSource::defaultInput);
        const std::string text = errorOf<host::AudioDeviceError>([&] { engine->setVoiceProcessingEnabled(true); });
        EXPECT_NE(text.find("Voice processing could not be set up: the WebRTC audio processing library ("),
                  std::string::npos) << text;
        EXPECT_NE(text.find("lacks _ZN6webrtc15AudioProcessing6Create"), std::string::npos) << text;
        // The failed call leaves voice processing off rather than half set up.
        EXPECT_FALSE(engine->isVoiceProcessingEnabled());
    }
    {
        SCOPED_TRACE("language recognition");
        try {
            (void)host::CLD2LanguageRecognizer().languageHypotheses("This sentence is written in English.", 3);
            ADD_FAILURE() << "no error thrown";
        } catch (const host::TextError& error) {
            // The recognizer's kind separates a missing library from other text failures.
            EXPECT_EQ(error.kind(), host::TextError::Kind::recognizerUnavailable);
            EXPECT_NE(std::string(error.what()).find("CLD2 could not be loaded: "), std::string::npos) << error.what();
        }
    }
    {
        SCOPED_TRACE("decoding");
        std::ofstream(folder.path() / "a.wav") << "RIFF";
        try {
            // Construction itself throws, before the four-byte file is decoded.
            host::AudioDecoder decoder(folder.path() / "a.wav");
            ADD_FAILURE() << "no error thrown";
        } catch (const host::MediaError& error) {
            EXPECT_EQ(error.kind(), host::MediaError::Kind::libraryUnavailable);
            EXPECT_NE(std::string(error.what()).find("FFmpeg ("), std::string::npos) << error.what();
        }
    }
    {
        SCOPED_TRACE("matrix products");
        // The BLAS accessor throws a plain runtime_error whose text names OpenBLAS and the missing
        // cblas_ function.
        const std::string text = errorOf<std::runtime_error>([] { host::dsp::blas(); });
        EXPECT_NE(text.find("OpenBLAS ("), std::string::npos) << text;
        EXPECT_NE(text.find(") lacks cblas_"), std::string::npos) << text;
    }
    // A second use answers the same, without a crash or a retry that could half-succeed.
    EXPECT_EQ(errorOf<host::AudioDeviceError>([] {
                  // The new factory and engine must get the same failure. The expected position is
                  // the prefix's length, 39, so the libpulse reason must start right after "The
                  // sound library could not be loaded: ".
                  host::makePulseAudioCaptureEngineFactory()->makeEngine(host::AudioCaptureSource::defaultInput)->start();
              }).find("libpulse could not be loaded: "),
              0u + std::string("The sound library could not be loaded: ").size());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
