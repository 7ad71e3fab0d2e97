/*
 * Implements the end-of-utterance streaming recogniser. Resampled audio collects in a pending
 * buffer and is drained window by window through the mel front end, the cache-aware encoder and
 * RnntDecoder. The results are folded into token, timestamp and end-of-utterance state.
 * processMutex_ serialises loading, decoding, finish, reset and cleanup, which own the models,
 * caches and decoder. stateMutex_ guards the buffer, accumulated results, counters and callbacks
 * for short sections only. Where both are needed, processMutex_ is taken first.
 */
#include "Sonavera/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Sonavera/Shared/JSONFields.hpp"
#include "Sonavera/Shared/ModelNames.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sonavera {

namespace {

using host::ml::DictionaryFeatureProvider;
using host::ml::FeatureValue;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;

constexpr std::int64_t sampleRate = 16000;
constexpr std::int64_t melBands = 128;
constexpr double maxInjectedSilenceSeconds = 3600;

}  // namespace

std::int64_t StreamingChunkSize::frameDurationMs() const {
    // Worked in float, then rounded. ms160 gives 1280·1000 / (2·16000) = 40, ms320 gives 5120000 /
    // 64000 = 80, and ms1280 gives 20480000 / 256000 = 80.
    const float duration = static_cast<float>(shiftSamples() * 1000) / static_cast<float>(validOutputLen() * sampleRate);
    return static_cast<std::int64_t>(std::round(duration));
}

struct StreamingEouAsrManager::Models {
    std::shared_ptr<const host::ml::Model> encoder;
    std::shared_ptr<const host::ml::Model> decoder;
    std::shared_ptr<const host::ml::Model> joint;
};

StreamingEouAsrManager::StreamingEouAsrManager(host::ml::ModelConfiguration configuration, StreamingChunkSize chunkSize,
                                               std::int64_t eouDebounceMs, bool debugFeatures)
    : chunkSize_(chunkSize),
      debugFeatures_(debugFeatures),
      melProcessor_(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f, AudioMelSpectrogram::LogFloorMode::additive,
                    false),
      eouDebounceMs_(eouDebounceMs),
      configuration_(configuration) {
    logger_.info("Initialized with chunk size: " + std::to_string(chunkSize_.durationMs()) +
                 "ms, EOU debounce: " + std::to_string(eouDebounceMs_) + "ms");
}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

std::filesystem::path StreamingEouAsrManager::defaultBaseFolder() {
    return MLModelConfigurationUtils::defaultModelsDirectory() / "parakeet-eou-streaming";
}

// The wrapper is built outside the lock, and an empty function is stored as null so
// decodeFrontWindow skips it. Because decodeFrontWindow copies the pointer, replacing the callback
// during a call keeps the old one alive until it returns.
void StreamingEouAsrManager::setEouCallback(StreamingTranscriptCallback callback) {
    auto shared = callback ? std::make_shared<const StreamingTranscriptCallback>(std::move(callback)) : nullptr;
    std::lock_guard lock(stateMutex_);
    eouCallback_ = std::move(shared);
}

void StreamingEouAsrManager::setPartialCallback(StreamingTranscriptCallback callback) {
    auto shared = callback ? std::make_shared<const StreamingTranscriptCallback>(std::move(callback)) : nullptr;
    std::lock_guard lock(stateMutex_);
    partialCallback_ = std::move(shared);
}

void StreamingEouAsrManager::setPartialTranscriptCallback(StreamingTranscriptCallback callback) {
    setPartialCallback(std::move(callback));
}

std::vector<std::int64_t> StreamingEouAsrManager::getTokenTimestampsMs() const {
    std::lock_guard lock(stateMutex_);
    return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() const {
    std::lock_guard lock(stateMutex_);
    return accumulatedRawTokenStrings_;
}

std::vector<std::int64_t> StreamingEouAsrManager::getEouTimestampsMs() const {
    std::lock_guard lock(stateMutex_);
    return accumulatedEouTimestampsMs_;
}

bool StreamingEouAsrManager::eouDetected() const {
    std::lock_guard lock(stateMutex_);
    return eouDetected_;
}

host::ml::ModelConfiguration StreamingEouAsrManager::configuration() const {
    std::lock_guard lock(stateMutex_);
    return configuration_;
}

std::int64_t StreamingEouAsrManager::eouDebounceMs() const {
    std::lock_guard lock(stateMutex_);
    return eouDebounceMs_;
}

void StreamingEouAsrManager::setEouDebounceMs(std::int64_t milliseconds) {
    std::lock_guard lock(stateMutex_);
    eouDebounceMs_ = milliseconds;
}

std::int64_t StreamingEouAsrManager::processedChunks() const {
    std::lock_guard lock(stateMutex_);
    return processedChunks_;
}

std::int64_t StreamingEouAsrManager::totalSamplesProcessed() const {
    std::lock_guard lock(stateMutex_);
    return totalSamplesProcessed_;
}

std::size_t StreamingEouAsrManager::pendingSampleCount() const {
    std::lock_guard lock(stateMutex_);
    return audioBuffer_.size();
}

std::string StreamingEouAsrManager::displayName() const {
    return "Parakeet EOU 120M (" + std::to_string(chunkSize_.durationMs()) + "ms)";
}

std::string StreamingEouAsrManager::getPartialTranscript() const {
    std::lock_guard lock(stateMutex_);
    // The whole token list is decoded afresh on each call, while stateMutex_ is held. The result
    // is "" before a vocabulary is loaded or after cleanup.
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

// --- Loading --------------------------------------------------------------------------

StreamingEouAsrManager::Caches StreamingEouAsrManager::makeCaches() const {
    Caches caches;
    // The pre-cache is zeroed with the variant's preCacheSize mel frames: 16 for ms160 and ms1280,
    // 9 for ms320.
    caches.preCache = EncoderCacheManager::createZeroArray({1, melBands, chunkSize_.preCacheSize()},
                                                           MultiArrayDataType::float32);
    const auto initial = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
    caches.channel = initial.channel;
    caches.time = initial.time;
    caches.channelLen = initial.len;
    return caches;
}

void StreamingEouAsrManager::loadModels(const std::filesystem::path& modelFolder) {
    // Held for the whole load, so no window can decode against half-replaced models, decoder or
    // caches.
    std::lock_guard process(processMutex_);
    logger_.info("Loading CoreML models from " + modelFolder.string() + "...");
    // The getter takes stateMutex_ while processMutex_ is held. This is the same order
    // decodeFrontWindow and finish use.
    const host::ml::ModelConfiguration configuration = this->configuration();
    // Everything is built into locals first. A throw from any model, vocabulary or cache load
    // leaves the recogniser's members unchanged.
    auto models = std::make_shared<Models>();
    models->encoder = host::ml::Model::load(modelFolder / ModelNames::ParakeetEOU::encoderFile, configuration);
    models->decoder = host::ml::Model::load(modelFolder / ModelNames::ParakeetEOU::decoderFile, configuration);
    models->joint = host::ml::Model::load(modelFolder / ModelNames::ParakeetEOU::jointFile, configuration);
    auto tokenizer = std::make_shared<const Tokenizer>(modelFolder / ModelNames::ParakeetEOU::vocab);
    auto decoder = std::make_unique<RnntDecoder>(models->decoder, models->joint);
    Caches caches = makeCaches();

    // Members are replaced only after every load has succeeded.
    models_ = std::move(models);
    rnntDecoder_ = std::move(decoder);
    caches_ = std::move(caches);
    {
        std::lock_guard lock(stateMutex_);
        tokenizer_ = std::move(tokenizer);
        // Pending samples are dropped because the new caches and decoder start from zero and would
        // not match audio cut for the old stream.
        audioBuffer_.clear();
    }
    logger_.info("Models loaded successfully.");
}

void StreamingEouAsrManager::loadModels(const std::optional<std::filesystem::path>& baseFolder,
                                        const std::optional<host::ml::ModelConfiguration>& configuration,
                                        const DownloadUtils::ProgressHandler& progress, std::stop_token stopToken) {
    // Stored before the download and load, so the single-folder overload reads the new
    // configuration through configuration().
    if (configuration) {
        std::lock_guard lock(stateMutex_);
        configuration_ = *configuration;
    }
    const std::filesystem::path base = baseFolder.value_or(defaultBaseFolder());
    const Repo repo = chunkSize_.repo();
    const std::filesystem::path modelFolder = base / repo.folderName();
    // exists with an error_code returns false on a filesystem error. Such an entry counts as
    // missing and leads to a download.
    const bool cached = std::all_of(ModelNames::ParakeetEOU::requiredModels().begin(),
                                    ModelNames::ParakeetEOU::requiredModels().end(), [&](const std::string& entry) {
                                        std::error_code error;
                                        return std::filesystem::exists(modelFolder / entry, error);
                                    });
    if (cached) {
        logger_.info("Using cached Parakeet EOU models at " + modelFolder.string());
    } else {
        logger_.info("Downloading Parakeet EOU models to " + base.string() + "...");
        DownloadUtils::downloadRepo(repo, base, std::nullopt, {}, progress, stopToken);
    }
    loadModels(modelFolder);
}

void StreamingEouAsrManager::loadModels(std::stop_token stopToken) {
    loadModels(std::nullopt, std::nullopt, {}, std::move(stopToken));
}

// --- Audio intake ---------------------------------------------------------------------

void StreamingEouAsrManager::appendAudio(const AudioPCMBuffer& buffer) {
    // Resampling runs before the lock is taken, so conversion never blocks other threads' access
    // to the state.
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    std::lock_guard lock(stateMutex_);
    audioBuffer_.append(samples);
}

void StreamingEouAsrManager::injectSilence(double seconds) {
    // NaN passes both range comparisons, so isfinite is what rejects it.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > maxInjectedSilenceSeconds) {
        logger_.warning("Ignoring injected silence of " + std::to_string(seconds) +
                        " s: the duration must be finite and from 0 to 3600 s");
        return;
    }
    // Truncates toward zero. 0.5 s gives 8000 samples, and 1.00003 s gives 16000.48, stored as
    // 16000.
    const auto samples = static_cast<std::size_t>(seconds * sampleRate);
    std::lock_guard lock(stateMutex_);
    audioBuffer_.appendZeros(samples);
}

std::string StreamingEouAsrManager::process(const AudioPCMBuffer& buffer, std::stop_token stopToken) {
    appendAudio(buffer);
    processBufferedAudio(std::move(stopToken));
    return {};
}

void StreamingEouAsrManager::processBufferedAudio(std::stop_token stopToken) {
    std::lock_guard process(processMutex_);
    drainBuffer(stopToken);
}

void StreamingEouAsrManager::drainBuffer(const std::stop_token& stopToken) {
    const auto chunk = static_cast<std::size_t>(chunkSize_.chunkSamples());
    while (true) {
        {
            // Re-read each turn: samples appended while a window ran are decoded too.
            std::lock_guard lock(stateMutex_);
            // For ms320 (window 10080, shift 5120), 20000 pending samples decode two windows, at
            // 20000 and 14880, and stop at 9760.
            if (audioBuffer_.size() < chunk) return;
        }
        // Checked between windows only. A window already running completes and is recorded.
        host::throwIfStopRequested(stopToken);
        decodeFrontWindow();
    }
}

// --- One window -----------------------------------------------------------------------

void StreamingEouAsrManager::decodeFrontWindow() {
    // Checked before the buffer is read. Before loading or after cleanup the window stays pending
    // and notInitialized is thrown.
    if (!models_ || !rnntDecoder_ || !caches_.preCache || !caches_.channel || !caches_.time || !caches_.channelLen) {
        throw ASRError::notInitialized();
    }
    const auto chunk = static_cast<std::size_t>(chunkSize_.chunkSamples());
    {
        std::lock_guard lock(stateMutex_);
        // The front window is copied into window_ under the lock, so the model runs below do not
        // hold stateMutex_. The samples stay in the buffer until the end.
        const auto front = audioBuffer_.front(chunk);
        window_.assign(front.begin(), front.end());
    }

    // Pre-emphasis restarts at every window: the windows overlap.
    melProcessor_.computeFlat(window_, 0.0f, mel_);
    // The array is sized from the frames actually computed. The copy is bounded by the smaller of
    // the two sizes.
    auto audioSignal = host::ml::MultiArray::make({1, melBands, mel_.numFrames}, MultiArrayDataType::float32);
    std::memcpy(audioSignal->dataPointer(), mel_.mel.data(),
                std::min<std::size_t>(mel_.mel.size(), static_cast<std::size_t>(audioSignal->count())) * sizeof(float));
    auto audioLength = host::ml::MultiArray::make({1}, MultiArrayDataType::int32);
    // melLength is passed as the valid frame count alongside the signal.
    audioLength->data<std::int32_t>()[0] = mel_.melLength;

    const DictionaryFeatureProvider input({{"audio_signal", FeatureValue(audioSignal)},
                                           {"audio_length", FeatureValue(audioLength)},
                                           {"pre_cache", FeatureValue(caches_.preCache)},
                                           {"cache_last_channel", FeatureValue(caches_.channel)},
                                           {"cache_last_time", FeatureValue(caches_.time)},
                                           {"cache_last_channel_len", FeatureValue(caches_.channelLen)}});
    const host::ml::OutputFeatures output = models_->encoder->prediction(input);
    // Checked before the caches move on, so a failed window can be retried as it was.
    const MultiArrayPtr& encoded = output.multiArray("encoded_output");
    if (!encoded) throw ASRError::processingFailed("Missing encoder output");
    // A cache output the encoder does not return leaves the previous cache in place.
    if (const auto& next = output.multiArray("new_pre_cache")) caches_.preCache = next;
    if (const auto& next = output.multiArray("new_cache_last_channel")) caches_.channel = next;
    if (const auto& next = output.multiArray("new_cache_last_time")) caches_.time = next;
    if (const auto& next = output.multiArray("new_cache_last_channel_len")) caches_.channelLen = next;

    // Only the first validOutputLen encoder frames of each window are decoded: 2, 4 or 16.
    const RnntDecoder::DecodeResult result = rnntDecoder_->decodeWithEOU(*encoded, 0, 0, chunkSize_.validOutputLen());

    std::shared_ptr<const StreamingTranscriptCallback> partialCallback;
    std::shared_ptr<const StreamingTranscriptCallback> eouCallback;
    std::string partialText;
    std::string eouText;
    {
        std::lock_guard lock(stateMutex_);
        const bool hasTokens = !result.tokenIds.empty();
        accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), result.tokenIds.begin(), result.tokenIds.end());
        // Without a vocabulary, ids still accumulate but no piece strings are added.
        if (tokenizer_ && hasTokens) {
            for (const std::int64_t id : result.tokenIds) {
                accumulatedRawTokenStrings_.push_back(tokenizer_->piece(id).value_or("<id:" + std::to_string(id) + ">"));
            }
        }
        const std::int64_t frameMs = chunkSize_.frameDurationMs();
        for (const std::int64_t frame : result.tokenFrames) {
            // The window index times the decoded frames per window, plus the frame within it,
            // times frameMs. For ms320 window 3, frame 2: (3·4 + 2)·80 = 1120 ms.
            accumulatedTokenTimestampsMs_.push_back((processedChunks_ * chunkSize_.validOutputLen() + frame) * frameMs);
        }
        // The text is decoded while the lock is held, but the callback runs only after the lock is
        // released.
        if (partialCallback_ && tokenizer_ && hasTokens) {
            partialCallback = partialCallback_;
            partialText = tokenizer_->decode(accumulatedTokenIds_);
        }
        // The stream advances by the shift, not the window length, because consecutive windows
        // overlap.
        totalSamplesProcessed_ += chunkSize_.shiftSamples();
        if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel_.mel.begin(), mel_.mel.end());

        // A window that still produced speech never starts or continues a candidate.
        if (!result.eouDetected || hasTokens) {
            eouFirstDetectedAt_.reset();
        } else {
            // The candidate starts at the position after the first end-of-utterance window, so
            // that window's elapsed time is 0.
            if (!eouFirstDetectedAt_) {
                eouFirstDetectedAt_ = totalSamplesProcessed_;
                logger_.debug("EOU candidate at chunk " + std::to_string(processedChunks_) +
                              ", starting debounce timer");
            }
            // For ms320 each window adds 5120 samples, or 320 ms. With the 1280 ms default, the
            // fifth consecutive candidate window reaches 1280 and confirms. A debounce of 0
            // confirms on the first candidate window.
            const std::int64_t elapsedMs = (totalSamplesProcessed_ - *eouFirstDetectedAt_) * 1000 / sampleRate;
            // eouDetected_ latches until reset; finish does not clear it. So at most one
            // end-of-utterance timestamp and callback follow each reset.
            if (elapsedMs >= eouDebounceMs_ && !eouDetected_) {
                eouDetected_ = true;
                logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " after " +
                             std::to_string(elapsedMs) + "ms silence");
                // The stream position in milliseconds after this window's shift. For example,
                // 51200 samples gives 3200 ms.
                accumulatedEouTimestampsMs_.push_back(totalSamplesProcessed_ * 1000 / sampleRate);
                if (eouCallback_ && tokenizer_) {
                    eouCallback = eouCallback_;
                    eouText = tokenizer_->decode(accumulatedTokenIds_);
                }
            }
        }
        // Incremented only after the timestamps above, so they use the zero-based index of this
        // window.
        ++processedChunks_;

        // Only the shift is dropped, so the next window reuses the rest. For ms320 that is 10080 −
        // 5120 = 4960 samples, and for ms1280 nothing.
        audioBuffer_.drop(static_cast<std::size_t>(chunkSize_.shiftSamples()));
    }
    // Callbacks run outside stateMutex_, so they may call the getters. They still run under the
    // caller's processMutex_, so a callback that calls reset, finish or a decoding method would
    // wait on itself.
    if (partialCallback) (*partialCallback)(partialText);
    if (eouCallback) (*eouCallback)(eouText);
}

// --- Finishing and resetting ------------------------------------------------------------

std::string StreamingEouAsrManager::finish(std::stop_token stopToken) {
    std::lock_guard process(processMutex_);
    bool pending = false;
    {
        std::lock_guard lock(stateMutex_);
        const auto chunk = static_cast<std::size_t>(chunkSize_.chunkSamples());
        pending = !audioBuffer_.empty();
        // Less than one window is zero-filled up to one window. More than one window is left as it
        // is, and only its front window is decoded below.
        if (pending) audioBuffer_.padTo(chunk);
    }
    if (pending) {
        // If this throws, or the decode throws, the padded samples remain pending and the lists
        // are not cleared.
        host::throwIfStopRequested(stopToken);
        decodeFrontWindow();
        std::lock_guard lock(stateMutex_);
        // Clears the overlap tail and anything beyond the decoded window, so the next stream
        // starts with an empty buffer.
        audioBuffer_.clear();
    }
    std::lock_guard lock(stateMutex_);
    // Without a vocabulary the accumulated lists are returned to nobody and are left as they are.
    if (!tokenizer_) return {};
    std::string text = tokenizer_->decode(accumulatedTokenIds_);
    // processedChunks_ and totalSamplesProcessed_ are not reset. Timestamps after a finish keep
    // counting from the same stream origin.
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    return text;
}

void StreamingEouAsrManager::resetLocked() {
    {
        std::lock_guard lock(stateMutex_);
        audioBuffer_.clear();
        accumulatedTokenIds_.clear();
        processedChunks_ = 0;
        accumulatedTokenTimestampsMs_.clear();
        accumulatedRawTokenStrings_.clear();
        accumulatedEouTimestampsMs_.clear();
        debugFeatureBuffer_.clear();
        eouDetected_ = false;
        eouFirstDetectedAt_.reset();
        totalSamplesProcessed_ = 0;
    }
    // Cache creation failure is swallowed so the counters and decoder are still reset.
    try {
        caches_ = makeCaches();
    } catch (...) {
        // Kept as they were; the next window fails or runs on the old caches.
    }
    // Null before loading and after cleanup. Caches and decoder state both restart here, so the
    // next window decodes as a fresh stream.
    if (rnntDecoder_) rnntDecoder_->resetState();
}

void StreamingEouAsrManager::reset() {
    std::lock_guard process(processMutex_);
    resetLocked();
}

void StreamingEouAsrManager::cleanup() {
    std::lock_guard process(processMutex_);
    resetLocked();
    // After this, decodeFrontWindow throws notInitialized until the models are loaded again.
    models_.reset();
    rnntDecoder_.reset();
    caches_ = {};
    {
        std::lock_guard lock(stateMutex_);
        tokenizer_.reset();
    }
    logger_.info("StreamingEouAsrManager resources cleaned up");
}

void StreamingEouAsrManager::saveDebugFeatures(const std::filesystem::path& file) const {
    nlohmann::json features = nlohmann::json::array();
    std::size_t count = 0;
    {
        // The values are copied into JSON while the lock is held, and the file is written after it
        // is released, so appenders wait only for the copy.
        std::lock_guard lock(stateMutex_);
        count = debugFeatureBuffer_.size();
        for (const float value : debugFeatureBuffer_) features.push_back(jsonfields::floatValue(value));
    }
    const nlohmann::json document{{"mel_features", std::move(features)}, {"count", count}};
    host::writeFileAtomically(file, document.dump(2), 0644);
    logger_.info("Dumped " + std::to_string(count) + " features to " + file.string());
}

}  // namespace sonavera
