/*
 * Runs TDT recognition over an AsrModels set held with its vocabulary under mutex_. Files and
 * buffers are converted to sample vectors. Audio of at most one model window is zero-padded into a
 * single inference; longer audio goes through ChunkProcessor. When streaming is enabled, a file
 * whose estimated resampled length is above the threshold is instead read through a disk-backed
 * temporary source. Audio longer than a window opens a progress session that is finished or failed
 * on every way out. Background jthreads prewarm the shared array cache at construction and clear
 * it on reset and cleanup, and the destructor joins both.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "Host/Media/AudioDecoder.hpp"
#include "Host/Text/Text.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Sonavera/Shared/ANEMemory.hpp"
#include "Sonavera/Shared/ASRConstants.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Sonavera/Shared/AudioSampleSource.hpp"

#include <cmath>

namespace sonavera {

namespace {

constexpr std::int64_t windowSamples = ASRConstants::maxModelSamples;

// The minimum length depends on the configured sample rate.
std::int64_t minimumSamples(std::int64_t sampleRate) {
    return ASRConstants::minimumRequiredSamples(static_cast<double>(sampleRate));
}

}  // namespace

AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models)
    : AsrManager(std::move(config), models ? std::make_shared<const AsrModels>(std::move(*models)) : nullptr) {}

AsrManager::AsrManager(ASRConfig config, std::shared_ptr<const AsrModels> models)
    : config_(std::move(config)), audioConverter_(16000.0, false) {
    if (models) record(std::move(models));
    // Captures `this`; the destructor joins the thread before any member is destroyed. It prewarms
    // arrays of three shapes: (1, window) float32, (1) int32 and (2, 1, decoderHiddenSize)
    // float32.
    startupTask_ = std::jthread([this] {
        sharedMLArrayCache().prewarm({{{1, windowSamples}, host::ml::MultiArrayDataType::float32},
                                      {{1}, host::ml::MultiArrayDataType::int32},
                                      {{2, 1, ASRConstants::decoderHiddenSize}, host::ml::MultiArrayDataType::float32}});
        progressEmitter_.ensureSession();
    });
}

// No startup thread here. The aliasing shared_ptr shares ownership with `models`, so holding the
// vocabulary keeps the whole set alive. No lock is needed during construction.
AsrManager::AsrManager(ASRConfig config, std::shared_ptr<const AsrModels> models, PoolMember)
    : config_(std::move(config)), audioConverter_(16000.0, false) {
    // The run's members live no longer than the run: they read the shared set's own
    // vocabulary instead of copying it.
    if (models) vocabulary_ = std::shared_ptr<const TokenVocabulary>(models, &models->vocabulary);
    models_ = std::move(models);
}

AsrManager::~AsrManager() {
    // Taken so joining cannot overlap startCacheClearing replacing cacheTask_.
    std::lock_guard lock(tasksMutex_);
    if (startupTask_.joinable()) startupTask_.join();
    if (cacheTask_.joinable()) cacheTask_.join();
}

void AsrManager::record(std::shared_ptr<const AsrModels> models) {
    // The vocabulary is copied before locking, so the copy never holds mutex_; both pointers are
    // then replaced under one lock.
    auto vocabulary = std::make_shared<const TokenVocabulary>(models->vocabulary);
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
    vocabulary_ = std::move(vocabulary);
}

void AsrManager::loadModels(AsrModels models) { loadModels(std::make_shared<const AsrModels>(std::move(models))); }

void AsrManager::loadModels(std::shared_ptr<const AsrModels> models) {
    logger_.info("Loading AsrManager with provided models");
    record(std::move(models));
    logger_.info("AsrManager loaded successfully with provided models");
}

std::shared_ptr<const AsrModels> AsrManager::models() const {
    std::lock_guard lock(mutex_);
    return models_;
}

std::shared_ptr<const TokenVocabulary> AsrManager::vocabulary() const {
    std::lock_guard lock(mutex_);
    return vocabulary_;
}

bool AsrManager::isAvailable() const {
    const auto models = this->models();
    if (!models || !models->decoder || !models->joint || !models->preprocessor) return false;
    // Versions with a fused encoder need no separate encoder model.
    return AsrModelVersionInfo::hasFusedEncoder(models->version) || models->encoder != nullptr;
}

std::int64_t AsrManager::decoderLayerCount() const {
    const auto models = this->models();
    // Falls back to 2 when no set is loaded.
    return models ? AsrModelVersionInfo::decoderLayers(models->version) : 2;
}

std::shared_ptr<ProgressStream> AsrManager::transcriptionProgressStream() { return progressEmitter_.ensureSession(); }

void AsrManager::startCacheClearing() {
    std::lock_guard lock(tasksMutex_);
    // Assigning joins the previous clearing first.
    cacheTask_ = std::jthread([] { sharedMLArrayCache().clear(); });
}

void AsrManager::reset() { startCacheClearing(); }

// Drops the models but not the vocabulary, so isAvailable is false afterwards.
void AsrManager::cleanup() {
    {
        std::lock_guard lock(mutex_);
        models_.reset();
    }
    startCacheClearing();
    logger_.info("AsrManager resources cleaned up");
}

ASRResult AsrManager::transcribe(std::vector<float> samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stopToken) {
    // The progress session is opened and closed only when the audio is longer than one window;
    // shorter audio reports no progress.
    const bool long_ = static_cast<std::int64_t>(samples.size()) > windowSamples;
    if (long_) progressEmitter_.ensureSession();
    try {
        ASRResult result = transcribeWithState(std::move(samples), decoderState, language, std::move(stopToken));
        if (long_) progressEmitter_.finishSession();
        return result;
    } catch (...) {
        if (long_) progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

ASRResult AsrManager::transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stopToken) {
    if (config_.streamingEnabled) {
        std::int64_t estimate = 0;
        {
            const host::AudioDecoder decoder(file);
            const auto& info = decoder.info();
            // Estimates the length after resampling to the configured rate, rounding up. For
            // example, 441000 frames at 44100 Hz with a 16000 Hz config give 16000 / 44100 ×
            // 441000 = 160000 samples. The decoder closes at the end of the block.
            estimate = static_cast<std::int64_t>(std::ceil(static_cast<double>(config_.sampleRate) / info.sampleRate *
                                                           static_cast<double>(info.frameCount)));
        }
        if (estimate > config_.streamingThreshold) {
            return transcribeDiskBacked(file, decoderState, language, std::move(stopToken));
        }
    }
    // Otherwise the whole file is resampled into memory.
    return transcribe(audioConverter_.resampleAudioFile(file), decoderState, language, std::move(stopToken));
}

ASRResult AsrManager::transcribe(const AudioPCMBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stopToken) {
    return transcribe(audioConverter_.resampleBuffer(buffer), decoderState, language, std::move(stopToken));
}

ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState&,
                                           std::optional<Language> language, std::stop_token stopToken) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto startTime = ChunkProcessor::Clock::now();
    auto made = AudioSourceFactory().makeDiskBackedSource(file, static_cast<int>(config_.sampleRate));
    // Made shared so ChunkProcessor can hold the source.
    auto source = std::make_shared<const DiskBackedAudioSampleSource>(std::move(made.source));
    // The temporary file goes on every way out, cancellation and failures included.
    struct Removal {
        const DiskBackedAudioSampleSource& source;
        ~Removal() { source.cleanup(); }
    } removal{*source};
    const std::int64_t n = source->sampleCount();
    // The check comes after `removal` exists, so a file that is too short still has its temporary
    // file removed.
    if (n < minimumSamples(config_.sampleRate)) throw ASRError::invalidAudioData();
    const bool long_ = n > windowSamples;
    if (long_) progressEmitter_.ensureSession();
    try {
        ChunkProcessor processor(source, n, 2.0, 1280, 0);
        ASRResult result = processor.process(
            *this, startTime, [this](double fraction) { progressEmitter_.report(fraction); }, language,
            std::move(stopToken));
        if (long_) progressEmitter_.finishSession();
        return result;
    } catch (...) {
        if (long_) progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

std::pair<std::vector<float>, std::int64_t> AsrManager::frameAlignedAudio(std::span<const float> samples,
                                                                          bool allowAlignment) {
    const auto n = static_cast<std::int64_t>(samples.size());
    const std::int64_t frame = ASRConstants::samplesPerEncoderFrame;
    // Rounds n up to a whole number of encoder frames. For example, with a 1280-sample frame, n =
    // 1300 gives (1300 + 1279) / 1280 × 1280 = 2560.
    const std::int64_t aligned = (n + frame - 1) / frame * frame;
    std::vector<float> out(samples.begin(), samples.end());
    // Pads only when allowed, when n is not already aligned, and when the padded length still fits
    // in one window; otherwise the samples and n are returned unchanged.
    if (allowAlignment && aligned > n && aligned <= windowSamples) {
        out.resize(static_cast<std::size_t>(aligned), 0.0f);
        return {std::move(out), aligned};
    }
    return {std::move(out), n};
}

ASRResult AsrManager::transcribeWithState(std::vector<float> samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language, std::stop_token stopToken) {
    // Availability is checked before the length, so an unloaded manager reports notInitialized
    // even for short audio.
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto n = static_cast<std::int64_t>(samples.size());
    if (n < minimumSamples(config_.sampleRate)) throw ASRError::invalidAudioData();
    const auto startTime = ChunkProcessor::Clock::now();
    // Longer than one window: chunked, with progress reported. The caller transcribe opens and
    // closes the session.
    if (n > windowSamples) {
        auto source = std::make_shared<const ArrayAudioSampleSource>(std::move(samples));
        ChunkProcessor processor(source, n, 2.0, 1280, 0);
        return processor.process(
            *this, startTime, [this](double fraction) { progressEmitter_.report(fraction); }, language,
            std::move(stopToken));
    }
    auto [window, length] = frameAlignedAudio(samples, true);
    // The input is zero-padded to exactly one window, and the frame-aligned real length goes
    // separately in request.originalLength.
    if (static_cast<std::int64_t>(window.size()) < windowSamples) window.resize(windowSamples, 0.0f);
    WindowRequest request;
    request.originalLength = length;
    request.language = language;
    const WindowResult inference = executeMLInferenceWithTimings(window, decoderState, request, std::move(stopToken));
    const double processingTime =
        std::chrono::duration<double>(ChunkProcessor::Clock::now() - startTime).count();
    const TdtHypothesis& h = inference.hypothesis;
    ASRResult result;
    result.text = convertTokensToText(h.ySequence);
    // Timings and duration use the unpadded sample count n, not the padded window.
    result.tokenTimings = createTokenTimings(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations,
                                             static_cast<double>(n) / static_cast<double>(config_.sampleRate));
    // Confidence is computed from the token count, whether the trimmed text is empty, and the
    // per-token confidences.
    result.confidence = calculateConfidence(static_cast<std::int64_t>(h.ySequence.size()),
                                            host::Text::trimmingWhitespaceAndNewlines(result.text).empty(),
                                            h.tokenConfidences);
    result.duration = static_cast<double>(n) / static_cast<double>(config_.sampleRate);
    result.processingTime = processingTime;
    return result;
}

}  // namespace sonavera
