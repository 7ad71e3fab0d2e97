#pragma once

#include "Host/Time/Date.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyUI/Model/RecordingOperationStatus.hpp"
#include "KestovyUI/Model/ViewColor.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kestovy {

// How the library window shows a recording's lifecycle status and the progress record
// of a long operation on it: the badge, the one-line inline pill and the banner.

// A record is failed exactly when its step text is "失敗"; any other step (an empty
// one, "失敗 ", a sentence starting with it) and none mean the operation runs.
bool isFailedOperation(const RecordingOperationStatus& status);
// "保存失敗", "文字起こし失敗", ..., "全体音声の準備失敗".
std::string_view failureTitle(RecordingOperationKind kind);
// The failure title of a failed record, else the kind's running title.
std::string_view operationTitle(const RecordingOperationStatus& status);
// The inline pill's text: the running title; the failure title; or the running title,
// one space and the step text.
std::string inlineStatusText(const RecordingOperationStatus& status);
// The whole seconds from `startedAt` to `now` (a negative or non-finite interval
// counts as 0) as "m:ss" below an hour and "h:mm:ss" from an hour on, hours unpadded.
std::string elapsedText(host::Date startedAt, host::Date now);
// "経過 " the banner's clock reads before the elapsed text.
inline constexpr std::string_view elapsedPrefix = "経過 ";

struct StatusBadgeStyle {
    std::string_view text;
    std::string_view symbol;
    ColorSpec foreground;
    ColorSpec background;

    friend bool operator==(const StatusBadgeStyle&, const StatusBadgeStyle&) = default;
};
StatusBadgeStyle statusBadgeStyle(RecordingStatus status);

// The inline pill: the mark (a failure symbol or a spinner), the text and its colour.
struct InlineStatusPillState {
    std::string text;
    bool failed = false;
    std::string_view failureSymbol = "xmark.octagon";
    ColorSpec textColor;       // red when failed, else the accent
    ColorSpec fill{ColorRole::selectedFill, 1.0};

    friend bool operator==(const InlineStatusPillState&, const InlineStatusPillState&) = default;
};
InlineStatusPillState inlineStatusPillState(const RecordingOperationStatus& status);

// The banner of the selected recording's record.
struct ProcessingBannerState {
    std::string title;
    std::string_view symbol;                 // "xmark.octagon" when failed, else the kind's
    ColorSpec tint;                          // red when failed, else the accent
    std::optional<std::string> stepText;
    ColorSpec stepColor;                     // red when failed, else secondary
    bool showsElapsed = true;                // running only
    host::Date startedAt;
    std::string detail;
    ColorSpec detailColor;
    bool failed = false;                     // failure mark in place of the spinner, no bar
    std::optional<double> progress;          // non-finite reads 0, clamped to 0...1
    std::string accessibleName;              // title + "。" + detail

    friend bool operator==(const ProcessingBannerState&, const ProcessingBannerState&) = default;
};
ProcessingBannerState processingBannerState(const RecordingOperationStatus& status);

// The banner's thin progress bar, as geometry over a width W.
struct OperationProgressBarGeometry {
    bool determinate = false;
    double fillWidth = 0;        // determinate: max(W × progress, 4)
    double segmentWidth = 0;     // indeterminate: max(0.28 W, 38)
    double segmentTravel = 0;    // how far the segment slides right: max(W − S, 0), 0 when still
    double fillOpacity = 1.0;    // 1 determinate, 0.72 sliding segment
    double trackOpacity = 0.14;  // of the secondary colour

    friend bool operator==(const OperationProgressBarGeometry&, const OperationProgressBarGeometry&) = default;
};
OperationProgressBarGeometry operationProgressBarGeometry(double width, std::optional<double> progress,
                                                          bool isAnimating);
// The slide's animation state: on first show it starts when the fraction is absent and
// motion is allowed, otherwise stays; a change of fraction sets it anew.
bool operationBarAnimatingOnShow(bool isAnimating, std::optional<double> progress, bool reduceMotion);
bool operationBarAnimatingOnProgressChange(std::optional<double> newProgress, bool reduceMotion);
// Where the sliding segment stands `seconds` after the slide began: 1.05 s ease-in-out
// to the far end, then back, forever. A fraction of the travel, 0...1.
double slidingSegmentPosition(double seconds);
inline constexpr double slideSeconds = 1.05;
inline constexpr double fillAnimationSeconds = 0.18;

}  // namespace kestovy
