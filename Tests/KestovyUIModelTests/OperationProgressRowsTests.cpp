/*
 * Tests how transcription, summary, proofreading and diarization events map to the progress rows
 * shown during long operations. Each row carries a detail text, an optional fraction from 0 to 1
 * and an optional step text. expectRow compares all three and tags any failure with a label, and
 * each table runs in index order so the label names the case. The expected fractions show each
 * stage holding a fixed span of the bar, with progress inside the stage scaled within that span
 * and out-of-range or NaN input clamped. Failures carry their own message with no fraction or
 * step.
 */
#include "KestovyUI/Model/OperationProgressRows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A missing fraction must stay missing. The presence check is fatal, so the dereference below
// never runs on an empty optional.
void expectRow(const OperationProgressRow& row, const std::string& detail, std::optional<double> progress,
               std::optional<std::string> step, const std::string& label) {
    EXPECT_EQ(row.detail, detail) << label;
    ASSERT_EQ(row.progress.has_value(), progress.has_value()) << label;
    if (progress) {
        EXPECT_NEAR(*row.progress, *progress, 1e-9) << label;
    }
    // Step text is compared as an optional, so an absent step and an empty string are different
    // results.
    EXPECT_EQ(row.stepText, step) << label;
}

TEST(OperationProgressRows, TranscriptionEventsCountSixStepsAfterARequestOfFive) {
    using E = TranscribeEvent;
    // Progress inside a stage maps into that stage's span. Speech preparation moves from 0.18 to
    // 0.22 at one half, audio preprocessing goes from 0.28 at zero to 0.34 at one half, and
    // transcription reaches 0.65 at one half. Results below 0, NaN included, read 0, and results
    // above 1 read 1. An absent value gives a fixed point inside the stage.
    const struct {
        TranscribeEvent event;
        const char* detail;
        std::optional<double> progress;
        std::optional<std::string> step;
    } cases[] = {
        {E::preparing(), "録音情報を確認しています", 0.08, "1/6"},
        {E::selectingAudio(), "解析する音声を選んでいます", 0.16, "2/6"},
        {E::preparingSpeechRecognition(std::nullopt), "音声認識を準備しています", 0.18, "3/6"},
        {E::preparingSpeechRecognition(0.5), "音声認識を準備しています", 0.22, "3/6"},
        {E::preprocessingAudio("mic", std::nullopt), "音声を文字起こし用に整えています", 0.3, "4/6"},
        {E::preprocessingAudio(std::nullopt, 0.0), "音声を文字起こし用に整えています", 0.28, "4/6"},
        {E::preprocessingAudio("speaker", 0.5), "音声を文字起こし用に整えています", 0.34, "4/6"},
        {E::transcribing(std::nullopt), "文字起こししています", 0.42, "5/6"},
        {E::transcribing(0.5), "文字起こししています", 0.65, "5/6"},
        {E::transcribing(1.5), "文字起こししています", 1.0, "5/6"},
        {E::transcribing(-1), "文字起こししています", 0.0, "5/6"},
        {E::transcribing(nan), "文字起こししています", 0.0, "5/6"},
        {E::writingOutput(), "文字起こしを保存しています", 0.92, "6/6"},
        {E::completed(), "文字起こしを保存しました", 1.0, "完了"},
        {E::failed("Speech assets are unavailable"), "Speech assets are unavailable", std::nullopt, std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        expectRow(transcriptionEventRow(cases[i].event), cases[i].detail, cases[i].progress, cases[i].step,
                  "case " + std::to_string(i));
    }
    // The row shown right after the request counts five steps and sits at 0.06; the first event
    // switches it to the six-step count.
    expectRow(transcriptionRequestRow(), "録音情報を確認しています", 0.06, "1/5", "request");
}

TEST(OperationProgressRows, SummaryChunksStepOnlyOnceAChunkIsDone) {
    using E = RecordingSummaryEvent;
    using K = E::Kind;
    // In chunk events the first number is chunks done and the second the total: 2 of 4 gives 0.14
    // + 0.56 × 0.5 = 0.42. Done is clamped to 0…total and a total of 0 is read as 1. No step shows
    // until one chunk is done.
    const struct {
        RecordingSummaryEvent event;
        const char* detail;
        std::optional<double> progress;
        std::optional<std::string> step;
    } cases[] = {
        {E::of(K::preparing), "文字起こしを読み込んでいます", 0.08, std::nullopt},
        {E::generatingChunks(0, 4), "要約の下書きを作成しています", 0.14, std::nullopt},
        {E::generatingChunks(2, 4), "要約の下書きを作成しています", 0.42, "2/4"},
        {E::generatingChunks(5, 4), "要約の下書きを作成しています", 0.70, "4/4"},
        {E::generatingChunks(1, 0), "要約の下書きを作成しています", 0.70, "1/1"},
        {E::generatingChunks(-3, 4), "要約の下書きを作成しています", 0.14, std::nullopt},
        {E::of(K::composingFinal), "全体の要約をまとめています", 0.78, std::nullopt},
        {E::of(K::validating), "内容を確認しています", 0.86, std::nullopt},
        {E::of(K::retrying), "品質を確認して再生成しています", std::nullopt, std::nullopt},
        {E::of(K::writingOutput), "要約を保存しています", 0.94, std::nullopt},
        {E::of(K::completed), "要約を保存しました", 1.0, "完了"},
        {E::failed("Summary generation failed: empty"), "Summary generation failed: empty", std::nullopt, std::nullopt},
    };
    // Retrying carries no fraction, unlike every other kind that has not failed.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        expectRow(summaryEventRow(cases[i].event), cases[i].detail, cases[i].progress, cases[i].step,
                  "case " + std::to_string(i));
    }
}

TEST(OperationProgressRows, SummaryStatusesReadAsTheirTexts) {
    using S = RecordingSummaryRunStatus;
    using Skip = RecordingSummarySkipReason;
    using Fail = RecordingSummaryFailureReason;
    // Each skip reason and each failure reason reads as its own fixed text. A generated run reads
    // like the completed summary row.
    const std::pair<RecordingSummaryRunStatus, const char*> cases[] = {
        {S::skipped(Skip::alreadySummarizing), "要約はすでに実行中です"},
        {S::skipped(Skip::alreadyExists), "要約は最新です"},
        {S::skipped(Skip::transcriptTooShort), "文字起こしが短すぎるため要約できません"},
        {S::skipped(Skip::keptExistingAfterRegenerationFailure), "再要約の品質が低かったため既存の要約を保持しました"},
        {S::failed(Fail::transcriptMissing), "要約には文字起こしが必要です"},
        {S::failed(Fail::transcriptUnreadable), "文字起こしを読み込めませんでした"},
        {S::failed(Fail::modelUnavailable), "要約モデルを利用できません"},
        {S::failed(Fail::summaryGenerationFailed), "要約を生成できませんでした"},
        {S::failed(Fail::summaryWriteFailed), "要約を保存できませんでした"},
        {S::generated(), "要約を保存しました"},
    };
    for (const auto& [status, text] : cases) {
        EXPECT_EQ(summaryStatusMessage(status), text);
    }
}

TEST(OperationProgressRows, ProofreadingStepNumbersTheChunkBeingSent) {
    using E = ProofreadingEvent;
    // A chunk event carries the zero-based index being sent and the total. The step shows index +
    // 1, and the fraction is 0.24 + 0.58 × index / total, so index 2 of 3 gives 0.24 + 0.3867 =
    // 0.6267. A total of 0 is read as 1.
    const struct {
        ProofreadingEvent event;
        const char* detail;
        std::optional<double> progress;
        std::optional<std::string> step;
    } cases[] = {
        {E::preparing(), "AI校正の設定を確認しています", 0.08, std::nullopt},
        {E::buildingContext(), "辞書と前後文脈を準備しています", 0.18, std::nullopt},
        {E::sendingChunk(0, 3), "AI校正を実行しています", 0.24, "1/3"},
        {E::sendingChunk(2, 3), "AI校正を実行しています", 0.24 + 0.58 * 2 / 3, "3/3"},
        {E::sendingChunk(0, 0), "AI校正を実行しています", 0.24, "1/1"},
        {E::sendingChunk(9, 3), "AI校正を実行しています", 0.82, "4/3"},
        {E::writingOutput(), "AI校正結果を保存しています", 0.92, std::nullopt},
        {E::completedEvent(), "AI校正結果を保存しました", 1.0, "完了"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        expectRow(proofreadingEventRow(cases[i].event), cases[i].detail, cases[i].progress, cases[i].step,
                  "case " + std::to_string(i));
    }
    // A rounded literal cross-checks the computed expectation in the table above.
    EXPECT_NEAR(*proofreadingEventRow(E::sendingChunk(2, 3)).progress, 0.6267, 1e-4);
}

TEST(OperationProgressRows, DiarizationRunsFromTheDownloadToOne) {
    using E = DiarizationEvent;
    // Speaker analysis fills 0.35 to 0.9. A fraction p is clamped to 0…1, with NaN read as 0, and
    // mapped to 0.35 + 0.55 × p, so 0.5 gives 0.625.
    const struct {
        DiarizationEvent event;
        const char* detail;
        std::optional<double> progress;
        std::optional<std::string> step;
    } cases[] = {
        {E::preparing(), "録音情報を確認しています", 0.36, std::nullopt},
        {E::analyzing("speaker", 0), "話者を分析しています…", 0.35, std::nullopt},
        {E::analyzing("speaker", 0.5), "話者を分析しています…", 0.625, std::nullopt},
        {E::analyzing("mic", 1.7), "話者を分析しています…", 0.9, std::nullopt},
        {E::analyzing("mic", -1), "話者を分析しています…", 0.35, std::nullopt},
        {E::analyzing("mic", nan), "話者を分析しています…", 0.35, std::nullopt},
        {E::writingOutput(), "話者ラベルを保存しています", 0.93, std::nullopt},
        {E::completed(), "話者分離を保存しました", 1.0, "完了"},
        {E::failed("話者分離できる音声チャンネルが見つかりませんでした（録音 S）。"),
         "話者分離できる音声チャンネルが見つかりませんでした（録音 S）。", std::nullopt, std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        expectRow(diarizationEventRow(cases[i].event), cases[i].detail, cases[i].progress, cases[i].step,
                  "case " + std::to_string(i));
    }
    // The download fills the first 0.35 of the bar: 50 of 200 is 25 percent, and 0.25 × 0.35 =
    // 0.0875. The shown percent is rounded and clamped to 0…100, so 999 of 1000 reads 100. A total
    // of 0 or a negative count reads 0.
    const struct {
        std::int64_t received, total;
        const char* detail;
        double progress;
    } downloads[] = {
        {50, 200, "モデルをダウンロード中… 25%", 0.0875},
        {999, 1000, "モデルをダウンロード中… 100%", 0.34965},
        {5, 1000, "モデルをダウンロード中… 1%", 0.00175},  // 0.5 rounds away from zero
        {7, 0, "モデルをダウンロード中… 0%", 0.0},
        {-10, 100, "モデルをダウンロード中… 0%", 0.0},
        {300, 200, "モデルをダウンロード中… 100%", 0.525},
    };
    for (const auto& d : downloads) {
        expectRow(diarizationDownloadRow(d.received, d.total), d.detail, d.progress, std::nullopt,
                  std::to_string(d.received) + "/" + std::to_string(d.total));
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
