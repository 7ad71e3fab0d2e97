/*
 * Builds, checks and describes the sliding-window ASR settings. Presets and factory functions
 * produce durations in seconds, validate rejects values the sample arithmetic cannot hold, and the
 * *Samples accessors convert seconds to sample counts at sampleRate. An optional TDT setting rides
 * along and asrConfig lays it over the default ASRConfig. SlidingWindowAsrError fixes its readable
 * description at construction, while plainDescription renders case and payload in a compact form.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"

#include "Host/Text/NumberText.hpp"
#include "Sonavera/Shared/ErrorDescription.hpp"

#include <cmath>

namespace sonavera {

namespace {

// Keeps left + chunk + right samples, and any sample index the schedule reaches while
// audio arrives, far inside the 64-bit range.
constexpr double maximumSeconds = 1.0e12;

// Unlike std::min, a NaN on one side is ignored: minNum(NaN, 1.0) gives 1.0. Only NaN with NaN
// yields NaN.
double minNum(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}

// Truncates toward zero, so a product of 2.9 samples gives 2 and any duration shorter than one
// sample period gives 0.
std::int64_t samples(double seconds) {
    return static_cast<std::int64_t>(seconds * static_cast<double>(SlidingWindowAsrConfig::sampleRate));
}

}  // namespace

SlidingWindowAsrConfig::SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds,
                                               double leftContextSeconds, double rightContextSeconds,
                                               double minContextForConfirmation, double confirmationThreshold,
                                               std::optional<TdtConfig> tdtConfig)
    : chunkSeconds(chunkSeconds),
      hypothesisChunkSeconds(hypothesisChunkSeconds),
      leftContextSeconds(leftContextSeconds),
      rightContextSeconds(rightContextSeconds),
      minContextForConfirmation(minContextForConfirmation),
      confirmationThreshold(confirmationThreshold),
      tdtConfig(std::move(tdtConfig)) {}

SlidingWindowAsrConfig SlidingWindowAsrConfig::defaultConfig() { return {}; }

SlidingWindowAsrConfig SlidingWindowAsrConfig::streaming() { return {11.0, 1.0, 2.0, 2.0, 10.0, 0.8}; }

SlidingWindowAsrConfig SlidingWindowAsrConfig::withThreshold(double confirmationThreshold, double chunkDuration) {
    // The hypothesis chunk is half the chunk, capped at 1 s: chunkDuration 1.5 gives 0.75, 4 gives
    // 1.0. Left context is fixed at 10 s, right at 2 s, minimum confirmation context at 10 s, with
    // no TDT override.
    return {chunkDuration, minNum(chunkDuration * 0.5, 1.0), 10.0, 2.0, 10.0, confirmationThreshold};
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
    // Same as withThreshold with the arguments in the opposite order.
    return withThreshold(confirmationThreshold, chunkDuration);
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(const TdtConfig& tdt) const {
    // Returns a changed copy; this config keeps its own tdtConfig.
    SlidingWindowAsrConfig copy = *this;
    copy.tdtConfig = tdt;
    return copy;
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
    ASRConfig config = ASRConfig::defaultConfig();
    // Without a TDT setting the result is the plain default ASRConfig; with one, only its
    // tdtConfig is replaced.
    if (tdtConfig) config.tdtConfig = *tdtConfig;
    return config;
}

std::int64_t SlidingWindowAsrConfig::chunkSamples() const { return samples(chunkSeconds); }
std::int64_t SlidingWindowAsrConfig::leftContextSamples() const { return samples(leftContextSeconds); }
std::int64_t SlidingWindowAsrConfig::rightContextSamples() const { return samples(rightContextSeconds); }

void SlidingWindowAsrConfig::validate() const {
    // Only these five durations are checked, in this order; for each, finiteness and sign come
    // before the upper bound, and the first failure throws with that field's name.
    const std::pair<const char*, double> durations[] = {
        {"chunkSeconds", chunkSeconds},
        {"hypothesisChunkSeconds", hypothesisChunkSeconds},
        {"leftContextSeconds", leftContextSeconds},
        {"rightContextSeconds", rightContextSeconds},
        {"minContextForConfirmation", minContextForConfirmation},
    };
    for (const auto& [name, value] : durations) {
        // Negative zero passes, since -0 < 0 is false; NaN and both infinities fail isfinite.
        if (!std::isfinite(value) || value < 0) {
            throw SlidingWindowAsrError::invalidConfiguration(std::string(name) + " must be a finite duration of 0 " +
                                                              "seconds or more, not " + host::Text::swiftDescription(value));
        }
        if (value > maximumSeconds) {
            throw SlidingWindowAsrError::invalidConfiguration(std::string(name) + " of " +
                                                              host::Text::swiftDescription(value) + " seconds is too long");
        }
    }
    // Reached only once every duration is finite and at most maximumSeconds, so the cast in
    // samples() gets an in-range value. A positive chunk below one sample period truncates to 0
    // and fails here; hypothesisChunkSeconds has no such lower check and may be 0.
    if (chunkSamples() < 1) {
        throw SlidingWindowAsrError::invalidConfiguration("chunkSeconds of " + host::Text::swiftDescription(chunkSeconds) +
                                                          " is shorter than one sample");
    }
}

std::vector<std::string> SlidingWindowTranscriptionUpdate::tokens() const {
    std::vector<std::string> texts;
    texts.reserve(tokenTimings.size());
    // One string per timing, in timing order.
    for (const auto& timing : tokenTimings) texts.push_back(timing.token);
    return texts;
}

SlidingWindowAsrError::SlidingWindowAsrError(Case c, AudioSource source, std::string message,
                                             std::exception_ptr underlying)
    : case_(c), source_(source), message_(std::move(message)), underlying_(std::move(underlying)) {
    // The readable description is fixed here from the case; source_ appears only in the
    // streamAlreadyExists text, while the other factories pass microphone.
    switch (case_) {
        case Case::streamAlreadyExists:
            description_ = std::string("A stream already exists for source: ") + audioSourceName(source_);
            break;
        case Case::audioBufferProcessingFailed:
            description_ = "Audio buffer processing failed: " + localizedDescription(underlying_);
            break;
        case Case::audioConversionFailed:
            description_ = "Audio conversion failed: " + localizedDescription(underlying_);
            break;
        case Case::modelProcessingFailed:
            description_ = "Model processing failed: " + localizedDescription(underlying_);
            break;
        case Case::invalidConfiguration: description_ = "Invalid configuration: " + message_; break;
        case Case::modelsNotLoaded: description_ = "ASR models have not been loaded"; break;
        case Case::bufferOverflow: description_ = "Audio buffer overflow occurred"; break;
    }
}

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
    return {Case::streamAlreadyExists, source, {}, nullptr};
}
SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(std::exception_ptr underlying) {
    return {Case::audioBufferProcessingFailed, AudioSource::microphone, {}, std::move(underlying)};
}
SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(std::exception_ptr underlying) {
    return {Case::audioConversionFailed, AudioSource::microphone, {}, std::move(underlying)};
}
SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(std::exception_ptr underlying) {
    return {Case::modelProcessingFailed, AudioSource::microphone, {}, std::move(underlying)};
}
SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(std::string message) {
    return {Case::invalidConfiguration, AudioSource::microphone, std::move(message), nullptr};
}
SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
    return {Case::modelsNotLoaded, AudioSource::microphone, {}, nullptr};
}
SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
    return {Case::bufferOverflow, AudioSource::microphone, {}, nullptr};
}

std::string SlidingWindowAsrError::plainDescription() const {
    switch (case_) {
        case Case::streamAlreadyExists: return std::string("streamAlreadyExists(") + audioSourceName(source_) + ")";
        case Case::audioBufferProcessingFailed:
            return "audioBufferProcessingFailed(" + localizedDescription(underlying_) + ")";
        case Case::audioConversionFailed: return "audioConversionFailed(" + localizedDescription(underlying_) + ")";
        case Case::modelProcessingFailed: return "modelProcessingFailed(" + localizedDescription(underlying_) + ")";
        case Case::invalidConfiguration: return "invalidConfiguration(\"" + message_ + "\")";
        case Case::modelsNotLoaded: return "modelsNotLoaded";
        case Case::bufferOverflow: return "bufferOverflow";
    }
    // Reached only for a Case value outside the listed enumerators.
    return {};
}

}  // namespace sonavera
