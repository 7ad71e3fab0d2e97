/*
 * Derives display state for recording operations and statuses: titles, inline pill text, the
 * processing banner, badge styles, and progress-bar geometry and animation. An operation counts as
 * failed only when its step text equals the bookkeeping's failed step text. That single test
 * switches the titles, colours, symbol, elapsed display and progress everywhere in the file.
 * Progress is cleaned to [0, 1] before any use. slidingSegmentPosition moves the indeterminate
 * bar's segment back and forth along an ease-in-out curve.
 */
#include "KestovyUI/Model/ProcessingStatusViewState.hpp"

#include "KestovyUI/Model/RecordingOperationBookkeeping.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kestovy {

bool isFailedOperation(const RecordingOperationStatus& status) {
    // A status without step text is never failed.
    return status.stepText && *status.stepText == RecordingOperationBookkeeping::failedStepText;
}

std::string_view failureTitle(RecordingOperationKind kind) {
    switch (kind) {
        case RecordingOperationKind::saving: return "保存失敗";
        case RecordingOperationKind::transcribing: return "文字起こし失敗";
        case RecordingOperationKind::summarizing: return "要約失敗";
        case RecordingOperationKind::proofreading: return "AI校正失敗";
        case RecordingOperationKind::diarizing: return "話者分離失敗";
        case RecordingOperationKind::exporting: return "書き出し失敗";
        case RecordingOperationKind::preparingPlaybackMix: return "全体音声の準備失敗";
    }
    // A kind outside the listed enumerators gets an empty title.
    return "";
}

std::string_view operationTitle(const RecordingOperationStatus& status) {
    return isFailedOperation(status) ? failureTitle(status.kind) : title(status.kind);
}

std::string inlineStatusText(const RecordingOperationStatus& status) {
    // Without step text the result is the bare kind title. A failed status shows only the failure
    // title and drops its step text. Otherwise the result is the title, a space, then the step
    // text.
    if (!status.stepText) return std::string(title(status.kind));
    if (isFailedOperation(status)) return std::string(failureTitle(status.kind));
    return std::string(title(status.kind)) + " " + *status.stepText;
}

std::string elapsedText(host::Date startedAt, host::Date now) {
    // The interval is floored to whole seconds. A negative, zero or non-finite interval shows as
    // 0:00.
    const double interval = std::floor(now.timeIntervalSince(startedAt));
    // Beyond this the count no longer fits the integer; such a clock is broken anyway.
    const long long seconds =
        std::isfinite(interval) && interval > 0 ? static_cast<long long>(std::min(interval, 9.0e15)) : 0;
    // For example, 3725.8 s floors to 3725, which is 1 h, 2 min and 5 s and gives "1:02:05".
    const long long hours = seconds / 3600;
    const long long minutes = (seconds % 3600) / 60;
    const long long rest = seconds % 60;
    // 48 bytes is ample: the 9e15-second cap is about 2.5e12 hours, so the longest output is under
    // 20 characters.
    char buffer[48];
    // Minutes are not padded when under an hour, so 65 s gives "1:05" and 5 s gives "0:05".
    if (hours == 0) {
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld", minutes, rest);
    } else {
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", hours, minutes, rest);
    }
    return buffer;
}

StatusBadgeStyle statusBadgeStyle(RecordingStatus status) {
    // Recording and failed use the danger colour on a 0.1-opacity danger fill. Every other status
    // uses the accent on the subtle fill.
    const ColorSpec accent{ColorRole::accent, 1.0};
    const ColorSpec subtle{ColorRole::subtleFill, 1.0};
    const ColorSpec danger{ColorRole::danger, 1.0};
    const ColorSpec dangerFill{ColorRole::danger, 0.1};
    switch (status) {
        case RecordingStatus::recording: return {"録音中", "record.circle.fill", danger, dangerFill};
        case RecordingStatus::processing: return {"処理中", "clock", accent, subtle};
        case RecordingStatus::ready: return {"保存済み", "checkmark.circle", accent, subtle};
        case RecordingStatus::transcribing: return {"文字起こし中", "text.bubble", accent, subtle};
        case RecordingStatus::transcribed: return {"文字起こし済み", "doc.text", accent, subtle};
        case RecordingStatus::summarized: return {"要約済み", "text.badge.checkmark", accent, subtle};
        case RecordingStatus::failed: return {"エラー", "exclamationmark.triangle", danger, dangerFill};
    }
    // A status outside the listed enumerators is shown as an error.
    return {"エラー", "exclamationmark.triangle", danger, dangerFill};
}

InlineStatusPillState inlineStatusPillState(const RecordingOperationStatus& status) {
    InlineStatusPillState state;
    state.text = inlineStatusText(status);
    state.failed = isFailedOperation(status);
    // The pill text is red when the operation failed and the accent colour otherwise.
    state.textColor = state.failed ? ColorSpec{ColorRole::red, 1.0} : ColorSpec{ColorRole::accent, 1.0};
    return state;
}

namespace {

std::optional<double> cleanedProgress(std::optional<double> progress) {
    if (!progress) return std::nullopt;
    if (!std::isfinite(*progress)) return 0.0;
    return std::clamp(*progress, 0.0, 1.0);
}

}  // namespace

ProcessingBannerState processingBannerState(const RecordingOperationStatus& status) {
    ProcessingBannerState state;
    state.failed = isFailedOperation(status);
    const ColorSpec red{ColorRole::red, 1.0};
    const ColorSpec secondary{ColorRole::secondary, 1.0};
    state.title = std::string(operationTitle(status));
    // A failed operation uses a fixed symbol instead of its kind's symbol.
    state.symbol = state.failed ? std::string_view("xmark.octagon") : systemImage(status.kind);
    state.tint = state.failed ? red : ColorSpec{ColorRole::accent, 1.0};
    state.stepText = status.stepText;
    state.stepColor = state.failed ? red : secondary;
    // Failure hides both the elapsed time and the progress, so a failed banner never shows a bar
    // value.
    state.showsElapsed = !state.failed;
    state.startedAt = status.startedAt;
    state.detail = status.detail;
    state.detailColor = state.failed ? red : secondary;
    state.progress = state.failed ? std::nullopt : cleanedProgress(status.progress);
    // The title and detail are joined with "。" even when the detail is empty.
    state.accessibleName = state.title + "。" + status.detail;
    return state;
}

OperationProgressBarGeometry operationProgressBarGeometry(double width, std::optional<double> progress,
                                                          bool isAnimating) {
    // A non-finite or negative width is treated as 0.
    const double w = std::isfinite(width) ? std::max(width, 0.0) : 0.0;
    OperationProgressBarGeometry geometry;
    if (const auto fraction = cleanedProgress(progress)) {
        geometry.determinate = true;
        // The fill has a floor of 4: width 200 at progress 0.5 gives 100, and progress 0 still
        // gives 4.
        geometry.fillWidth = std::max(w * *fraction, 4.0);
        return geometry;
    }
    // The indeterminate segment is 28% of the width but at least 38. Width 200 gives a segment of
    // 56 and travel of 144; width 100 gives 38 and 62. When not animating the travel is 0.
    geometry.segmentWidth = std::max(0.28 * w, 38.0);
    geometry.segmentTravel = isAnimating ? std::max(w - geometry.segmentWidth, 0.0) : 0.0;
    // Only the indeterminate bar sets this opacity; the determinate bar keeps the struct's
    // default.
    geometry.fillOpacity = 0.72;
    return geometry;
}

bool operationBarAnimatingOnShow(bool isAnimating, std::optional<double> progress, bool reduceMotion) {
    // Showing the bar with no progress and motion allowed forces it to animate. In every other
    // case the current flag is kept.
    return (!progress && !reduceMotion) ? true : isAnimating;
}

bool operationBarAnimatingOnProgressChange(std::optional<double> newProgress, bool reduceMotion) {
    // When progress changes, the bar animates only if the new progress is absent and motion is
    // allowed. A determinate value stops the animation.
    return !newProgress && !reduceMotion;
}

namespace {

// The standard ease-in-out curve: a cubic Bézier through (0.42, 0) and (0.58, 1).
double easeInOut(double t) {
    // This computes one axis of a cubic Bézier whose end points are 0 and 1 and whose control
    // points are p1 and p2.
    const auto coordinate = [](double s, double p1, double p2) {
        const double u = 1 - s;
        return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
    };
    double low = 0;
    double high = 1;
    // Bisection on the curve parameter finds where x equals t; 30 halvings narrow it to about
    // 1e-9. It works because x rises monotonically with these control points.
    for (int i = 0; i < 30; ++i) {
        const double mid = (low + high) / 2;
        (coordinate(mid, 0.42, 0.58) < t ? low : high) = mid;
    }
    // The eased value is the curve's y at that parameter, using control values 0 and 1.
    return coordinate((low + high) / 2, 0.0, 1.0);
}

}  // namespace

double slidingSegmentPosition(double seconds) {
    // A non-finite or non-positive time gives the start position 0.
    if (!std::isfinite(seconds) || seconds <= 0) return 0;
    // One cycle lasts two slides: t rises from 0 to 1, then falls back to 0. At 1.5 slides t is
    // 0.5, and the symmetric curve also gives 0.5.
    const double cycle = std::fmod(seconds, 2 * slideSeconds);
    const double t = cycle <= slideSeconds ? cycle / slideSeconds : 2 - cycle / slideSeconds;
    return easeInOut(t);
}

}  // namespace kestovy
