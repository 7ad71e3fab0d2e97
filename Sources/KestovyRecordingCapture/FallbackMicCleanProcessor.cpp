/*
 * Tries the primary mic cleaner and, when it throws a `std::exception`, runs the fallback instead.
 * Before switching, it reads both tracks' descriptors and asks the fallback for a memory estimate;
 * if that estimate exceeds the limit, the primary's error is rethrown. A fallback result gets a
 * sentence naming the primary's failure. The memory estimate this class reports comes from the
 * primary when it estimates, and otherwise from a conservative figure.
 */
#include "KestovyRecordingCapture/FallbackMicCleanProcessor.hpp"

#include "KestovyAudioIO/AudioFloatReader.hpp"
#include "KestovyRecordingCapture/ReferenceSubtractionMicCleanProcessor.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3MicCleanProcessor.hpp"

#include <exception>
#include <utility>

namespace kestovy {

namespace {

WAVAudioInfo infoFromDescriptor(const AudioFloatDescriptor& descriptor) {
    // Built from the descriptor's rate, channel count, bit depth and frame count alone, which is
    // all the estimate receives here.
    return {descriptor.sampleRate, descriptor.channelCount, descriptor.bitsPerSample, descriptor.frameCount, false, 0};
}

}  // namespace

FallbackMicCleanProcessor::FallbackMicCleanProcessor(std::shared_ptr<const MicCleanProcessing> primary,
                                                     std::shared_ptr<const MicCleanProcessing> fallback,
                                                     std::int64_t fallbackMaximumPeakByteCount)
    : primary(std::move(primary)), fallback(std::move(fallback)),
      fallbackMaximumPeakByteCount(fallbackMaximumPeakByteCount) {}

FallbackMicCleanProcessor FallbackMicCleanProcessor::standard() {
    return {std::make_shared<WebRTCAEC3MicCleanProcessor>(WebRTCAEC3ProcessingPolicy::standard()),
            std::make_shared<ReferenceSubtractionMicCleanProcessor>(MicCleanProcessingPolicy::standard()),
            standardFallbackMaximumPeakByteCount};
}

std::int64_t FallbackMicCleanProcessor::estimatedPeakMemoryByteCount(const WAVAudioInfo& speaker,
                                                                     const WAVAudioInfo& microphone) const {
    // Estimating is a separate interface, so a primary that does not implement it falls through to
    // the conservative figure.
    if (const auto* estimating = dynamic_cast<const MicCleanProcessingMemoryEstimating*>(primary.get())) {
        return estimating->estimatedPeakMemoryByteCount(speaker, microphone);
    }
    return MicCleanMemoryEstimate::conservativeFullBufferPeakByteCount(speaker, microphone, 48000);
}

bool FallbackMicCleanProcessor::fallbackWouldExceedMemoryLimit(const MicCleanProcessingRequest& request) const {
    const auto* estimating = dynamic_cast<const MicCleanProcessingMemoryEstimating*>(fallback.get());
    if (!estimating) return false;
    AudioFloatDescriptor speaker;
    AudioFloatDescriptor microphone;
    try {
        speaker = AudioFloatReader(request.speakerURL).descriptor();
        microphone = AudioFloatReader(request.microphoneURL).descriptor();
    } catch (const std::exception&) {
        return false;
    }
    // The limit itself is allowed: with the standard 1,500,000,000-byte limit, an estimate of
    // exactly 1,500,000,000 still runs the fallback.
    return fallbackMaximumPeakByteCount <
           estimating->estimatedPeakMemoryByteCount(infoFromDescriptor(speaker), infoFromDescriptor(microphone));
}

MicCleanProcessingResult FallbackMicCleanProcessor::process(const MicCleanProcessingRequest& request) const {
    std::string primaryFailure;
    try {
        // Only `std::exception` is caught. Any other thrown type passes straight through and the
        // fallback is never tried.
        return primary->process(request);
    } catch (const std::exception& error) {
        // A bare `throw;` rethrows the primary's exception unchanged.
        if (fallbackWouldExceedMemoryLimit(request)) throw;
        primaryFailure = error.what();
    }
    // If the fallback also throws, its error propagates, and the primary's failure text is lost.
    MicCleanProcessingResult result = fallback->process(request);
    std::string sentence =
        "Mic-clean audio generated with reference-subtraction fallback because WebRTC AEC3 was unavailable: " +
        primaryFailure + ".";
    // The sentence is appended after one space to any summary the fallback wrote, or becomes the
    // whole summary.
    result.diagnosticSummary = result.diagnosticSummary ? *result.diagnosticSummary + " " + sentence : sentence;
    return result;
}

}  // namespace kestovy
