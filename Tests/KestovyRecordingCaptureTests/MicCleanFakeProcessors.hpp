/*
 * Test doubles for the mic-clean processing interface. FakeProcessor stands in for a real
 * processor: it either throws a preset exception, or writes the microphone track back out
 * (unchanged or zeroed) and returns a result with fixed figures. EstimatingProcessor adds the
 * memory-estimating interface and always reports the same peak byte count.
 */
#pragma once

#include "MicCleanTestSupport.hpp"
#include "SystemAudioCaptureTestSupport.hpp"

#include "KestovyRecordingCapture/MicCleanProcessing.hpp"

#include <algorithm>
#include <exception>

namespace kestovy::test {

// Writes what the test says into the output, or fails as told.
class FakeProcessor : public MicCleanProcessing {
public:
    // silence zeroes every sample read from the microphone track; copyOfMicrophone writes the
    // samples back unchanged.
    enum class Output { silence, copyOfMicrophone };
    explicit FakeProcessor(Output output, std::exception_ptr failure = nullptr) : output_(output), failure_(failure) {}
    MicCleanProcessingResult process(const MicCleanProcessingRequest& request) const override {
        // The stored failure is rethrown before any track is read, so a failing fake never needs
        // input files on disk.
        if (failure_) std::rethrow_exception(failure_);
        std::vector<float> samples = test::readMono(request.microphoneURL);
        if (output_ == Output::silence) std::fill(samples.begin(), samples.end(), 0.0f);
        // Whatever the input's rate, the output is always written at 8000 Hz mono, and its info,
        // metrics and level summary are copied from the write into the result.
        const auto written = test::writeTrack(request.outputURL, request.relativePath, samples, 8000, 1);
        MicCleanProcessingResult result;
        result.relativePath = request.relativePath;
        result.audioInfo = written.info;
        result.metrics = written.metrics;
        // These figures are fixed and do not depend on the audio: 120 ms delay, gain 1, and the
        // WebRTC AEC3 backend.
        result.estimatedDelayMilliseconds = 120;
        result.referenceGain = 1;
        result.backend = MicCleanProcessingBackend::webRTCAEC3;
        result.levelSummary = written.levelSummary;
        return result;
    }

private:
    Output output_;
    std::exception_ptr failure_;
};

// Always writes silence, and reports the estimate given at construction no matter which two track
// infos it is asked about.
class EstimatingProcessor final : public FakeProcessor, public MicCleanProcessingMemoryEstimating {
public:
    explicit EstimatingProcessor(std::int64_t estimate) : FakeProcessor(Output::silence), estimate_(estimate) {}
    std::int64_t estimatedPeakMemoryByteCount(const WAVAudioInfo&, const WAVAudioInfo&) const override {
        return estimate_;
    }

private:
    std::int64_t estimate_;
};

}  // namespace kestovy::test
