/*
 * Pins the exact message of every diarization error case: Japanese for the recording-level errors
 * and English for the engine-level ones. Also checks that events and errors compare equal only
 * when both the case and its payload match.
 */
#include "KestovySpeakerDiarization/DiarizationRecords.hpp"

#include <gtest/gtest.h>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

TEST(DiarizationRecordsTests, ErrorTextsAreExact) {
    using R = RecordingDiarizationError;
    // For allChannelsFailed, the per-channel reasons are joined with " / ", and an empty list
    // leaves nothing after the colon.
    const std::pair<std::string, std::string> cases[] = {
        {R::transcriptMissing("S1").what(), "話者分離には文字起こしが必要です（録音 S1 には文字起こしがありません）。"},
        {R::transcriptUnreadable("S1", "bad").what(), "文字起こしデータを読み込めませんでした（録音 S1）: bad"},
        {R::noDiarizableChannels("S1").what(), "話者分離できる音声チャンネルが見つかりませんでした（録音 S1）。"},
        {R::allChannelsFailed("S1", {}).what(), "話者分離にすべてのチャンネルで失敗しました（録音 S1）: "},
        {R::allChannelsFailed("S1", {"a: x"}).what(), "話者分離にすべてのチャンネルで失敗しました（録音 S1）: a: x"},
        {R::allChannelsFailed("S1", {"a: x", "b: y"}).what(),
         "話者分離にすべてのチャンネルで失敗しました（録音 S1）: a: x / b: y"},
        {R::transcriptWriteFailed("S1", "disk").what(), "話者分離の結果を保存できませんでした（録音 S1）: disk"},
        {SpeakerDiarizationError::modelsNotInstalled("/m").what(), "Speaker diarization models are not installed at /m."},
        {SpeakerDiarizationError::modelLoadFailed("x").what(), "Failed to load speaker diarization models: x"},
        {SpeakerDiarizationError::audioUnreadable("/a.wav", "r").what(), "Audio file is unreadable at /a.wav: r"},
        {SpeakerDiarizationError::processingFailed("p").what(), "Speaker diarization processing failed: p"},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST(DiarizationRecordsTests, EqualityComparesCaseAndPayload) {
    // Both the channel name and the progress value take part in the comparison.
    EXPECT_EQ(DiarizationEvent::analyzing("mic", 0.5), DiarizationEvent::analyzing("mic", 0.5));
    EXPECT_NE(DiarizationEvent::analyzing("mic", 0.5), DiarizationEvent::analyzing("mic", 0.6));
    EXPECT_NE(DiarizationEvent::analyzing("mic", 0.5), DiarizationEvent::analyzing("speaker", 0.5));
    // Cases without a payload still differ from one another.
    EXPECT_NE(DiarizationEvent::preparing(), DiarizationEvent::completed());
    EXPECT_NE(DiarizationEvent::writingOutput(), DiarizationEvent::completed());
    EXPECT_EQ(RecordingDiarizationError::allChannelsFailed("S", {"a", "b"}),
              RecordingDiarizationError::allChannelsFailed("S", {"a", "b"}));
    // Reasons compare as an ordered list, so the same reasons in another order are unequal.
    EXPECT_FALSE(RecordingDiarizationError::allChannelsFailed("S", {"a", "b"}) ==
                 RecordingDiarizationError::allChannelsFailed("S", {"b", "a"}));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
