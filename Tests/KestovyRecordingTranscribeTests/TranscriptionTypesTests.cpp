/*
 * Checks the value types of the transcription module: how a locale string yields a language code
 * and a display name and round-trips through JSON as a plain string, the exact texts and the
 * equality of transcription errors, that an absent progress differs from zero in events, and how a
 * recorded duration is clipped to a limit.
 */
#include "KestovyRecordingTranscribe/TranscriptionTypes.hpp"

#include "KestovyCore/JSON.hpp"

#include <gtest/gtest.h>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

TEST(TranscribeLocaleTests, LanguageCodeAndDisplayName) {
    struct Case {
        std::string raw;
        std::optional<std::string> code;
        std::string displayName;
    };
    // An empty string and a lone "-" have no code, while "-x" yields "x". Only the two known
    // locales get a readable name; any other, such as "qqq-ZZ", shows its raw text as its name.
    const Case cases[] = {
        {"ja-JP", "ja", "日本語"},
        {"en-US", "en", "English"},
        {"", std::nullopt, ""},
        {"-", std::nullopt, "-"},
        {"-x", "x", "-x"},
        {"qqq-ZZ", "qqq", "qqq-ZZ"},
    };
    for (const Case& c : cases) {
        const TranscribeLocale locale{c.raw};
        EXPECT_EQ(locale.languageCode(), c.code) << c.raw;
        EXPECT_EQ(locale.displayName(), c.displayName) << c.raw;
    }
    // Only Japanese and English are offered, in that order.
    EXPECT_EQ(TranscribeLocale::selectableLocales(),
              (std::vector<TranscribeLocale>{TranscribeLocale::japanese(), TranscribeLocale::english()}));
}

TEST(TranscribeLocaleTests, JSONIsTheBareIdentifier) {
    // Any string, including an empty or malformed identifier, is stored as the bare JSON string
    // and decodes back to an equal locale.
    for (const char* raw : {"ja-JP", "zz-Nowhere_42", ""}) {
        const JSON json = toJSON(TranscribeLocale{raw});
        EXPECT_EQ(json, JSON(raw));
        EXPECT_EQ(fromJSON<TranscribeLocale>(json), TranscribeLocale{raw});
    }
    // A JSON value that is not a string is refused with an exception.
    EXPECT_THROW(fromJSON<TranscribeLocale>(JSON(3)), std::exception);
}

TEST(RecordingTranscriptionErrorTests, DescriptionsAreExact) {
    using E = RecordingTranscriptionError;
    const std::pair<E, std::string> cases[] = {
        {E::recordingNotTranscribable("S1", RecordingStatus::transcribing),
         "Recording cannot be transcribed while status is transcribing: S1"},
        {E::alreadyTranscribing("S1"), "Recording is already being transcribed: S1"},
        {E::audioFileUnreadable("S", "/a.wav", "gone"), "Recording audio could not be read for S at /a.wav: gone"},
        {E::speechAssetsUnavailable("no assets"), "no assets"},
        {E::transcriptionFailed("boom"), "boom"},
        {E::transcriptWriteFailed("S", "disk full"), "Transcript could not be written for S: disk full"},
        {E::unsupportedAudioFormat("txt"), "Unsupported audio format for transcription: txt"},
    };
    for (const auto& [error, text] : cases) EXPECT_STREQ(error.what(), text.c_str());
    // Equality compares both the case and its argument, so errors of the same case with different
    // arguments are unequal.
    EXPECT_EQ(E::audioUnavailable("a"), E::audioUnavailable("a"));
    EXPECT_FALSE(E::audioUnavailable("a") == E::audioUnavailable("b"));
}

TEST(TranscribeEventTests, AbsentProgressDiffersFromZero) {
    // An unknown progress (nullopt) and a progress of 0.0 are distinct events.
    EXPECT_NE(TranscribeEvent::preparingSpeechRecognition(std::nullopt),
              TranscribeEvent::preparingSpeechRecognition(0.0));
    EXPECT_EQ(TranscribeEvent::transcribing(0.5), TranscribeEvent::transcribing(0.5));
}

TEST(RecordingTranscriptionTimelineTests, ClippingAndFullTimeline) {
    using T = RecordingTranscriptionTimeline;
    // When both values are given the smaller wins: 90.5 against 60 gives 60.0, and 90.5 against
    // 120 stays 90.5. When one is absent the other is returned, and when both are absent nothing
    // is.
    EXPECT_EQ(T::clippedDuration(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(T::clippedDuration(std::nullopt, 30), 30.0);
    EXPECT_EQ(T::clippedDuration(90.5, std::nullopt), 90.5);
    EXPECT_EQ(T::clippedDuration(90.5, 60), 60.0);
    EXPECT_EQ(T::clippedDuration(90.5, 120), 90.5);
    // The timeline is full unless the duration exceeds the limit. An exact match (60 of 60) or an
    // absent value on either side counts as full.
    EXPECT_FALSE(T::hasFullTimeline(90.5, 60));
    EXPECT_TRUE(T::hasFullTimeline(60.0, 60));
    EXPECT_TRUE(T::hasFullTimeline(std::nullopt, 60));
    EXPECT_TRUE(T::hasFullTimeline(90.5, std::nullopt));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
