/*
 * Implements the multilingual Nemotron streaming recogniser: audio intake, chunked decoding,
 * finishing, language prompt and forced-prefix seeding, reset and clean-up, and accessors. Two
 * mutexes split the work. operation_ serialises everything that touches model state: streaming
 * calls try-lock it and throw if it is busy, while setters, reset and snapshot wait for it. mutex_
 * guards the transcript, detected language and settings, so readers on other threads get them
 * without waiting for a model run. Audio accumulates in audioBuffer_ behind a read offset and is
 * decoded one whole chunk at a time; finish() pads the rest, turns the accumulated token ids into
 * text and records statistics.
 */
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include "Host/Text/Text.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManagerImpl.hpp"
#include "Sonavera/Shared/ASRError.hpp"

#include <algorithm>
#include <limits>

namespace sonavera {

namespace {

// Process-wide switch, on by default. It is atomic so any thread can flip it without either lock.
// It is only read when states are reset, so a change affects later resets, not a running stream.
std::atomic<bool>& modelStatesSwitch() {
    static std::atomic<bool> supported{true};
    return supported;
}

// Used when the constructor gets no configuration.
host::ml::ModelConfiguration defaultModelConfiguration() {
    host::ml::ModelConfiguration configuration;
    configuration.computeUnits = host::ml::ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// Narrows to int32 or throws processingFailed naming the value. For example, 2147483648 with
// "Prompt id" gives "Prompt id 2147483648 is outside the signed 32-bit range".
std::int32_t nemotronInt32(std::int64_t value, std::string_view what) {
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        throw ASRError::processingFailed(std::string(what) + " " + std::to_string(value) +
                                         " is outside the signed 32-bit range");
    return static_cast<std::int32_t>(value);
}

// Turns a caught exception into log text; anything not derived from std::exception becomes
// "unknown error".
std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

bool StreamingNemotronMultilingualAsrManager::modelStatesSupported() { return modelStatesSwitch().load(); }
void StreamingNemotronMultilingualAsrManager::setModelStatesSupported(bool supported) {
    modelStatesSwitch().store(supported);
}

// The last token and prompt id start from a default-constructed config's blank index and default
// prompt, before any model or config is loaded.
StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::optional<host::ml::ModelConfiguration> configuration)
    : lastToken_(static_cast<std::int32_t>(NemotronMultilingualStreamingConfig{}.blankIdx)),
      currentPromptId_(static_cast<std::int32_t>(NemotronMultilingualStreamingConfig{}.defaultPromptId)),
      mlConfiguration_(configuration.value_or(defaultModelConfiguration())),
      impl_(std::make_unique<Impl>()) {}

StreamingNemotronMultilingualAsrManager::~StreamingNemotronMultilingualAsrManager() = default;

// try_to_lock makes a second concurrent streaming call fail at once with processingFailed instead
// of queueing. The returned lock keeps operation_ held until the caller's scope ends.
std::unique_lock<std::mutex> StreamingNemotronMultilingualAsrManager::Impl::streamingCall(std::mutex& operation) {
    std::unique_lock lock(operation, std::try_to_lock);
    if (!lock.owns_lock()) throw ASRError::processingFailed("Another streaming call is in progress");
    return lock;
}

// Ready means a preprocessor, an encoder and at least one decode path: one of the three fused
// models, or decoder and joint together. The tokenizer is only demanded when text must be
// produced, as in finish().
void StreamingNemotronMultilingualAsrManager::requireReady(bool withTokenizer) const {
    const bool decodePath = decoderJoint_ || decoderJointNoEncProj_ || decoderJointArgmax_ || (decoder_ && joint_);
    if (!preprocessor_ || !encoder_ || !decodePath) throw ASRError::notInitialized();
    if (withTokenizer && !tokenizer_) throw ASRError::notInitialized();
}

// --- Streaming ---------------------------------------------------------------------------

void StreamingNemotronMultilingualAsrManager::appendAudio(const AudioPCMBuffer& buffer) {
    // Needs no models: samples are just resampled and queued for a later process() or finish().
    const auto lock = Impl::streamingCall(operation_);
    const auto samples = audioConverter_.resampleBuffer(buffer);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronMultilingualAsrManager::process(const AudioPCMBuffer& buffer) {
    const auto lock = Impl::streamingCall(operation_);
    // Resampling happens before the readiness check. If requireReady throws, the converted samples
    // are discarded and nothing is appended.
    const auto samples = audioConverter_.resampleBuffer(buffer);
    requireReady(false);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    processBufferedChunks();
    return "";
}

// The span is appended as given, with no resampling, so it must already be in the model's sample
// format.
std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples) {
    const auto lock = Impl::streamingCall(operation_);
    requireReady(false);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    processBufferedChunks();
    return "";
}

// The caller holds operation_. Pending audio is audioBuffer_[offset, size). With chunk = 1000 and
// 2500 pending, the first pass decodes 1000 and passes a copy of the next 1000 as lookahead. The
// second pass has only 1500 left, so it gets no lookahead. The loop then stops with 500 pending.
void StreamingNemotronMultilingualAsrManager::processBufferedChunks() {
    const auto chunk = static_cast<std::size_t>(config_.chunkSamples());
    while (audioBuffer_.size() - audioBufferOffset_ >= chunk) {
        const std::span<const float> samples(audioBuffer_.data() + audioBufferOffset_, chunk);
        std::optional<std::vector<float>> next;
        if (audioBuffer_.size() - audioBufferOffset_ >= 2 * chunk)
            next.emplace(samples.end(), samples.end() + static_cast<std::ptrdiff_t>(chunk));
        processChunk(samples, std::move(next));
        // The offset moves only after processChunk returns. If it throws, the chunk stays pending
        // and the next call retries it.
        audioBufferOffset_ += chunk;
        // Consumed audio is dropped only every 16 chunks, so memory moves rarely.
        if (audioBufferOffset_ > 16 * chunk) {
            audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_));
            audioBufferOffset_ = 0;
        }
    }
}

std::string StreamingNemotronMultilingualAsrManager::finish() {
    const auto lock = Impl::streamingCall(operation_);
    requireReady(true);
    const auto chunk = static_cast<std::size_t>(config_.chunkSamples());
    // Runs only if something is pending. A partial chunk is zero-padded to one chunk. If a chunk
    // or more is pending, only the first chunk is decoded and clear() drops the rest.
    if (audioBuffer_.size() > audioBufferOffset_) {
        if (audioBuffer_.size() - audioBufferOffset_ < chunk) audioBuffer_.resize(audioBufferOffset_ + chunk, 0.0f);
        processChunk(std::span<const float>(audioBuffer_.data() + audioBufferOffset_, chunk), std::nullopt);
        audioBuffer_.clear();
        audioBufferOffset_ = 0;
    }
    // The ids are copied under mutex_ so the tokenizer runs without holding the lock that readers
    // need.
    std::vector<std::int64_t> ids;
    {
        const std::lock_guard guard(mutex_);
        ids = accumulatedTokenIds_;
    }
    auto decoded = tokenizer_->decode(ids);
    bool tidy = false;
    std::optional<std::string> language;
    {
        const std::lock_guard guard(mutex_);
        // The first detected language sticks across finishes until reset. lastFinish_ records this
        // finish's token count, that language and the running chunk count.
        if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
        lastFinish_ = {static_cast<std::int64_t>(ids.size()), firstDetectedLanguage_, processedChunks_};
        accumulatedTokenIds_.clear();
        tidy = appendTerminalPunctuation_;
        language = lastFinish_.detectedLanguage;
    }
    // Tidying uses the sticky first language, which may differ from what this finish's text alone
    // detected.
    if (tidy) return tidyTerminalPunctuation(decoded.text, language);
    return std::move(decoded.text);
}

// Decodes under mutex_ and, if no language has been seen yet, records the one this partial
// reveals.
std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
    const std::lock_guard guard(mutex_);
    if (!tokenizer_) return "";
    auto decoded = tokenizer_->decode(accumulatedTokenIds_);
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
    return std::move(decoded.text);
}

void StreamingNemotronMultilingualAsrManager::setPartialCallback(PartialCallback callback) {
    const std::lock_guard guard(mutex_);
    partialCallback_ = std::move(callback);
}

StreamingNemotronMultilingualAsrManager::DecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
    const std::lock_guard guard(mutex_);
    return lastFinish_;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
    const std::lock_guard guard(mutex_);
    return firstDetectedLanguage_;
}

std::string StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(std::string_view text,
                                                                             std::optional<std::string_view> language) {
    const std::string trimmed = host::Text::trimmingWhitespaceAndNewlines(text);
    if (trimmed.empty()) return std::string(text);
    const std::string first = host::Text::graphemePrefix(trimmed, 1);
    std::string result = host::Text::uppercased(first) + trimmed.substr(first.size());
    for (const std::string_view mark : {".", "!", "?", "\u3002", "\uFF01", "\uFF1F", "\u2026"}) {
        if (endsWith(trimmed, mark)) return result;
    }
    const bool cjk = language && (language->starts_with("zh") || language->starts_with("ja"));
    result += cjk ? "\u3002" : ".";
    return result;
}

// --- Language prompt and forced prefix ----------------------------------------------------

void StreamingNemotronMultilingualAsrManager::setLanguage(std::optional<std::string> languageCode) {
    // Blocking lock: waits for a running chunk to finish, then changes the prompt between chunks.
    const std::lock_guard operation(operation_);
    std::int32_t id = 0;
    {
        const std::lock_guard guard(mutex_);
        // Loading refuses tables with ids outside the 32-bit range.
        id = static_cast<std::int32_t>(config_.promptId(languageCode));
        currentPromptId_ = id;
        currentLanguageCode_ = languageCode;
    }
    logger_.info("Prompt id set to " + std::to_string(id) + " for language " + languageCode.value_or("auto"));
    // Reseeds the decoder for the new language; caches, buffered audio and tokens are kept.
    seedWithLogging();
}

// Takes only mutex_ and never reseeds, so unlike setLanguage it changes just the prompt id and
// leaves the language code as it was.
void StreamingNemotronMultilingualAsrManager::setPromptId(std::int64_t promptId) {
    const auto id = nemotronInt32(promptId, "Prompt id");
    const std::lock_guard guard(mutex_);
    currentPromptId_ = id;
}

std::int32_t StreamingNemotronMultilingualAsrManager::promptId() const {
    const std::lock_guard guard(mutex_);
    return currentPromptId_;
}

void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
    const std::lock_guard operation(operation_);
    {
        const std::lock_guard guard(mutex_);
        useForcedPrefix_ = enabled;
    }
    logger_.info(std::string("Forced prefix ") + (enabled ? "enabled" : "disabled"));
    // Disabling leaves any seed already in the decoder state; it only stops later resets from
    // applying one.
    if (enabled) seedWithLogging();
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
    const std::lock_guard guard(mutex_);
    return useForcedPrefix_;
}

// Errors are logged and swallowed so that setters and reset never fail because of seeding.
void StreamingNemotronMultilingualAsrManager::seedWithLogging() {
    try {
        applyForcedPrefixIfNeeded();
    } catch (...) {
        logger_.error("Forced prefix seeding failed: " + errorText(std::current_exception()));
    }
}

// The caller holds operation_. Without the forced prefix, a language, the tokenizer, the decoder
// or both LSTM states, this returns silently. Otherwise it runs the decoder one step on the
// language-tag token, so greedy decoding continues as if that tag had just been emitted.
void StreamingNemotronMultilingualAsrManager::applyForcedPrefixIfNeeded() {
    std::optional<std::string> language;
    {
        const std::lock_guard guard(mutex_);
        if (!useForcedPrefix_) return;
        language = currentLanguageCode_;
    }
    if (!language || !tokenizer_ || !decoder_ || !hState_ || !cState_) return;
    const auto tag = tokenizer_->langTagTokenId(*language);
    if (!tag) {
        logger_.info("Forced prefix: no lang-tag token for " + *language + "; skipping seed");
        return;
    }
    // An out-of-range id throws here; seedWithLogging turns that into a log line.
    const auto tagToken = nemotronInt32(*tag, "Language tag id");
    auto token = host::ml::MultiArray::make({1, 1}, host::ml::MultiArrayDataType::int32);
    token->data<std::int32_t>()[0] = tagToken;
    auto length = host::ml::MultiArray::make({1}, host::ml::MultiArrayDataType::int32);
    length->data<std::int32_t>()[0] = 1;
    const host::ml::DictionaryFeatureProvider input({{"token", host::ml::FeatureValue(token)},
                                                     {"token_length", host::ml::FeatureValue(length)},
                                                     {"h_in", host::ml::FeatureValue(hState_)},
                                                     {"c_in", host::ml::FeatureValue(cState_)}});
    const auto output = decoder_->prediction(input);
    const auto& h = output.multiArray("h_out");
    const auto& c = output.multiArray("c_out");
    // On missing outputs the states and last token are left as they were.
    if (!h || !c) {
        logger_.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
        return;
    }
    hState_ = h;
    cState_ = c;
    lastToken_ = tagToken;
    {
        const std::lock_guard guard(mutex_);
        // A forced language counts as detected only if nothing was detected earlier.
        if (!firstDetectedLanguage_) firstDetectedLanguage_ = language;
    }
    logger_.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(tagToken) + " for " +
                 *language);
}

// --- Reset and clean-up ---------------------------------------------------------------------

void StreamingNemotronMultilingualAsrManager::resetStates() {
    const std::lock_guard operation(operation_);
    resetStatesLocked();
}

// The caller holds operation_. This rebuilds the encoder caches and zeroes both decoder states,
// shaped [layers, 1, hidden]. The mel cache and prefetched encoder outputs are dropped and the
// last token returns to blank. The encoder state object is replaced only when model states are
// supported and the encoder declares states; otherwise the existing one stays.
void StreamingNemotronMultilingualAsrManager::resetStatesLocked() {
    using host::ml::MultiArray;
    using host::ml::MultiArrayDataType;
    auto caches = EncoderCacheManager::createInitialCaches({config_.cacheChannelShape, config_.cacheTimeShape, {1}});
    cacheChannel_ = std::move(caches.channel);
    cacheTime_ = std::move(caches.time);
    cacheLen_ = std::move(caches.len);
    if (modelStatesSupported() && encoder_ && !encoder_->modelDescription().stateNames.empty())
        encoderState_ = std::shared_ptr<host::ml::State>(encoder_->makeState());
    // The cache length starts at 1, overriding what createInitialCaches put there.
    cacheLen_->data<std::int32_t>()[0] = 1;
    melCache_.reset();
    prefetchedEncoded_.reset();
    prefetchedEncoderProj_.reset();
    const host::ml::Shape stateShape{config_.decoderLayers, 1, config_.decoderHidden};
    hState_ = EncoderCacheManager::createZeroArray(stateShape, MultiArrayDataType::float32);
    cState_ = EncoderCacheManager::createZeroArray(stateShape, MultiArrayDataType::float32);
    lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
}

void StreamingNemotronMultilingualAsrManager::reset() {
    const std::lock_guard operation(operation_);
    resetLocked();
}

// Clears audio, the chunk count, tokens and the detected language, but keeps the prompt id,
// language code, forced-prefix flag and settings. A failed state rebuild is logged, not thrown,
// and seeding is still attempted.
void StreamingNemotronMultilingualAsrManager::resetLocked() {
    audioBuffer_.clear();
    audioBufferOffset_ = 0;
    processedChunks_ = 0;
    {
        const std::lock_guard guard(mutex_);
        accumulatedTokenIds_.clear();
        firstDetectedLanguage_.reset();
    }
    try {
        resetStatesLocked();
    } catch (...) {
        logger_.error("Failed to reset states: " + errorText(std::current_exception()));
    }
    seedWithLogging();
}

void StreamingNemotronMultilingualAsrManager::cleanup() {
    const std::lock_guard operation(operation_);
    // Reset runs first, while the models are still loaded, so it may reseed. After that,
    // requireReady fails because the preprocessor and encoder are gone.
    resetLocked();
    preprocessor_.reset();
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    {
        const std::lock_guard guard(mutex_);
        tokenizer_.reset();
    }
    cacheChannel_.reset();
    cacheTime_.reset();
    cacheLen_.reset();
    melCache_.reset();
    hState_.reset();
    cState_.reset();
    logger_.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

// --- Properties --------------------------------------------------------------------------------

bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
    const std::lock_guard guard(mutex_);
    return appendTerminalPunctuation_;
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool on) {
    const std::lock_guard guard(mutex_);
    appendTerminalPunctuation_ = on;
}

NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
    const std::lock_guard guard(mutex_);
    return config_;
}

host::ml::ModelConfiguration StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
    const std::lock_guard guard(mutex_);
    return mlConfiguration_;
}

StreamingNemotronMultilingualAsrManager::Statistics StreamingNemotronMultilingualAsrManager::statistics() const {
    const std::lock_guard guard(mutex_);
    return statistics_;
}

StreamingNemotronMultilingualAsrManager::StreamSnapshot StreamingNemotronMultilingualAsrManager::snapshot() const {
    // Locks operation_ then mutex_, the same order setLanguage and setForcedPrefix use, so the
    // snapshot is consistent and sits between chunks.
    const std::lock_guard operation(operation_);
    const std::lock_guard guard(mutex_);
    StreamSnapshot s;
    s.cacheChannel = cacheChannel_;
    s.cacheTime = cacheTime_;
    s.cacheLen = cacheLen_;
    s.melCache = melCache_;
    s.hState = hState_;
    s.cState = cState_;
    s.prefetchedEncoded = prefetchedEncoded_;
    s.prefetchedEncoderProj = prefetchedEncoderProj_;
    s.audioInputBuf = audioInputBuf_;
    s.audioLenBuf = audioLenBuf_;
    s.encoderStepBuf = encoderStepBuf_;
    s.encoderProjStepBuf = encoderProjStepBuf_;
    s.tokenInputBuf = tokenInputBuf_;
    s.tokenLenBuf = tokenLenBuf_;
    s.encoderState = encoderState_;
    s.lastToken = lastToken_;
    s.currentPromptId = currentPromptId_;
    s.jointNoEncProjBatchedK = jointNoEncProjBatchedK_;
    s.processedChunks = processedChunks_;
    s.vadConsecutiveLowChunks = vadConsecutiveLowChunks_;
    s.accumulatedTokenIds = accumulatedTokenIds_;
    // Counts only unconsumed samples, not the already-decoded prefix that awaits compaction.
    s.bufferedSamples = audioBuffer_.size() - audioBufferOffset_;
    s.audioBufferOffset = audioBufferOffset_;
    s.tokenizer = tokenizer_;
    s.preprocessor = preprocessor_;
    s.encoder = encoder_;
    s.decoder = decoder_;
    s.joint = joint_;
    s.decoderJoint = decoderJoint_;
    s.decoderJointArgmax = decoderJointArgmax_;
    s.decoderJointNoEncProj = decoderJointNoEncProj_;
    s.jointNoEncProjBatched = jointNoEncProjBatched_;
    const std::pair<const char*, const std::optional<host::ml::PredictionOptions>*> options[] = {
        {"encoder", &encoderOptions_},
        {"decoder", &decoderOptions_},
        {"joint", &jointOptions_},
        {"decoderJoint", &decoderJointOptions_},
        {"decoderJointArgmax", &decoderJointArgmaxOptions_},
        {"decoderJointNoEncProj", &decoderJointNoEncProjOptions_},
        {"jointNoEncProjBatched", &jointNoEncProjBatchedOptions_}};
    // Records which models have prediction options, with every output backing they carry; models
    // without options are skipped.
    for (const auto& [name, option] : options) {
        if (!option->has_value()) continue;
        s.modelsWithOptions.insert(name);
        for (const auto& [output, backing] : (*option)->outputBackings) s.optionBackings.push_back(backing);
    }
    return s;
}

}  // namespace sonavera
