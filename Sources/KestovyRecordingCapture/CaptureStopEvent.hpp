#pragma once

#include <optional>
#include <string>

namespace kestovy {

// The progress of a stop, in the order a controller performs its steps; `completed`
// or `failed` comes last.
struct CaptureStopEvent {
    enum class Case { cleaningMicrophone, failed, stoppingCapture, updatingMetadata, writingWaveform, finalizing, completed };

    Case eventCase = Case::stoppingCapture;
    std::optional<double> progress;  // cleaningMicrophone only: 0 to 1, absent when unknown
    std::string message;             // failed only: the failure's description

    static CaptureStopEvent cleaningMicrophone(std::optional<double> progress) {
        return {Case::cleaningMicrophone, progress, {}};
    }
    static CaptureStopEvent failed(std::string message) { return {Case::failed, std::nullopt, std::move(message)}; }
    static CaptureStopEvent stoppingCapture() { return {Case::stoppingCapture, std::nullopt, {}}; }
    static CaptureStopEvent updatingMetadata() { return {Case::updatingMetadata, std::nullopt, {}}; }
    static CaptureStopEvent writingWaveform() { return {Case::writingWaveform, std::nullopt, {}}; }
    static CaptureStopEvent finalizing() { return {Case::finalizing, std::nullopt, {}}; }
    static CaptureStopEvent completed() { return {Case::completed, std::nullopt, {}}; }

    friend bool operator==(const CaptureStopEvent&, const CaptureStopEvent&) = default;
};

}  // namespace kestovy
