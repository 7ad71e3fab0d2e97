// One chunk: gate, features, encoder, the prefetch of the next chunk, and completion.

#include "Host/DSP/VectorOps.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManagerImpl.hpp"
#include "Sonavera/Shared/ASRError.hpp"

#include <chrono>
#include <cstdlib>

namespace sonavera {

using host::ml::FeatureValue;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;

// Monotonic nanosecond clock behind every timing statistic; steady_clock differences never go
// negative when the wall clock changes.
std::uint64_t nemotronNowNanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

namespace {

// Wraps a value in a one-element int32 array, the form the encoder takes for mel_length and
// prompt_id; the value passes through a double on its way in.
host::ml::MultiArrayPtr int32Scalar(std::int64_t value) {
    auto array = MultiArray::make({1}, MultiArrayDataType::int32);
    array->setNumber(0, static_cast<double>(value));
    return array;
}

// An empty span counts as quiet, so an empty chunk is gated like silence; otherwise the RMS must
// fall strictly below the threshold.
bool quiet(std::span<const float> samples, float threshold) {
    return samples.empty() || host::dsp::rms(samples.data(), samples.size()) < threshold;
}

// Snapshot moved into the prefetch task so the task reads none of the manager's members while this
// chunk decodes: cache handles as they stand after this chunk's encoder run, config scalars and
// model pointers.
struct PrefetchInputs {
    std::vector<float> samples;
    host::ml::MultiArrayPtr cacheChannel, cacheTime, cacheLen, melCache, audioInputBuf, audioLenBuf;
    std::int32_t promptId = 0;
    std::int64_t totalMelFrames = 0, melFeatures = 0, preEncodeCache = 0;
    NemotronModelPtr preprocessor, encoder;
};

}  // namespace

// Encoder output comes from the previous call's prefetch or a fresh preprocessor and encoder run;
// then the shapes are checked, the next chunk's prefetch starts, this chunk decodes and
// completeChunk commits. A decode failure rolls the tokens back.
void StreamingNemotronMultilingualAsrManager::processChunk(std::span<const float> samples,
                                                           std::optional<std::vector<float>> nextChunkSamples) {
    if (!preprocessor_ || !encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_ || !tokenizer_)
        throw ASRError::notInitialized();
    // Decoding works on copies of the committed token and LSTM state; completeChunk writes them
    // back only after decoding succeeds.
    ChunkState chunk;
    chunk.currentToken = lastToken_;
    chunk.currentH = hState_;
    chunk.currentC = cState_;
    std::int32_t promptId = 0;
    {
        const std::lock_guard guard(mutex_);
        ++statistics_.chunkCount;
        // Token count and language are captured under the lock so the catch block below can roll
        // the stream back to exactly this point.
        chunk.tokensAtStart = accumulatedTokenIds_.size();
        chunk.languageAtStart = firstDetectedLanguage_;
        promptId = currentPromptId_;
    }

    // Hangover example: with a hangover of 3, the first two quiet chunks in a row still run, and
    // the third and later are skipped until a loud chunk resets the count. A skipped chunk leaves
    // caches, decoder state and processedChunks_ unchanged.
    if (const float threshold = vadRmsThreshold(); threshold > 0) {
        if (quiet(samples, threshold)) {
            ++vadConsecutiveLowChunks_;
            if (vadConsecutiveLowChunks_ >= vadHangoverChunks()) {
                const std::lock_guard guard(mutex_);
                ++statistics_.vadSkipCount;
                return;
            }
        } else {
            vadConsecutiveLowChunks_ = 0;
        }
    }

    // On the stateful path cache_channel and cache_time live inside encoderState_ instead of being
    // passed as arrays.
    const bool stateful = modelStatesSupported() && encoderState_ != nullptr;
    const std::uint64_t featureStart = nemotronNowNanos();
    // The previous call's task already encoded these samples, and completeChunk already adopted
    // the caches it produced, so the encoder is not run again. The handles are reset so a later
    // call cannot pick up the same output twice.
    if (prefetchedEncoded_) {
        chunk.encoded = std::move(prefetchedEncoded_);
        chunk.encoderProj = std::move(prefetchedEncoderProj_);
        prefetchedEncoded_.reset();
        prefetchedEncoderProj_.reset();
        const std::lock_guard guard(mutex_);
        statistics_.prepNanos += nemotronNowNanos() - featureStart;
    } else {
        const auto mel = runPreprocessorPure(samples, *preprocessor_, audioInputBuf_, audioLenBuf_);
        if (!mel) throw ASRError::processingFailed("Preprocessor failed to produce mel output");
        std::uint64_t encoderStart = nemotronNowNanos();
        {
            const std::lock_guard guard(mutex_);
            statistics_.prepNanos += encoderStart - featureStart;
        }
        // The encoder input joins the mel cache kept from the previous chunk with this chunk's
        // mel; the full length is passed as config_.totalMelFrames.
        const auto melInput = prependMelCache(*mel);
        host::ml::FeatureMap inputs{{"mel", FeatureValue(melInput)},
                                    {"mel_length", FeatureValue(int32Scalar(config_.totalMelFrames))},
                                    {"cache_len", FeatureValue(cacheLen_)},
                                    {"prompt_id", FeatureValue(int32Scalar(promptId))}};
        // A stateless encoder takes its caches as inputs and returns updated ones, which replace
        // the members below.
        if (!stateful) {
            inputs["cache_channel"] = FeatureValue(cacheChannel_);
            inputs["cache_time"] = FeatureValue(cacheTime_);
        }
        const host::ml::DictionaryFeatureProvider input(std::move(inputs));
        const auto& options = encoderOptions_ ? *encoderOptions_ : host::ml::PredictionOptions{};
        const auto output =
            stateful ? encoder_->prediction(input, *encoderState_, options) : encoder_->prediction(input, options);
        if (!stateful) {
            // A missing output leaves the earlier cache in place instead of clearing it.
            if (const auto& v = output.multiArray("cache_channel_out")) cacheChannel_ = v;
            if (const auto& v = output.multiArray("cache_time_out")) cacheTime_ = v;
        }
        if (const auto& v = output.multiArray("cache_len_out")) cacheLen_ = v;
        chunk.encoded = output.multiArray("encoded");
        if (!chunk.encoded) throw ASRError::processingFailed("Encoder failed to produce output");
        chunk.encoderProj = output.multiArray("encoder_proj");
        {
            const std::lock_guard guard(mutex_);
            statistics_.encNanos += nemotronNowNanos() - encoderStart;
        }
        // The mel cache advances only after the encoder succeeds, so an encoder error keeps the
        // previous chunk's cache for a retry.
        melCache_ = extractMelCache(*mel);
    }
    // The encoder's outputs come from a downloaded network: refuse layouts the frame reads
    // would leave.
    if (chunk.encoded->shape().size() != 3 || chunk.encoded->shape()[0] < 1)
        throw ASRError::processingFailed("Encoder output has the unexpected shape " +
                                         host::ml::shapeText(chunk.encoded->shape()));
    // encoder_proj is optional. When present, its dimension 1 must cover at least the frame count
    // in dimension 2 of encoded.
    if (chunk.encoderProj &&
        (chunk.encoderProj->shape().size() != 3 || chunk.encoderProj->shape()[0] < 1 ||
         chunk.encoderProj->shape()[1] < chunk.encoded->shape()[2]))
        throw ASRError::processingFailed("Projected encoder output has the unexpected shape " +
                                         host::ml::shapeText(chunk.encoderProj->shape()));

    // The next chunk's features and encoder run beside this chunk's decoding, on what
    // this chunk left: its caches and mel cache are already advanced.
    PrefetchInputs next;
    // The task is always started, even with no next chunk; in that case it returns nullopt and
    // completeChunk adopts nothing.
    const bool prefetchable = nextChunkSamples.has_value();
    if (prefetchable) next.samples = std::move(*nextChunkSamples);
    next.cacheChannel = cacheChannel_;
    next.cacheTime = cacheTime_;
    next.cacheLen = cacheLen_;
    next.melCache = melCache_;
    next.audioInputBuf = audioInputBuf_;
    next.audioLenBuf = audioLenBuf_;
    next.promptId = promptId;
    next.totalMelFrames = config_.totalMelFrames;
    next.melFeatures = config_.melFeatures;
    next.preEncodeCache = config_.preEncodeCache;
    next.preprocessor = preprocessor_;
    next.encoder = encoder_;
    // The task runs on the shared prefetch pool and gets a stop token, which the failure path
    // below uses to cancel it.
    chunk.prefetch = host::Task<std::optional<PrefetchResult>>::start(
        impl_->prefetchPool,
        [next = std::move(next), prefetchable, stateful](std::stop_token stop) -> std::optional<PrefetchResult> {
            if (std::getenv("SONAVERA_DISABLE_TRIPLE_STAGE") != nullptr) return std::nullopt;
            // Stateful encoders are never prefetched. A quiet next chunk is left for the next
            // call, which then takes the VAD gate itself.
            if (!prefetchable || stateful) return std::nullopt;
            if (!next.cacheChannel || !next.cacheTime || !next.cacheLen) return std::nullopt;
            if (const float threshold = vadRmsThreshold(); threshold > 0 && quiet(next.samples, threshold))
                return std::nullopt;
            const auto mel = runPreprocessorPure(next.samples, *next.preprocessor, next.audioInputBuf, next.audioLenBuf);
            // Cancellation is checked only here, between preprocessing and the encoder run.
            if (!mel || stop.stop_requested()) return std::nullopt;
            const auto melInput = prependMelCachePure(next.melCache, *mel, next.totalMelFrames, next.melFeatures,
                                                      next.preEncodeCache);
            const host::ml::DictionaryFeatureProvider input(
                {{"mel", FeatureValue(melInput)},
                 {"mel_length", FeatureValue(int32Scalar(next.totalMelFrames))},
                 {"cache_channel", FeatureValue(next.cacheChannel)},
                 {"cache_time", FeatureValue(next.cacheTime)},
                 {"cache_len", FeatureValue(next.cacheLen)},
                 {"prompt_id", FeatureValue(int32Scalar(next.promptId))}});
            const auto output = next.encoder->prediction(input);
            PrefetchResult result;
            result.encoded = output.multiArray("encoded");
            result.encoderProj = output.multiArray("encoder_proj");
            result.cacheChannel = output.multiArray("cache_channel_out");
            result.cacheTime = output.multiArray("cache_time_out");
            result.cacheLen = output.multiArray("cache_len_out");
            // Any missing output discards the whole result, so the manager never adopts a partial
            // set of caches.
            if (!result.encoded || !result.cacheChannel || !result.cacheTime || !result.cacheLen) return std::nullopt;
            result.newMelCache = extractMelCachePure(*mel, next.melFeatures, next.preEncodeCache);
            return result;
        });

    // Decode time runs from here until completeChunk adds it to decNanos.
    chunk.decodeStart = nemotronNowNanos();
    chunk.numEncoderFrames = chunk.encoded->shape()[2];
    try {
        // The speculative path needs the batched joint, the bare decoder and encoder_proj, and
        // must not be disabled; otherwise frames decode one by one, and a chunk with zero frames
        // decodes nothing.
        if (!smartSpeculativeDisabled() && jointNoEncProjBatched_ && decoder_ && chunk.encoderProj)
            runSpeculativeBlankDecode(chunk);
        else if (chunk.numEncoderFrames > 0)
            decodeFrames(chunk);
    } catch (...) {
        // The decoder state is not committed, so the stream's tokens go back to where
        // they stood: a retry of the chunk must not emit them twice.
        {
            const std::lock_guard guard(mutex_);
            accumulatedTokenIds_.resize(chunk.tokensAtStart);
            firstDetectedLanguage_ = chunk.languageAtStart;
        }
        // Cancel, then wait, so the task has finished before the exception leaves; its result is
        // dropped and the retry recomputes its own encoder output.
        chunk.prefetch.cancel();
        chunk.prefetch.wait();
        throw;
    }
    completeChunk(chunk);
}

// Commits the chunk's decoder state, reports the partial transcript and adopts the prefetched
// output for the next chunk.
void StreamingNemotronMultilingualAsrManager::completeChunk(ChunkState& chunk) {
    lastToken_ = chunk.currentToken;
    hState_ = chunk.currentH;
    cState_ = chunk.currentC;
    // The callback and text are copied under the lock and the callback runs after it is released,
    // so it never executes while mutex_ is held.
    PartialCallback callback;
    std::string text;
    {
        const std::lock_guard guard(mutex_);
        statistics_.decNanos += nemotronNowNanos() - chunk.decodeStart;
        if (!chunk.newTokens.empty() && partialCallback_) {
            callback = partialCallback_;
            // The partial text decodes every accumulated token, not only this chunk's new ones.
            text = tokenizer_->decode(accumulatedTokenIds_).text;
        }
    }
    if (callback) {
        try {
            callback(text);
        } catch (...) {
            logger_.error("Partial transcript callback failed: " + errorText(std::current_exception()));
        }
    }
    std::optional<PrefetchResult> result;
    try {
        // Blocks until the prefetch task finishes.
        result = chunk.prefetch.get();
    } catch (...) {
        // The chunk itself is decoded and committed; the next call computes its own
        // encoder output.
        logger_.error("Prefetch of the next chunk failed: " + errorText(std::current_exception()));
    }
    // The prefetched encoder output and its caches are adopted together. With no result, the
    // caches stay at this chunk's state and the next call runs the encoder itself.
    if (result) {
        prefetchedEncoded_ = std::move(result->encoded);
        prefetchedEncoderProj_ = std::move(result->encoderProj);
        cacheChannel_ = std::move(result->cacheChannel);
        cacheTime_ = std::move(result->cacheTime);
        cacheLen_ = std::move(result->cacheLen);
        melCache_ = std::move(result->newMelCache);
    }
    ++processedChunks_;
}

}  // namespace sonavera
