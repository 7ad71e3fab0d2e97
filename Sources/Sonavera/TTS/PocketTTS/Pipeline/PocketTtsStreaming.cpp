/*
 * Turns text into audio frames produced on a worker thread and read through a blocking stream.
 * FrameChannel is the hand-off: the producer yields frames and finishes once, maybe with an error,
 * while the consumer blocks in next. FrameStream owns the consumer side; stopping or destroying it
 * leaves the channel and runs an action that cancels and joins the producer. One-shot synthesis
 * runs generateFrames once per text chunk, starting each chunk from a cache conditioned on the
 * voice and the chunk's tokens. PocketTtsSession conditions the voice once and takes its texts
 * from a queue. Mimi decoder state and the RNG carry over from chunk to chunk in both.
 */
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsStreaming.hpp"

#include "Host/Text/Text.hpp"

#include "Sonavera/Shared/AudioConverter.hpp"
#include "Sonavera/TTS/Shared/AudioPostProcessor.hpp"

#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <system_error>

namespace sonavera {
namespace PocketTtsSynthesizer {

void FrameChannel::yield(AudioFrame frame) {
    {
        std::lock_guard lock(mutex_);
        // After finish or leave, frames are dropped silently, so a producer never blocks on a
        // consumer that left.
        if (finished_ || left_) return;
        frames_.push_back(std::move(frame));
    }
    changed_.notify_all();
}

void FrameChannel::finish(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        // Only the first finish counts; the error of any later call is dropped.
        if (finished_) return;
        finished_ = true;
        error_ = std::move(error);
    }
    changed_.notify_all();
}

std::optional<AudioFrame> FrameChannel::next() {
    std::unique_lock lock(mutex_);
    // Wakes on a new frame, on finish or on leave.
    changed_.wait(lock, [&] { return !frames_.empty() || finished_ || left_; });
    // Queued frames are handed out before finish is reported, so none produced before the end is
    // lost.
    if (!frames_.empty()) {
        auto frame = std::move(frames_.front());
        frames_.pop_front();
        return frame;
    }
    if (error_ && !left_) {
        // The error is cleared as it is thrown, so the next call returns nullopt. After leave the
        // error is never thrown.
        auto error = std::exchange(error_, nullptr);
        std::rethrow_exception(error);
    }
    return std::nullopt;
}

void FrameChannel::leave() {
    {
        std::lock_guard lock(mutex_);
        left_ = true;
        // Frames not yet read are discarded, and later yields are ignored.
        frames_.clear();
    }
    changed_.notify_all();
}

FrameStream::FrameStream(std::shared_ptr<FrameChannel> channel, std::function<void()> onTermination)
    : channel_(std::move(channel)), onTermination_(std::move(onTermination)) {}

// The moved-from stream keeps no channel and no action, so its destructor does nothing.
FrameStream::FrameStream(FrameStream&& other) noexcept
    : channel_(std::move(other.channel_)), onTermination_(std::move(other.onTermination_)) {}

FrameStream& FrameStream::operator=(FrameStream&& other) noexcept {
    if (this != &other) {
        // The stream being replaced is stopped first, which joins its producer before the new one
        // is taken over.
        stop();
        channel_ = std::move(other.channel_);
        onTermination_ = std::move(other.onTermination_);
    }
    return *this;
}

FrameStream::~FrameStream() { stop(); }

std::optional<AudioFrame> FrameStream::next() {
    // A stream without a channel (moved from or stopped) ends at once.
    if (!channel_) return std::nullopt;
    return channel_->next();
}

void FrameStream::stop() {
    // Leaving first wakes any reader and drops pending frames before the action cancels and waits
    // for the producer.
    if (channel_) channel_->leave();
    // exchange makes the action run at most once, even if stop is called again or the destructor
    // follows.
    if (auto action = std::exchange(onTermination_, nullptr)) action();
    channel_.reset();
}

SynthesisModels takeModels(const PocketTtsModelStore* store) {
    // Each getter below throws modelNotFound if loadIfNeeded has not completed that piece.
    if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    SynthesisModels models;
    models.constants = store->constants();
    models.condModel = store->condStep();
    const bool hasPrefill = store->hasCondPrefill();
    models.stepModel = store->flowlmStep();
    models.flowModel = store->flowDecoder();
    models.mimiModel = store->mimiDecoder();
    models.condLayerKeys = store->condStepLayerKeys();
    models.condPrefillLayerKeys = store->condPrefillStepLayerKeys();
    // Batched prefill runs only when the store has both a prefill model and prefill keys.
    // Otherwise the conditioning model is used one token at a time.
    models.useCondPrefill = hasPrefill && models.condPrefillLayerKeys.has_value();
    models.condPrefillModel = models.useCondPrefill ? store->condPrefill() : models.condModel;
    models.flowlmLayerKeys = store->flowLMStepLayerKeys();
    models.mimiKeys = store->mimiDecoderKeys();
    models.languageRoot = store->repoDir();
    return models;
}

namespace {

constexpr std::int64_t dim = PocketTtsConstants::transformerDim;

const std::vector<float>& bosBeforeVoice(const PocketTtsConstantsBundle& constants) {
    if (!constants.bosBeforeVoice) {
        // Needed only when a voice is given by its audio prompt rather than a cache snapshot.
        throw PocketTTSError::processingFailed(
            "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack "
            "to get constants_bin/bos_before_voice.bin (added in the Sonavera #592 fix).");
    }
    // The embedding must be exactly one transformer row long.
    if (static_cast<std::int64_t>(constants.bosBeforeVoice->size()) != dim) {
        throw PocketTTSError::processingFailed("bos_before_voice has " +
                                               std::to_string(constants.bosBeforeVoice->size()) +
                                               " floats, expected " + std::to_string(dim));
    }
    return *constants.bosBeforeVoice;
}

}  // namespace

// Builds the voice-only KV cache in one of three ways. A snapshot is restored as is, a prompt
// length of zero or less gives an empty cache, and otherwise the BOS row is run, then the prompt
// rows.
KVCacheState conditionVoice(const SynthesisModels& models, const PocketTtsVoiceData& voice) {
    const auto layers = static_cast<std::int64_t>(models.condLayerKeys.cacheKeys.size());
    if (voice.cacheSnapshot) return kvCacheStateFromSnapshot(*voice.cacheSnapshot, layers);
    auto cache = emptyKVCacheState(layers);
    if (voice.promptLength <= 0) return cache;
    const auto& bos = bosBeforeVoice(*models.constants);
    // One row of dim floats per prompt frame: a prompt length of 3 needs 3 * dim floats. Floats
    // beyond that are ignored.
    const auto promptFloats = static_cast<std::size_t>(voice.promptLength * dim);
    if (voice.audioPrompt.size() < promptFloats) {
        throw PocketTTSError::processingFailed("voice prompt holds " + std::to_string(voice.audioPrompt.size()) +
                                               " floats, expected " + std::to_string(promptFloats));
    }
    // Prefill sends one flat buffer of promptLength + 1 rows, the BOS row first, in a single call.
    if (models.prefillInUse()) {
        std::vector<float> flat;
        flat.reserve(bos.size() + promptFloats);
        flat.insert(flat.end(), bos.begin(), bos.end());
        flat.insert(flat.end(), voice.audioPrompt.begin(),
                    voice.audioPrompt.begin() + static_cast<std::ptrdiff_t>(promptFloats));
        runCondPrefill(flat, voice.promptLength + 1, cache, *models.condPrefillModel, *models.condPrefillLayerKeys);
    } else {
        runCondStep(createConditioningToken(bos, 0, dim), cache, *models.condModel, models.condLayerKeys);
        // Step mode runs one call per row; row j is read from floats [j * dim, (j + 1) * dim) of
        // the prompt.
        for (std::int64_t j = 0; j < voice.promptLength; ++j) {
            runCondStep(createConditioningToken(voice.audioPrompt, j * dim, dim), cache, *models.condModel,
                        models.condLayerKeys);
        }
    }
    return cache;
}

void conditionText(const SynthesisModels& models, const std::vector<std::vector<float>>& rows, KVCacheState& cache) {
    // With no tokens the cache is left exactly as the voice left it.
    if (rows.empty()) return;
    // Same choice as in conditionVoice: one batched call over all rows, or one step per row.
    if (models.prefillInUse()) {
        std::vector<float> flat;
        flat.reserve(rows.size() * static_cast<std::size_t>(dim));
        for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
        runCondPrefill(flat, static_cast<std::int64_t>(rows.size()), cache, *models.condPrefillModel,
                       *models.condPrefillLayerKeys);
    } else {
        for (const auto& row : rows) {
            runCondStep(createConditioningToken(row, 0, dim), cache, *models.condModel, models.condLayerKeys);
        }
    }
}

namespace {

// Position tags copied into every frame. utteranceIndex is set only by sessions.
struct ChunkFrames {
    std::int64_t chunkIndex = 0;
    std::int64_t chunkCount = 0;
    std::optional<std::int64_t> utteranceIndex;
};

// The frame loop of one conditioned chunk, shared by streams and sessions. Returns false
// when it ended on a stop request.
bool generateFrames(const SynthesisModels& models, const host::ml::MultiArrayPtr& bosEmb, KVCacheState& cache,
                    std::int64_t maxFrames, std::int64_t framesAfterEos, float temperature, SeededRNG& rng,
                    MimiState& mimiState, FrameChannel& channel, const std::stop_token& stop,
                    const ChunkFrames& where, const std::string& logPrefix) {
    // Frames still generated from the EOS step on. With EOS first seen at step 40 and a margin of
    // 3, steps 40 to 42 yield frames and step 43 breaks. With a margin of 0 the EOS step itself
    // yields nothing.
    const std::int64_t margin = framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
    // A chunk starts from the NaN sequence. Every later step gets the previous latent instead.
    auto sequence = createNaNSequence();
    std::optional<std::int64_t> eosStep;
    for (std::int64_t step = 0; step < maxFrames; ++step) {
        // Checked before every step, so a stop ends the chunk without a partial frame.
        if (stop.stop_requested()) return false;
        auto [hidden, logit] = runFlowLMStep(sequence, bosEmb, cache, *models.stepModel, models.flowlmLayerKeys);
        // Only the first crossing of the threshold sets the EOS step.
        if (logit > PocketTtsConstants::eosThreshold && !eosStep) {
            eosStep = step;
            logger().info(logPrefix + " EOS at step " + std::to_string(step));
        }
        if (eosStep && step >= *eosStep + margin) break;
        // Sampling works on a copy, and the RNG moves on only once flowDecode returns; a throw
        // leaves it where it was.
        auto advanced = rng;
        auto latent = flowDecode(*hidden, temperature, *models.flowModel, advanced);
        rng = advanced;
        // Same for the decoder state: it is committed only after the decoder succeeds.
        auto nextState = mimiState;
        auto samples = runMimiDecoder(latent, nextState, *models.mimiModel, models.mimiKeys);
        mimiState = std::move(nextState);
        // step counts from 0 within each chunk, not across the stream.
        channel.yield({std::move(samples), step, where.chunkIndex, where.chunkCount, where.utteranceIndex});
        sequence = createSequenceFromLatent(latent);
    }
    return true;
}

}  // namespace

// Runs on the producer thread. Any exception ends the channel with that error instead of escaping,
// so the reader gets it from next.
void StreamingGenerator::generate(FrameChannel& channel, const std::stop_token& stop) {
    try {
        const auto chunkCount = static_cast<std::int64_t>(chunks.size());
        for (std::int64_t index = 0; index < chunkCount; ++index) {
            const auto& chunk = chunks[static_cast<std::size_t>(index)];
            const auto normalized = normalizeText(chunk.text, chunk.isMidSentence, language);
            logger().info("Stream chunk " + std::to_string(index + 1) + "/" + std::to_string(chunkCount) + ": '" +
                          normalized.text + "'");
            // Empty normalised text gives no tokens, and conditioning then leaves the voice cache
            // unchanged.
            const auto ids = normalized.text.empty() ? std::vector<std::int64_t>{}
                                                     : models.constants->tokenizer.encode(normalized.text);
            const auto rows = embedTokens(ids, *models.constants);
            // Every chunk starts again from the voice alone, while mimiState and rng carry over
            // from the previous chunk.
            auto cache = conditionVoice(models, voiceData);
            conditionText(models, rows, cache);
            logger().info("KV cache prefilled to position " + std::to_string(firstPosition(cache)));
            const bool finished = generateFrames(models, bosEmb, cache, estimateMaxFrames(chunk.text),
                                                 normalized.framesAfterEos, temperature, rng, mimiState, channel,
                                                 stop, {index, chunkCount, std::nullopt},
                                                 "Stream chunk " + std::to_string(index + 1));
            // A stop still ends the channel normally rather than with an error.
            if (!finished || stop.stop_requested()) break;
        }
        channel.finish();
    } catch (...) {
        channel.finish(std::current_exception());
    }
}

FrameStream makeStream(StreamingGenerator generator) {
    // A one-thread pool and its task, shared with the termination action so they stay alive until
    // the stream stops.
    struct Producer {
        host::ThreadPool pool{1};
        host::Task<void> task;
    };
    auto channel = std::make_shared<FrameChannel>();
    auto producer = std::make_shared<Producer>();
    producer->task = host::Task<void>::start(
        producer->pool, [generator = std::move(generator), channel](std::stop_token stop) mutable {
            generator.generate(*channel, stop);
        });
    // Stopping or destroying the stream cancels the task and then waits for it, so the producer
    // never outlives the stream.
    return FrameStream(channel, [producer] {
        producer->task.cancel();
        producer->task.wait();
    });
}

// Fills the 8 bytes of the seed from getrandom, looping over short reads and retrying on EINTR.
// Any other failure throws system_error.
std::uint64_t randomSeed() {
    std::uint64_t seed = 0;
    auto* bytes = reinterpret_cast<char*>(&seed);
    std::size_t done = 0;
    while (done < sizeof seed) {
        const auto got = getrandom(bytes + done, sizeof seed - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        done += static_cast<std::size_t>(got);
    }
    return seed;
}

FrameStream synthesizeStreaming(const PocketTtsModelStore* store, const std::string& text,
                                const PocketTtsVoiceData& voiceData, float temperature,
                                std::optional<std::uint64_t> seed, std::int64_t maxTokensPerChunk,
                                PocketTtsLanguage language) {
    if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    logger().info("PocketTTS streaming synthesis with custom voice: '" + text + "'");
    const auto constants = store->constants();
    // Chunking and the model lookups run on the caller's thread, so their errors throw here and
    // not through the stream.
    auto chunks = chunkTextWithMetadata(text, constants->tokenizer, maxTokensPerChunk, language);
    auto models = takeModels(store);
    StreamingGenerator generator;
    generator.mimiState = loadMimiInitialState(models.languageRoot, models.mimiKeys);
    generator.bosEmb = createBosEmbedding(models.constants->bosEmbedding);
    // A given seed makes the sampling repeat exactly; otherwise each call draws a fresh seed.
    generator.rng = SeededRNG(seed ? *seed : randomSeed());
    generator.models = std::move(models);
    generator.voiceData = voiceData;
    generator.chunks = std::move(chunks);
    generator.temperature = temperature;
    generator.language = language;
    return makeStream(std::move(generator));
}

FrameStream synthesizeStreaming(PocketTtsModelStore* store, const std::string& text, const std::string& voice,
                                float temperature, std::optional<std::uint64_t> seed,
                                std::int64_t maxTokensPerChunk, PocketTtsLanguage language) {
    if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    // Looked up through the store's cache, which may download the voice on first use.
    const auto voiceData = store->voiceData(voice);
    return synthesizeStreaming(store, text, *voiceData, temperature, seed, maxTokensPerChunk, language);
}

SynthesisResult collect(FrameStream stream, bool deEss) {
    const auto start = std::chrono::steady_clock::now();
    SynthesisResult result;
    // Blocks until the producer finishes. A producer error is rethrown from next and leaves this
    // function; the stream's destructor then joins the worker.
    while (auto frame = stream.next()) {
        result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
        ++result.frameCount;
    }
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.2f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    logger().info("Generated " + std::to_string(result.frameCount) + " frames in " + seconds + "s");
    if (deEss) {
        AudioPostProcessor::applyTtsPostProcessing(result.samples,
                                                   static_cast<float>(PocketTtsConstants::audioSampleRate), -3.0f,
                                                   false);
    }
    // Encoded after optional post-processing, so the WAV holds the processed samples.
    result.audio = AudioWAV::data(result.samples, static_cast<double>(PocketTtsConstants::audioSampleRate));
    // Duration is sample count over sample rate: 48,000 samples at 24,000 Hz give "2.00".
    std::snprintf(seconds, sizeof seconds, "%.2f",
                  static_cast<double>(result.samples.size()) / static_cast<double>(PocketTtsConstants::audioSampleRate));
    logger().info(std::string("Audio duration: ") + seconds + "s");
    return result;
}

SynthesisResult synthesize(const PocketTtsModelStore* store, const std::string& text,
                           const PocketTtsVoiceData& voiceData, float temperature,
                           std::optional<std::uint64_t> seed, bool deEss, std::int64_t maxTokensPerChunk,
                           PocketTtsLanguage language) {
    logger().info("PocketTTS synthesizing with custom voice: '" + text + "'");
    return collect(synthesizeStreaming(store, text, voiceData, temperature, seed, maxTokensPerChunk, language), deEss);
}

SynthesisResult synthesize(PocketTtsModelStore* store, const std::string& text, const std::string& voice,
                           float temperature, std::optional<std::uint64_t> seed, bool deEss,
                           std::int64_t maxTokensPerChunk, PocketTtsLanguage language) {
    if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    const auto voiceData = store->voiceData(voice);
    // The cast selects the overload taking voice data, instead of calling this one again.
    return synthesize(static_cast<const PocketTtsModelStore*>(store), text, *voiceData, temperature, seed, deEss,
                      maxTokensPerChunk, language);
}

std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsModelStore* store, const PocketTtsVoiceData& voiceData,
                                              float temperature, std::optional<std::uint64_t> seed,
                                              PocketTtsLanguage language) {
    auto models = takeModels(store);
    auto mimiState = loadMimiInitialState(models.languageRoot, models.mimiKeys);
    const std::uint64_t sessionSeed = seed ? *seed : randomSeed();
    // The voice is conditioned once here on the caller's thread; each chunk later works on a clone
    // of this cache.
    auto voiceCache = conditionVoice(models, voiceData);
    logger().info("Session voice prefill at position " + std::to_string(firstPosition(voiceCache)));
    return std::make_shared<PocketTtsSession>(std::move(models), std::move(voiceCache), std::move(mimiState),
                                              sessionSeed, temperature, language);
}

}  // namespace PocketTtsSynthesizer

using namespace PocketTtsSynthesizer;

// State shared by a session's worker thread and its callers. texts and textEnded are guarded by
// textMutex. cancelMutex serialises cancel with frames.
struct PocketTtsSession::Loop {
    SynthesisModels models;
    KVCacheState voiceCache;
    MimiState mimiState;
    SeededRNG rng;
    float temperature;
    PocketTtsLanguage language;
    host::ml::MultiArrayPtr bosEmb;
    AppLogger sessionLogger{"PocketTtsSession"};

    std::mutex textMutex;
    std::condition_variable_any textChanged;
    std::deque<std::string> texts;
    bool textEnded = false;

    std::shared_ptr<FrameChannel> channel = std::make_shared<FrameChannel>();
    // Only the first frames call gets a stream on the channel.
    bool framesTaken = false;

    std::mutex cancelMutex;
    host::ThreadPool pool{1};
    host::Task<void> task;

    // Members initialise in declaration order, so models is already filled when bosEmb reads its
    // constants.
    Loop(SynthesisModels m, KVCacheState cache, MimiState mimi, std::uint64_t seed, float t, PocketTtsLanguage l)
        : models(std::move(m)), voiceCache(std::move(cache)), mimiState(std::move(mimi)), rng(seed), temperature(t),
          language(l), bosEmb(createBosEmbedding(models.constants->bosEmbedding)) {}

    // After this, enqueue drops new texts, and a worker waiting in nextText wakes.
    void endText() {
        {
            std::lock_guard lock(textMutex);
            textEnded = true;
        }
        textChanged.notify_all();
    }

    void cancel() {
        std::lock_guard lock(cancelMutex);
        // The stop is requested before the text ends, so a worker woken by endText sees the stop
        // and takes no further text.
        task.cancel();
        endText();
        // Waits until run has returned, so the Loop is not in use after cancel.
        if (task.valid()) task.wait();
    }

    std::optional<std::string> nextText(const std::stop_token& stop) {
        std::unique_lock lock(textMutex);
        // The stop_token overload also wakes on a stop request.
        textChanged.wait(lock, stop, [&] { return !texts.empty() || textEnded; });
        // Returns nullopt when the queue is empty and ended, or when stopped, even with texts
        // still queued.
        if (texts.empty() || stop.stop_requested()) return std::nullopt;
        auto text = std::move(texts.front());
        texts.pop_front();
        return text;
    }

    void run(const std::stop_token& stop) {
        try {
            std::int64_t utterance = 0;
            while (auto text = nextText(stop)) {
                // Unicode white space, as the chunker trims: a text of only U+3000 or
                // no-break spaces is no utterance.
                const std::string trimmed = host::Text::trimmingWhitespaceAndNewlines(*text);
                // A blank text produces no frames and does not advance the utterance counter.
                if (trimmed.empty()) continue;
                const auto chunks = chunkTextWithMetadata(trimmed, models.constants->tokenizer,
                                                          PocketTtsConstants::maxTokensPerChunk, language);
                sessionLogger.info("Session enqueued '" + trimmed + "', " + std::to_string(chunks.size()) +
                                   " chunk(s)");
                const auto count = static_cast<std::int64_t>(chunks.size());
                // A stop request skips the text's remaining chunks.
                for (std::int64_t index = 0; index < count && !stop.stop_requested(); ++index) {
                    generateChunk(chunks[static_cast<std::size_t>(index)], index, count, utterance, stop);
                }
                ++utterance;
            }
            // Ending the text here makes later enqueue calls no-ops once the worker has exited.
            endText();
            channel->finish();
        } catch (...) {
            endText();
            channel->finish(std::current_exception());
        }
    }

    void generateChunk(const TextChunk& chunk, std::int64_t index, std::int64_t count, std::int64_t utterance,
                       const std::stop_token& stop) {
        const auto normalized = normalizeText(chunk.text, chunk.isMidSentence, language);
        sessionLogger.info("Session chunk " + std::to_string(index) + ": '" + normalized.text + "'");
        const auto ids = normalized.text.empty() ? std::vector<std::int64_t>{}
                                                 : models.constants->tokenizer.encode(normalized.text);
        const auto rows = embedTokens(ids, *models.constants);
        // Works on a clone so the voice cache stays unchanged for every later chunk. rng and
        // mimiState carry over across chunks and utterances.
        auto cache = cloneKVCacheState(voiceCache);
        conditionText(models, rows, cache);
        generateFrames(models, bosEmb, cache, estimateMaxFrames(chunk.text), normalized.framesAfterEos, temperature,
                       rng, mimiState, *channel, stop, {index, count, utterance},
                       "Session chunk " + std::to_string(index));
    }
};

PocketTtsSession::PocketTtsSession(SynthesisModels models, KVCacheState voiceCache, MimiState mimiState,
                                   std::uint64_t seed, float temperature, PocketTtsLanguage language)
    : loop_(std::make_shared<Loop>(std::move(models), std::move(voiceCache), std::move(mimiState), seed, temperature,
                                   language)) {
    // Captures a raw Loop pointer. This works because the destructor cancels and waits for run
    // before loop_ can be released.
    loop_->task = host::Task<void>::start(loop_->pool, [loop = loop_.get()](std::stop_token stop) { loop->run(stop); });
}

PocketTtsSession::~PocketTtsSession() { cancel(); }

FrameStream PocketTtsSession::frames() {
    std::lock_guard lock(loop_->cancelMutex);
    // A second call gets a stream with no channel, which ends at once.
    if (std::exchange(loop_->framesTaken, true)) return {};
    // The stream keeps the Loop alive, and stopping it cancels the whole session, not just the
    // reading.
    return FrameStream(loop_->channel, [loop = loop_] { loop->cancel(); });
}

void PocketTtsSession::enqueue(std::string text) {
    {
        std::lock_guard lock(loop_->textMutex);
        // Texts enqueued after finish or cancel are ignored.
        if (loop_->textEnded) return;
        loop_->texts.push_back(std::move(text));
    }
    loop_->textChanged.notify_all();
}

// Queued texts are still spoken; the channel finishes once the worker has drained them.
void PocketTtsSession::finish() { loop_->endText(); }

void PocketTtsSession::cancel() { loop_->cancel(); }

}  // namespace sonavera
