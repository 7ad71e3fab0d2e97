/*
 * Tests the pure view-state functions that turn a recording operation's status into text, colours,
 * badge styles, banner and pill states, progress-bar geometry and slide positions. Each test
 * builds inputs with the `record` helper or literal values, runs them through a table of cases,
 * and compares the results, so no state carries over between tests.
 */
#include "KestovyUI/Model/ProcessingStatusViewState.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// Builds a status for the fixed session "s" with only the fields a test cares about; progress
// defaults to absent and detail to empty.
RecordingOperationStatus record(RecordingOperationKind kind, std::optional<std::string> step,
                                std::optional<double> progress = std::nullopt, std::string detail = "") {
    RecordingOperationStatus status;
    status.sessionID = "s";
    status.kind = kind;
    status.stepText = std::move(step);
    status.progress = progress;
    status.detail = std::move(detail);
    return status;
}

TEST(ProcessingStatusViewState, OnlyTheExactFailureWordFails) {
    struct Case {
        std::optional<std::string> step;
        bool failed;
        std::string inlineText;
    };
    // Only a step equal to exactly "失敗" counts as failed: a trailing space, a longer word or an
    // empty string does not. A failed step's inline text is the failure title alone. Any other
    // present step is appended after the running title and one space, even when the step is empty.
    // An absent step leaves the title on its own.
    const Case cases[] = {
        {std::nullopt, false, "話者分離中"},
        {"失敗", true, "話者分離失敗"},
        {"", false, "話者分離中 "},
        {"失敗 ", false, "話者分離中 失敗 "},
        {"失敗しました", false, "話者分離中 失敗しました"},
        {"3/6", false, "話者分離中 3/6"},
    };
    for (const auto& c : cases) {
        const auto status = record(RecordingOperationKind::diarizing, c.step);
        // The expected inline text doubles as the failure label, so a mismatch names its case.
        EXPECT_EQ(isFailedOperation(status), c.failed) << c.inlineText;
        EXPECT_EQ(inlineStatusText(status), c.inlineText);
    }
}

TEST(ProcessingStatusViewState, EveryKindHasItsFailureTitle) {
    const std::pair<RecordingOperationKind, std::string_view> titles[] = {
        {RecordingOperationKind::saving, "保存失敗"},
        {RecordingOperationKind::transcribing, "文字起こし失敗"},
        {RecordingOperationKind::summarizing, "要約失敗"},
        {RecordingOperationKind::proofreading, "AI校正失敗"},
        {RecordingOperationKind::diarizing, "話者分離失敗"},
        {RecordingOperationKind::exporting, "書き出し失敗"},
        {RecordingOperationKind::preparingPlaybackMix, "全体音声の準備失敗"},
    };
    // A failure step switches the title to the kind's failure form, while any other step such as
    // "1/2" leaves `title(kind)` unchanged.
    for (const auto& [kind, failure] : titles) {
        EXPECT_EQ(operationTitle(record(kind, "失敗")), failure);
        EXPECT_EQ(operationTitle(record(kind, "1/2")), title(kind));
    }
}

TEST(ProcessingStatusViewState, ElapsedTextTruncatesAndGrowsHoursUnpadded) {
    const host::Date start = host::Date::fromSecondsSince1970(1'000'000);
    // Seconds are truncated (59.9 gives 0:59), minutes are unpadded below an hour, and hours
    // appear from 3600 on without wrapping at a day: 90061 s is 25 h 1 min 1 s, giving 25:01:01.
    // Negative, NaN and infinite spans all read 0:00.
    const std::pair<double, std::string> cases[] = {
        {0, "0:00"},        {7, "0:07"},       {59.9, "0:59"},         {754, "12:34"},
        {3599, "59:59"},    {3600, "1:00:00"}, {90061, "25:01:01"},    {-5, "0:00"},
        {std::numeric_limits<double>::quiet_NaN(), "0:00"},
        {std::numeric_limits<double>::infinity(), "0:00"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(elapsedText(start, start.addingSeconds(seconds)), text) << seconds;
    }
}

TEST(ProcessingStatusViewState, BadgeTableUsesDangerOnlyForRecordingAndFailed) {
    struct Row {
        RecordingStatus status;
        std::string_view text;
        std::string_view symbol;
    };
    const Row rows[] = {
        {RecordingStatus::recording, "録音中", "record.circle.fill"},
        {RecordingStatus::processing, "処理中", "clock"},
        {RecordingStatus::ready, "保存済み", "checkmark.circle"},
        {RecordingStatus::transcribing, "文字起こし中", "text.bubble"},
        {RecordingStatus::transcribed, "文字起こし済み", "doc.text"},
        {RecordingStatus::summarized, "要約済み", "text.badge.checkmark"},
        {RecordingStatus::failed, "エラー", "exclamationmark.triangle"},
    };
    for (const auto& row : rows) {
        const auto style = statusBadgeStyle(row.status);
        EXPECT_EQ(style.text, row.text);
        EXPECT_EQ(style.symbol, row.symbol);
        // Only recording and failed use the danger role. Their background is danger at 0.1
        // opacity, while every other status uses the subtle fill at full opacity. The foreground
        // is always at full opacity.
        const bool danger = row.status == RecordingStatus::recording || row.status == RecordingStatus::failed;
        EXPECT_EQ(style.foreground, (ColorSpec{danger ? ColorRole::danger : ColorRole::accent, 1.0})) << row.text;
        EXPECT_EQ(style.background, (danger ? ColorSpec{ColorRole::danger, 0.1} : ColorSpec{ColorRole::subtleFill, 1.0}));
    }
}

TEST(ProcessingStatusViewState, BannerRunningAndFailedForms) {
    auto running = record(RecordingOperationKind::transcribing, "3/6", 0.5, "文字起こししています");
    const auto banner = processingBannerState(running);
    EXPECT_EQ(banner.title, "文字起こし中");
    EXPECT_EQ(banner.symbol, "text.bubble");
    EXPECT_EQ(banner.tint.role, ColorRole::accent);
    EXPECT_EQ(banner.stepColor.role, ColorRole::secondary);
    EXPECT_TRUE(banner.showsElapsed);
    EXPECT_FALSE(banner.failed);
    EXPECT_EQ(banner.progress, 0.5);
    // The accessible name is the title, "。", then the detail; the step "3/6" is not part of it.
    EXPECT_EQ(banner.accessibleName, "文字起こし中。文字起こししています");

    // A failed banner turns its tint, step and detail red, swaps the symbol and hides the elapsed
    // time.
    const auto failed = processingBannerState(
        record(RecordingOperationKind::diarizing, "失敗", std::nullopt, "この録音は別の処理中です"));
    EXPECT_EQ(failed.title, "話者分離失敗");
    EXPECT_EQ(failed.symbol, "xmark.octagon");
    EXPECT_EQ(failed.tint.role, ColorRole::red);
    EXPECT_EQ(failed.stepColor.role, ColorRole::red);
    EXPECT_EQ(failed.detailColor.role, ColorRole::red);
    EXPECT_FALSE(failed.showsElapsed);
    EXPECT_TRUE(failed.failed);
    EXPECT_EQ(failed.accessibleName, "話者分離失敗。この録音は別の処理中です");

    const auto pill = inlineStatusPillState(running);
    EXPECT_EQ(pill.textColor.role, ColorRole::accent);
    // The pill's text colour follows the same accent/red split as the banner.
    EXPECT_EQ(inlineStatusPillState(record(RecordingOperationKind::diarizing, "失敗")).textColor.role, ColorRole::red);
}

TEST(ProcessingStatusViewState, ProgressBarGeometry) {
    // Determinate: at least 4 wide, the whole track at 1; a non-finite fraction reads 0.
    EXPECT_EQ(operationProgressBarGeometry(300, 0.0, false).fillWidth, 4);
    EXPECT_EQ(operationProgressBarGeometry(300, 1.0, false).fillWidth, 300);
    // 0.5 of a 300-wide track gives 150, and the animating flag has no effect on a determinate
    // bar.
    EXPECT_EQ(operationProgressBarGeometry(300, 0.5, true).fillWidth, 150);
    // NaN is read as 0 and then raised to the 4-wide minimum.
    EXPECT_EQ(operationProgressBarGeometry(300, std::numeric_limits<double>::quiet_NaN(), false).fillWidth, 4);
    EXPECT_TRUE(operationProgressBarGeometry(300, 0.5, true).determinate);

    // Indeterminate: 0.28 W, at least 38; slides W − S only while animating.
    const auto sliding = operationProgressBarGeometry(500, std::nullopt, true);
    EXPECT_FALSE(sliding.determinate);
    // 0.28 × 500 = 140, and the travel is 500 − 140 = 360.
    EXPECT_DOUBLE_EQ(sliding.segmentWidth, 140);
    EXPECT_DOUBLE_EQ(sliding.segmentTravel, 360);
    EXPECT_DOUBLE_EQ(sliding.fillOpacity, 0.72);
    // Without animation the segment has no travel.
    EXPECT_EQ(operationProgressBarGeometry(500, std::nullopt, false).segmentTravel, 0);
    const auto narrow = operationProgressBarGeometry(30, std::nullopt, true);
    // 0.28 × 30 = 8.4 is raised to 38, which is wider than the track, so the travel is 0 rather
    // than negative.
    EXPECT_EQ(narrow.segmentWidth, 38);
    EXPECT_EQ(narrow.segmentTravel, 0);
}

TEST(ProcessingStatusViewState, SlideStartsAndStopsWithTheFraction) {
    // Sliding starts only with no fraction and the third argument false; a known fraction never
    // slides.
    EXPECT_TRUE(operationBarAnimatingOnShow(false, std::nullopt, false));
    EXPECT_FALSE(operationBarAnimatingOnShow(false, std::nullopt, true));
    EXPECT_FALSE(operationBarAnimatingOnShow(false, 0.3, false));
    EXPECT_TRUE(operationBarAnimatingOnProgressChange(std::nullopt, false));
    EXPECT_FALSE(operationBarAnimatingOnProgressChange(std::nullopt, true));
    EXPECT_FALSE(operationBarAnimatingOnProgressChange(0.6, false));

    // 1.05 s out, 1.05 s back, eased at both ends.
    EXPECT_DOUBLE_EQ(slidingSegmentPosition(0), 0);
    // The segment reaches the far end at 1.05 s, returns at 2.1 s, and by symmetry sits halfway at
    // 0.525 s.
    EXPECT_NEAR(slidingSegmentPosition(1.05), 1, 1e-6);
    EXPECT_NEAR(slidingSegmentPosition(2.1), 0, 1e-6);
    EXPECT_NEAR(slidingSegmentPosition(0.525), 0.5, 1e-6);
    // Easing keeps the start below linear: at 0.1 s the position is under 0.1 / 1.05 ≈ 0.095.
    EXPECT_LT(slidingSegmentPosition(0.1), 0.1 / 1.05);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
