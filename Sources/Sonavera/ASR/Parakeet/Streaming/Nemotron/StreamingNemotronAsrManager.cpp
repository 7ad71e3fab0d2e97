/*
 * Runs streaming recognition with the English Nemotron models: resampled audio collects in a
 * buffer, is cut into fixed chunks, and each chunk passes through preprocessor, cache-aware
 * encoder and a greedy transducer decoder whose tokens accumulate into the transcript.
 * processMutex_ serialises loading, reset, cleanup and decoding and is the only lock on models_
 * and stream_; stateMutex_ guards buffer, token history, configuration, tokenizer and callback, so
 * appendAudio and the accessors never wait on model calls. Decoding calls throw notInitialized
 * until loadModels succeeds. decodeChunk builds the next stream state in a copy and commits it
 * only when the whole chunk succeeds.
 */
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/StreamingArrays.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/Shared/ModelNames.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"

#include <algorithm>
#include <cstring>

namespace sonavera {

namespace {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;
using StreamingArrays::FixedFeatures;

namespace Names = ModelNames::NemotronStreaming;

host::ml::ModelConfiguration defaultConfiguration() {
    host::ml::ModelConfiguration configuration;
    configuration.computeUnits = host::ml::ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

// Turns a missing output into ASRError::processingFailed with the caller's message, so the decode
// path can use the array without its own null check.
const MultiArrayPtr& outputOrFail(const host::ml::OutputFeatures& output, std::string_view name,
                                  const char* message) {
    const MultiArrayPtr& array = output.multiArray(name);
    if (!array) throw ASRError::processingFailed(message);
    return array;
}

}  // namespace

// Replaced as one unit by loadModels and cleanup; decoderJoint, when present, takes the place of
// the separate decoder and joint calls in the inner loop.
struct StreamingNemotronAsrManager::Models {
    std::shared_ptr<const host::ml::Model> preprocessor;
    std::shared_ptr<const host::ml::Model> encoder;
    std::shared_ptr<const host::ml::Model> decoder;
    std::shared_ptr<const host::ml::Model> joint;
    std::shared_ptr<const host::ml::Model> decoderJoint;  // optional
};

// An absent chunk size later selects the 2240 ms repository; an absent configuration takes
// defaultConfiguration().
StreamingNemotronAsrManager::StreamingNemotronAsrManager(std::optional<host::ml::ModelConfiguration> configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : requestedChunkSize_(requestedChunkSize), mlConfiguration_(configuration.value_or(defaultConfiguration())) {}

StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

// --- Accessors ------------------------------------------------------------------------

void StreamingNemotronAsrManager::setPartialCallback(StreamingTranscriptCallback callback) {
    // Wrapped in a shared_ptr to const so decodeChunk can copy the pointer under the lock and call
    // it after releasing it; an empty callback clears the stored one.
    auto shared = callback ? std::make_shared<const StreamingTranscriptCallback>(std::move(callback)) : nullptr;
    std::lock_guard lock(stateMutex_);
    partialCallback_ = std::move(shared);
}

void StreamingNemotronAsrManager::setPartialTranscriptCallback(StreamingTranscriptCallback callback) {
    setPartialCallback(std::move(callback));
}

std::string StreamingNemotronAsrManager::getPartialTranscript() const {
    std::lock_guard lock(stateMutex_);
    // Decodes the whole token history under the lock; before loading or after cleanup there is no
    // tokenizer and the result is empty.
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::string StreamingNemotronAsrManager::displayName() const {
    // Before any metadata is loaded this reports the built-in 2240 ms figure.
    return "Nemotron 0.6B (" + std::to_string(config().chunkMs) + "ms)";
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    std::lock_guard lock(stateMutex_);
    return config_;
}

host::ml::ModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
    std::lock_guard lock(stateMutex_);
    return mlConfiguration_;
}

std::int64_t StreamingNemotronAsrManager::processedChunks() const {
    std::lock_guard lock(stateMutex_);
    return processedChunks_;
}

std::size_t StreamingNemotronAsrManager::pendingSampleCount() const {
    std::lock_guard lock(stateMutex_);
    // Counts resampled samples waiting to form a chunk, not the samples given to appendAudio.
    return audioBuffer_.size();
}

// --- Loading and state ----------------------------------------------------------------

StreamingNemotronAsrManager::StreamState StreamingNemotronAsrManager::freshStreamState(
    const NemotronStreamingConfig& config) const {
    StreamState state;
    // Every array is new, so a fresh state shares nothing with the one it replaces; the length
    // cache has shape {1} and starts at 1 rather than zero.
    const auto caches = EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
    state.cacheChannel = caches.channel;
    state.cacheTime = caches.time;
    state.cacheLen = caches.len;
    state.cacheLen->data<std::int32_t>()[0] = 1;
    // The hidden and cell states are [decoderLayers, 1, decoderHidden], e.g. [2, 1, 640] with the
    // defaults.
    const host::ml::Shape stateShape{config.decoderLayers, 1, config.decoderHidden};
    state.hState = EncoderCacheManager::createZeroArray(stateShape, MultiArrayDataType::float32);
    state.cState = EncoderCacheManager::createZeroArray(stateShape, MultiArrayDataType::float32);
    // The first decoder step of a stream is fed the blank id as its previous token.
    state.lastToken = static_cast<std::int32_t>(config.blankIdx);
    return state;
}

void StreamingNemotronAsrManager::loadModels(const std::filesystem::path& modelFolder) {
    // Everything is built into locals first, so a throw from the metadata, any model or the
    // tokenizer leaves the previous models, stream, configuration and tokenizer in place.
    std::lock_guard process(processMutex_);
    logger_.info("Loading Nemotron CoreML models from " + modelFolder.string() + "...");
    NemotronStreamingConfig config = this->config();
    const host::ml::ModelConfiguration configuration = mlConfiguration();
    std::error_code error;
    // Without a metadata file, or when its existence cannot be checked, the current configuration
    // is kept, which on a first load is the built-in 2240 ms figures.
    if (std::filesystem::exists(modelFolder / Names::metadata, error)) {
        config = NemotronStreamingConfig(modelFolder / Names::metadata);
        logger_.info("Loaded config: " + std::to_string(config.chunkMs) + "ms chunks, " +
                     std::to_string(config.chunkMelFrames) + " mel frames");
    }
    auto models = std::make_shared<Models>();
    models->preprocessor = host::ml::Model::load(modelFolder / Names::preprocessorFile, configuration);
    models->encoder = host::ml::Model::load(modelFolder / Names::encoderInt8File, configuration);
    models->decoder = host::ml::Model::load(modelFolder / Names::decoderFile, configuration);
    models->joint = host::ml::Model::load(modelFolder / Names::jointFile, configuration);
    // A fused model is taken only from this folder: one left from another model set would
    // decode with the wrong weights.
    if (std::filesystem::exists(modelFolder / Names::decoderJointFile, error)) {
        models->decoderJoint = host::ml::Model::load(modelFolder / Names::decoderJointFile, configuration);
        logger_.info("Loaded fused decoder_joint (B1) \xE2\x80\x94 merged inner-loop path enabled");
    }
    auto tokenizer = std::make_shared<const Tokenizer>(modelFolder / Names::tokenizer);
    StreamState state = freshStreamState(config);

    // models_ and stream_ are written under processMutex_ alone; config_ and tokenizer_ also need
    // stateMutex_ because the accessors read them without processMutex_.
    models_ = std::move(models);
    stream_ = std::move(state);
    {
        std::lock_guard lock(stateMutex_);
        config_ = config;
        tokenizer_ = std::move(tokenizer);
    }
    logger_.info("Nemotron models loaded successfully (" + std::to_string(config.chunkMs) + "ms chunks).");
}

void StreamingNemotronAsrManager::loadModels(const std::optional<std::filesystem::path>& baseFolder,
                                             const std::optional<host::ml::ModelConfiguration>& configuration,
                                             const DownloadUtils::ProgressHandler& progress,
                                             std::stop_token stopToken) {
    // Stored before the download and read back by loadModels(modelFolder); it stays stored even if
    // the load later throws.
    if (configuration) {
        std::lock_guard lock(stateMutex_);
        mlConfiguration_ = *configuration;
    }
    const Repo repo = requestedChunkSize_ ? requestedChunkSize_->repo() : Repo(Repo::nemotronStreaming2240);
    const std::filesystem::path base = baseFolder.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const std::filesystem::path modelFolder = base / repo.folderName();
    std::error_code error;
    // Only the int8 encoder's presence decides that the folder counts as already downloaded.
    if (std::filesystem::exists(modelFolder / Names::encoderInt8File, error)) {
        logger_.info("Using cached Nemotron models at " + modelFolder.string());
    } else {
        logger_.info("Downloading Nemotron models to " + base.string() + "...");
        DownloadUtils::downloadRepo(repo, base, std::nullopt, {}, progress, stopToken);
    }
    loadModels(modelFolder);
}

void StreamingNemotronAsrManager::loadModels(std::stop_token stopToken) {
    // Default folder, stored configuration and no progress reporting.
    loadModels(std::nullopt, std::nullopt, {}, std::move(stopToken));
}

void StreamingNemotronAsrManager::resetStreamStateLogged() {
    try {
        // stream_ is assigned only after freshStreamState returns, so on failure the old caches
        // stay and the error is logged instead of thrown.
        stream_ = freshStreamState(config());
    } catch (...) {
        logger_.error("Failed to reset states: " + localizedDescription(std::current_exception()));
    }
}

void StreamingNemotronAsrManager::reset() {
    // Clears audio, tokens and chunk count but keeps models, tokenizer and callback, then rebuilds
    // the encoder and decoder state for a new utterance.
    std::lock_guard process(processMutex_);
    {
        std::lock_guard lock(stateMutex_);
        audioBuffer_.clear();
        accumulatedTokenIds_.clear();
        processedChunks_ = 0;
    }
    resetStreamStateLogged();
}

void StreamingNemotronAsrManager::cleanup() {
    std::lock_guard process(processMutex_);
    {
        std::lock_guard lock(stateMutex_);
        audioBuffer_.clear();
        accumulatedTokenIds_.clear();
        processedChunks_ = 0;
        tokenizer_.reset();
    }
    // With models_ empty, every decoding call throws notInitialized until loadModels runs again;
    // config_, mlConfiguration_ and the callback are kept.
    models_.reset();
    stream_ = {};
    logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

// --- Audio and decoding calls -----------------------------------------------------------

void StreamingNemotronAsrManager::appendAudio(const AudioPCMBuffer& buffer) {
    // Resampling runs before the lock and without processMutex_, so audio can be appended while a
    // chunk is decoding.
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    std::lock_guard lock(stateMutex_);
    audioBuffer_.append(samples);
}

void StreamingNemotronAsrManager::requireModels() const {
    // decoderJoint is optional and not required here.
    if (!models_ || !models_->preprocessor || !models_->encoder || !models_->decoder || !models_->joint) {
        throw ASRError::notInitialized();
    }
}

std::string StreamingNemotronAsrManager::process(const AudioPCMBuffer& buffer, std::stop_token stopToken) {
    std::lock_guard process(processMutex_);
    requireModels();
    appendAudio(buffer);
    drainBuffer(stopToken);
    // Text reaches the caller only through the partial callback; this return value is always
    // empty.
    return {};
}

void StreamingNemotronAsrManager::processBufferedAudio(std::stop_token stopToken) {
    std::lock_guard process(processMutex_);
    requireModels();
    drainBuffer(stopToken);
}

void StreamingNemotronAsrManager::drainBuffer(const std::stop_token& stopToken) {
    while (true) {
        std::size_t chunkSamples = 0;
        {
            // Re-read each turn: samples appended while a chunk ran are decoded too.
            std::lock_guard lock(stateMutex_);
            chunkSamples = static_cast<std::size_t>(config_.chunkSamples());
            // Fewer samples than a chunk stay buffered for the next call or for finish.
            if (audioBuffer_.size() < chunkSamples) return;
            const auto front = audioBuffer_.front(chunkSamples);
            // chunk_ is a member reused as scratch, keeping its capacity across turns; the samples
            // are copied so decoding runs without stateMutex_.
            chunk_.assign(front.begin(), front.end());
        }
        // A stop request throws between chunks and leaves the undecoded samples in the buffer.
        host::throwIfStopRequested(stopToken);
        // Passing chunkSamples makes decodeChunk drop exactly these samples, and only on success,
        // so a failed chunk stays at the front of the buffer.
        decodeChunk(chunk_, chunkSamples);
    }
}

std::string StreamingNemotronAsrManager::finish(std::stop_token stopToken) {
    std::lock_guard process(processMutex_);
    requireModels();
    bool pending = false;
    std::size_t chunkSamples = 0;
    {
        std::lock_guard lock(stateMutex_);
        // Checked before any padding, so a missing tokenizer leaves the buffer untouched.
        if (!tokenizer_) throw ASRError::notInitialized();
        chunkSamples = static_cast<std::size_t>(config_.chunkSamples());
        pending = !audioBuffer_.empty();
        if (pending) {
            // padTo brings a short tail up to one chunk's length, e.g. 5,000 leftover samples with
            // the 2240 ms figures grow to 35,840 (224 frames x 160).
            audioBuffer_.padTo(chunkSamples);
            const auto front = audioBuffer_.front(chunkSamples);
            chunk_.assign(front.begin(), front.end());
        }
    }
    if (pending) {
        host::throwIfStopRequested(stopToken);
        // Samples beyond the first chunk go with it.
        decodeChunk(chunk_, static_cast<std::size_t>(-1));
    }
    std::lock_guard lock(stateMutex_);
    // The transcript is every token since the last finish, reset or cleanup; only the history is
    // cleared, while encoder caches, decoder state and chunk count carry on.
    std::string text = tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
    accumulatedTokenIds_.clear();
    return text;
}

void StreamingNemotronAsrManager::processChunk(std::span<const float> samples) {
    std::lock_guard process(processMutex_);
    requireModels();
    // Copied so decodeChunk works on memory the caller cannot change; consumed 0 asks the buffer
    // to drop no samples.
    const std::vector<float> copy(samples.begin(), samples.end());
    decodeChunk(copy, 0);
}

// --- One chunk --------------------------------------------------------------------------

MultiArrayPtr StreamingNemotronAsrManager::prependMelCache(const MultiArray& mel, const MultiArrayPtr& melCache,
                                                           const NemotronStreamingConfig& config) const {
    const std::int64_t bins = config.melFeatures;
    const std::int64_t total = config.totalMelFrames;
    // The input is [1, melFeatures, totalMelFrames]: carried frames fill the first columns and
    // this chunk's frames start at column preEncodeCache; with 233 total and 9 carried, the cache
    // lands in columns 0-8 and up to 224 new frames in 9-232.
    auto input = MultiArray::make({1, bins, total}, MultiArrayDataType::float32);
    float* out = input->data<float>();
    const auto copyFrames = [&](const MultiArray& source, std::int64_t count, std::int64_t sourceStart,
                                std::int64_t destinationStart) {
        // float32 sources are read through their strides; other types go through number() with the
        // contiguous index b * frames + frame.
        const std::int64_t frames = source.shape()[2];
        for (std::int64_t b = 0; b < bins; ++b) {
            for (std::int64_t j = 0; j < count; ++j) {
                const std::int64_t linear = b * frames + sourceStart + j;
                out[b * total + destinationStart + j] =
                    source.dataType() == MultiArrayDataType::float32
                        ? source.data<float>()[b * source.strides()[1] + (sourceStart + j) * source.strides()[2]]
                        : static_cast<float>(source.number(linear));
            }
        }
    };
    // After a reset there is no mel cache, so the carried columns are not written for the first
    // chunk.
    if (melCache) copyFrames(*melCache, std::min(melCache->shape()[2], total), 0, 0);
    // Frames beyond the room left after the carried ones are cut off; a shorter mel leaves the
    // trailing columns unwritten.
    const std::int64_t own = std::min(total - config.preEncodeCache, mel.shape()[2]);
    copyFrames(mel, own, 0, config.preEncodeCache);
    return input;
}

MultiArrayPtr StreamingNemotronAsrManager::extractMelCache(const MultiArray& mel,
                                                           const NemotronStreamingConfig& config) const {
    const std::int64_t frames = mel.shape()[2];
    // Keeps the last frames of this chunk's raw mel, e.g. columns 215-223 of a 224-frame mel with
    // 9 carried; a mel shorter than that keeps all its frames.
    const std::int64_t kept = std::min(frames, config.preEncodeCache);
    auto cache = MultiArray::make({1, config.melFeatures, kept}, MultiArrayDataType::float32);
    for (std::int64_t b = 0; b < config.melFeatures; ++b) {
        for (std::int64_t j = 0; j < kept; ++j) {
            cache->data<float>()[b * kept + j] = static_cast<float>(mel.number(b * frames + frames - kept + j));
        }
    }
    return cache;
}

void StreamingNemotronAsrManager::decodeChunk(std::span<const float> samples, std::size_t consumed) {
    requireModels();
    // cleanup leaves these arrays empty, so a call after it is refused here.
    if (!stream_.cacheChannel || !stream_.cacheTime || !stream_.cacheLen || !stream_.hState || !stream_.cState) {
        throw ASRError::notInitialized();
    }
    // Local copies: the models stay referenced for the whole chunk and the configuration is read
    // once under its lock.
    const std::shared_ptr<const Models> models = models_;
    const NemotronStreamingConfig config = this->config();

    // Preprocessor: one block copy of the samples.
    const auto sampleCount = static_cast<std::int64_t>(samples.size());
    auto audio = MultiArray::make({1, sampleCount}, MultiArrayDataType::float32);
    // memcpy is skipped for an empty span, whose data() may be null.
    if (!samples.empty()) std::memcpy(audio->dataPointer(), samples.data(), samples.size() * sizeof(float));
    auto audioLength = MultiArray::make({1}, MultiArrayDataType::int32);
    audioLength->data<std::int32_t>()[0] = static_cast<std::int32_t>(sampleCount);
    const auto preprocessed =
        models->preprocessor->prediction(FixedFeatures<2>({{{"audio", audio}, {"audio_length", audioLength}}}));
    const MultiArrayPtr mel = outputOrFail(preprocessed, "mel", "Preprocessor failed to produce mel output");
    StreamingArrays::requireFrames(*mel, "Preprocessor mel");
    // prependMelCache indexes rows by config.melFeatures, so a differing bin count is rejected
    // before it is used.
    if (mel->shape()[1] != config.melFeatures) {
        throw ASRError::processingFailed("Preprocessor mel has " + std::to_string(mel->shape()[1]) + " bins, expected " +
                                         std::to_string(config.melFeatures));
    }

    // Encoder: the carried frames, then this chunk's own.
    auto melLength = MultiArray::make({1}, MultiArrayDataType::int32);
    // The encoder is always told the full totalMelFrames, even on the first chunk or when the mel
    // is shorter.
    melLength->data<std::int32_t>()[0] = static_cast<std::int32_t>(config.totalMelFrames);
    const auto encodedOutput = models->encoder->prediction(
        FixedFeatures<5>({{{"mel", prependMelCache(*mel, stream_.melCache, config)},
                           {"mel_length", melLength},
                           {"cache_channel", stream_.cacheChannel},
                           {"cache_time", stream_.cacheTime},
                           {"cache_len", stream_.cacheLen}}}));
    // Working on a copy means a throw anywhere below leaves stream_, the token history and the
    // audio buffer as they were.
    StreamState next = stream_;
    // A cache output the encoder does not return keeps the previous cache.
    if (const auto& cache = encodedOutput.multiArray("cache_channel_out")) next.cacheChannel = cache;
    if (const auto& cache = encodedOutput.multiArray("cache_time_out")) next.cacheTime = cache;
    if (const auto& cache = encodedOutput.multiArray("cache_len_out")) next.cacheLen = cache;
    const MultiArrayPtr encoded = outputOrFail(encodedOutput, "encoded", "Encoder failed to produce output");
    StreamingArrays::requireFrames(*encoded, "Encoder output");
    next.melCache = extractMelCache(*mel, config);

    // Greedy decoding: a blank ends the frame, at most 10 tokens a frame.
    std::vector<std::int64_t> emitted;
    const std::int64_t frames = encoded->shape()[2];
    // encoderStep is shared by the fused and joint inputs, and token by the fused and decoder
    // inputs, so writing each once per step updates every input that holds it.
    auto encoderStep = MultiArray::make({1, encoded->shape()[1], 1}, MultiArrayDataType::float32);
    auto token = MultiArray::make({1, 1}, MultiArrayDataType::int32);
    auto tokenLength = MultiArray::make({1}, MultiArrayDataType::int32);
    tokenLength->data<std::int32_t>()[0] = 1;
    // Allocated on first use and again only when the decoder output's width changes.
    MultiArrayPtr decoderSlice;
    FixedFeatures<5> fusedInput({{{"token", token},
                                  {"token_length", tokenLength},
                                  {"h_in", nullptr},
                                  {"c_in", nullptr},
                                  {"encoder", encoderStep}}});
    // h_in and c_in, at indices 2 and 3, are set from the current state before every prediction.
    FixedFeatures<4> decoderInput({{{"token", token}, {"token_length", tokenLength}, {"h_in", nullptr}, {"c_in", nullptr}}});
    FixedFeatures<2> jointInput({{{"encoder", encoderStep}, {"decoder", nullptr}}});
    host::ml::OutputFeatures stepOutput;
    host::ml::OutputFeatures jointOutput;
    for (std::int64_t t = 0; t < frames; ++t) {
        StreamingArrays::copyColumn(*encoded, t, *encoderStep);
        // symbols grows only when a token is emitted; a blank leaves the loop early.
        for (int symbols = 0; symbols < maxSymbolsPerFrame;) {
            // The previous emitted token, or blankIdx if none has been emitted since the state was
            // created.
            token->data<std::int32_t>()[0] = next.lastToken;
            const MultiArray* logits = nullptr;
            MultiArrayPtr hOut;
            MultiArrayPtr cOut;
            if (models->decoderJoint) {
                fusedInput.set(2, next.hState);
                fusedInput.set(3, next.cState);
                models->decoderJoint->prediction(fusedInput, {}, stepOutput);
                // A raw pointer into stepOutput, read by argmax before the next prediction refills
                // that output.
                logits = stepOutput.multiArray("logits").get();
                hOut = stepOutput.multiArray("h_out");
                cOut = stepOutput.multiArray("c_out");
                if (!logits || !hOut || !cOut) throw ASRError::processingFailed("Fused decoder_joint failed");
            } else {
                decoderInput.set(2, next.hState);
                decoderInput.set(3, next.cState);
                models->decoder->prediction(decoderInput, {}, stepOutput);
                const MultiArrayPtr& decoderOut = stepOutput.multiArray("decoder_out");
                hOut = stepOutput.multiArray("h_out");
                cOut = stepOutput.multiArray("c_out");
                if (!decoderOut || !hOut || !cOut) throw ASRError::processingFailed("Decoder failed");
                StreamingArrays::requireFrames(*decoderOut, "Decoder output");
                if (decoderOut->shape()[2] < 1) throw ASRError::processingFailed("Decoder output has no time step");
                if (!decoderSlice || decoderSlice->shape()[1] != decoderOut->shape()[1]) {
                    decoderSlice = MultiArray::make({1, decoderOut->shape()[1], 1}, MultiArrayDataType::float32);
                }
                // Only the first time step of the decoder output feeds the joint.
                StreamingArrays::copyColumn(*decoderOut, 0, *decoderSlice);
                jointInput.set(1, decoderSlice);
                models->joint->prediction(jointInput, {}, jointOutput);
                logits = jointOutput.multiArray("logits").get();
                if (!logits) throw ASRError::processingFailed("Joint failed");
            }
            const std::int64_t k = StreamingArrays::argmax(*logits, logitScratch_, "Joint logits");
            // On blank the h and c from this step are dropped and lastToken stays, so the next
            // frame repeats the same decoder input with a new encoder column.
            if (k == config.blankIdx) break;
            emitted.push_back(k);
            next.lastToken = static_cast<std::int32_t>(k);
            next.hState = std::move(hOut);
            next.cState = std::move(cOut);
            ++symbols;
        }
    }

    // The whole chunk succeeded: store it.
    stream_ = std::move(next);
    // The callback and its text are captured under the lock and the callback runs after release,
    // so it can read this object's accessors without waiting on stateMutex_.
    std::shared_ptr<const StreamingTranscriptCallback> callback;
    std::string text;
    {
        std::lock_guard lock(stateMutex_);
        accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), emitted.begin(), emitted.end());
        // The text is the decode of the full history, not just this chunk's tokens; a chunk that
        // emits nothing makes no call.
        if (!emitted.empty() && partialCallback_ && tokenizer_) {
            callback = partialCallback_;
            text = tokenizer_->decode(accumulatedTokenIds_);
        }
        // Counts every committed chunk, including the padded one from finish.
        ++processedChunks_;
        // The all-ones value from finish clears the whole buffer, padding included; any other
        // count drops that many front samples.
        if (consumed == static_cast<std::size_t>(-1)) {
            audioBuffer_.clear();
        } else {
            audioBuffer_.drop(consumed);
        }
    }
    if (callback) (*callback)(text);
}

}  // namespace sonavera
