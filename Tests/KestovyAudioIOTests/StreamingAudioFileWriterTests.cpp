/*
 * Checks the factory that picks a streaming writer from the output path's extension, ignoring
 * case: .caf gives the CAF writer, .m4a the ALAC writer and .wav the WAV writer, told apart here
 * by dynamic_cast. Any other extension is refused with one fixed AudioIOError. An error raised by
 * the chosen writer's own constructor passes through unchanged, and in both cases the folder is
 * left empty.
 */
#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/StreamingALACRecoverySidecar.hpp"
#include "KestovyAudioIO/StreamingALACWriter.hpp"
#include "KestovyAudioIO/StreamingAudioFileWriter.hpp"
#include "KestovyAudioIO/StreamingCAFWriter.hpp"
#include "KestovyAudioIO/StreamingWAVWriter.hpp"

#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {
namespace KESTOVY_UNITY_ID {

using kestovy::StreamingAudioWriting;
using kestovy::test::TempDirectory;

enum class Kind { caf, alac, wav };

// Tries CAF, then ALAC. Anything else must be a WAV writer; if it is not, a nonfatal failure is
// recorded and wav is still returned.
Kind kindOf(const StreamingAudioWriting& writer) {
    if (dynamic_cast<const kestovy::StreamingCAFWriter*>(&writer)) return Kind::caf;
    if (dynamic_cast<const kestovy::StreamingALACWriter*>(&writer)) return Kind::alac;
    EXPECT_NE(dynamic_cast<const kestovy::StreamingWAVWriter*>(&writer), nullptr);
    return Kind::wav;
}

TEST(StreamingAudioFileWriterTest, PicksTheWriterByExtensionInAnyCase) {
    TempDirectory folder;
    struct Case {
        const char* name;
        Kind kind;
    };
    for (const Case& c : {Case{"speaker.caf", Kind::caf}, Case{"SPEAKER.CAF", Kind::caf}, Case{"mic.m4a", Kind::alac},
                          Case{"Mic.M4a", Kind::alac}, Case{"mic-clean.wav", Kind::wav}, Case{"x.WAV", Kind::wav}}) {
        SCOPED_TRACE(c.name);
        const auto url = folder / "session" / c.name;
        auto writer = kestovy::StreamingAudioFileWriter::make(url, 48'000, 2);
        EXPECT_EQ(kindOf(*writer), c.kind);
        EXPECT_EQ(writer->url(), url);
        EXPECT_EQ(writer->finalize().bitsPerSample, 16);
        // Finalizing leaves no ALAC recovery directory beside any output, the .m4a ones included.
        EXPECT_FALSE(std::filesystem::exists(kestovy::StreamingALACRecoverySidecar::recoveryDirectory(url)));
    }
}

TEST(StreamingAudioFileWriterTest, RefusesOtherExtensionsAndPassesWriterErrors) {
    TempDirectory folder;
    // A name that is only ".m4a" and one whose last extension is ".tmp" are refused like the rest.
    for (const char* name : {"x.aiff", "noextension", ".m4a", "x.m4a.tmp"}) {
        SCOPED_TRACE(name);
        try {
            kestovy::StreamingAudioFileWriter::make(folder / name, 48'000, 2);
            ADD_FAILURE() << "made a writer";
        } catch (const kestovy::AudioIOError& error) {
            EXPECT_STREQ(error.what(),
                         "Unsupported audio format: Streaming capture supports .caf, .m4a (ALAC), and .wav output.");
        }
    }
    // The CAF and WAV tests accept 7'999 Hz, so this refusal comes from the ALAC writer and
    // reaches the caller as its own AudioIOError.
    EXPECT_THROW(kestovy::StreamingAudioFileWriter::make(folder / "x.m4a", 7'999, 2), kestovy::AudioIOError);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
