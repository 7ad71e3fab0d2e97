/*
 * Turns audio samples or a band-major mel spectrogram into a transcript with Qwen3-ASR. A
 * transcription takes the transcription lock and copies the model-set pointer under its own lock.
 * It then encodes the mel in 100-frame windows and builds the chat prompt with one audio
 * placeholder per encoded frame. It fills the prompt's embedding rows with features for
 * placeholders and table rows for other tokens, then runs one decoder prefill and greedy
 * single-position steps on a fresh decoder state. The ids are mapped to vocabulary pieces, back
 * through the byte-level BPE table to bytes, and trimmed.
 */
#include "Sonavera/ASR/Qwen3/Qwen3AsrManager.hpp"

#include "Host/DSP/VectorOps.hpp"
#include "Host/Log/Logger.hpp"
#include "Host/Text/Text.hpp"
#include "Sonavera/ASR/Paraformer/FeatureFrontEnd.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace sonavera {
namespace {

using host::ml::FeatureValue;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;
using Clock = std::chrono::steady_clock;
namespace Config = Qwen3AsrConfig;

constexpr std::size_t hidden = Config::hiddenSize;
constexpr std::size_t headDim = Config::headDim;
// Written into the prefill mask for future positions so that softmax gives them effectively no
// weight.
constexpr float masked = -1e9F;

const host::Logger& logger() {
    static const host::Logger instance(AppLogger::defaultSubsystem(), "Qwen3AsrManager");
    return instance;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The decoder's four inputs, answered without a map so a decoding step allocates nothing here.
class DecoderInputs final : public host::ml::FeatureProvider {
public:
    // These fields hold prompt-length tensors for the prefill and are reassigned to one-row
    // tensors for decoding; featureValue returns whatever each field holds when prediction is
    // called.
    MultiArrayPtr hiddenStates, positionCos, positionSin, attentionMask;

    std::vector<std::string> featureNames() const override {
        return {"attention_mask", "hidden_states", "position_cos", "position_sin"};
    }
    std::optional<FeatureValue> featureValue(std::string_view name) const override {
        if (name == "hidden_states") return FeatureValue(hiddenStates);
        if (name == "position_cos") return FeatureValue(positionCos);
        if (name == "position_sin") return FeatureValue(positionSin);
        if (name == "attention_mask") return FeatureValue(attentionMask);
        return std::nullopt;
    }
};

// Indexed by a BPE character's code point and holding its byte. The 188 printable bytes map to
// their own code point, and the other 68 take 256, 257, ... in byte order, giving 256 + 68 = 324
// slots. For example, byte 0 lands at index 256 and byte 32 at 288, while index 32 itself stays
// -1.
std::array<std::int16_t, 324> makeByteTable() {
    std::array<std::int16_t, 324> table{};
    table.fill(-1);
    int next = 256;
    for (int byte = 0; byte < 256; ++byte) {
        const bool printable = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174;
        table[static_cast<std::size_t>(printable ? byte : next++)] = static_cast<std::int16_t>(byte);
    }
    return table;
}

// Index of the largest of the first vocabSize logits (the lowest on ties).
int greedyToken(const host::ml::OutputFeatures& output, std::vector<float>& scratch) {
    // Only the first vocabSize values are scored even if the output holds more; the caller's
    // scratch is passed through so one buffer serves every step of a decode.
    const MultiArrayPtr& logits = output.multiArray("logits");
    if (!logits) throw Qwen3AsrError::decoderFailed("Missing logits from stateful decoder");
    if (logits->count() < Config::vocabSize)
        throw Qwen3AsrError::decoderFailed("Logits hold " + std::to_string(logits->count()) + " values; expected " +
                                           std::to_string(Config::vocabSize));
    const float* scores = FeatureFrontEnd::floatsOf(*logits, Config::vocabSize, scratch);
    return static_cast<int>(host::dsp::maxWithIndex(scores, Config::vocabSize).index);
}

}  // namespace

Qwen3AsrManager::Qwen3AsrManager() = default;

// The set is loaded before the lock is taken, so a slow load doesn't block hasModels or a
// transcription's pointer copy. If load throws, models_ is untouched, and a running transcription
// keeps its own shared_ptr to the old set.
void Qwen3AsrManager::loadModels(const std::filesystem::path& folder, host::ml::ComputeUnits computeUnits) {
    auto models = std::make_shared<const Qwen3AsrModels>(Qwen3AsrModels::load(folder, computeUnits));
    {
        const std::lock_guard lock(modelsMutex_);
        models_ = std::move(models);
    }
    logger().info("Qwen3-ASR models (2-model pipeline) loaded successfully");
}

bool Qwen3AsrManager::hasModels() const {
    const std::lock_guard lock(modelsMutex_);
    return models_ != nullptr;
}

std::string Qwen3AsrManager::transcribe(const std::vector<float>& audioSamples, std::optional<std::string_view> language,
                                        int maxNewTokens) {
    // The lock is taken before computing the mel because melExtractor_ is shared. An empty mel is
    // rejected here, while the spectrogram overload passes an empty mel on to encodeAudio.
    const std::lock_guard lock(transcriptionMutex_);
    const auto mel = melExtractor_.compute(audioSamples);
    if (mel.empty()) throw Qwen3AsrError::generationFailed("Audio too short to extract mel spectrogram");
    return transcribeLocked(mel, language, maxNewTokens);
}

std::string Qwen3AsrManager::transcribe(const std::vector<float>& audioSamples,
                                        std::optional<Qwen3AsrConfig::Language> language, int maxNewTokens) {
    std::optional<std::string_view> name;
    // The enum becomes its English name, which languageFrom in transcribeLocked resolves back, so
    // both overloads share one lookup.
    if (language) name = Config::englishName(*language);
    return transcribe(audioSamples, name, maxNewTokens);
}

std::string Qwen3AsrManager::transcribe(const std::vector<std::vector<float>>& melSpectrogram,
                                        std::optional<std::string_view> language, int maxNewTokens) {
    const std::lock_guard lock(transcriptionMutex_);
    return transcribeLocked(melSpectrogram, language, maxNewTokens);
}

// Callers must hold transcriptionMutex_, since rope_ is used by every transcription.
std::string Qwen3AsrManager::transcribeLocked(const std::vector<std::vector<float>>& melSpectrogram,
                                              std::optional<std::string_view> language, int maxNewTokens) {
    std::shared_ptr<const Qwen3AsrModels> models;
    {
        // Only the pointer copy happens under modelsMutex_, so loadModels can swap in a new set
        // while this transcription finishes on its copy.
        const std::lock_guard lock(modelsMutex_);
        models = models_;
    }
    if (!models) throw Qwen3AsrError::generationFailed("Models not loaded");
    const auto start = Clock::now();

    std::optional<Config::Language> resolved;
    if (language) {
        // An unrecognised name leaves resolved empty, so buildPromptTokens omits the language
        // instruction.
        resolved = Config::languageFrom(*language);
        if (!resolved)
            logger().error("Unknown language '%{public}s', using automatic detection", {std::string(*language)});
    }

    const auto audioStart = Clock::now();
    int featureCount = 0;
    const std::vector<float> features = encodeAudio(melSpectrogram, *models, featureCount);
    const double audioSeconds = secondsSince(audioStart);

    const std::vector<std::int32_t> prompt = buildPromptTokens(featureCount, resolved);
    const auto promptLength = static_cast<std::int64_t>(prompt.size());

    // Embeddings straight into the prefill input; the k-th placeholder takes feature k.
    const auto embedStart = Clock::now();
    auto embeddings = MultiArray::make({1, promptLength, static_cast<std::int64_t>(hidden)}, MultiArrayDataType::float32);
    float* rows = embeddings->data<float>();
    int placeholder = 0;
    for (std::size_t i = 0; i < prompt.size(); ++i) {
        float* row = rows + i * hidden;
        // buildPromptTokens emits exactly featureCount placeholders, so features are used up in
        // order. The bound sends any further audio-token id to its table row instead of reading
        // past features.
        if (prompt[i] == Config::audioTokenId && placeholder < featureCount) {
            std::memcpy(row, features.data() + static_cast<std::size_t>(placeholder++) * hidden, hidden * sizeof(float));
        } else {
            models->embeddingWeights->embedding(prompt[i], row);
        }
    }
    const double embedSeconds = secondsSince(embedStart);

    const auto generateStart = Clock::now();
    // The prefill supplies the first token, so the result holds at most min(maxNewTokens, 512 −
    // promptLength) ids.
    const auto tokens = generate(embeddings, static_cast<int>(promptLength), maxNewTokens, *models);
    const double generateSeconds = secondsSince(generateStart);

    std::string text = decodeTokens(tokens, models->vocabulary);
    logger().debug("Timing: audio=%.2fs embed=%.2fs gen=%.2fs total=%.2fs prompt=%ld decoded=%ld",
                   {audioSeconds, embedSeconds, generateSeconds, secondsSince(start), static_cast<long>(promptLength),
                    static_cast<long>(tokens.size())});
    return text;
}

// Each window copies up to 100 frames of the first 128 bands into one reused 1×128×100 input and
// zero-pads the rest. The provider wraps that same array, so refilling its buffer is all a new
// prediction needs. For example, 250 frames give windows of 100, 100 and 50, yielding 13 + 13 +
// ceil(50/8) = 7 frames, so featureCount is 33 and features holds 33 × 1024 floats.
std::vector<float> Qwen3AsrManager::encodeAudio(const std::vector<std::vector<float>>& mel, const Qwen3AsrModels& models,
                                                int& featureCount) {
    constexpr int bands = Config::numMelBins;
    constexpr int window = Config::melWindowSize;
    featureCount = 0;
    // No frames gives no features and no placeholders rather than an error.
    if (mel.empty() || mel.front().empty()) return {};
    if (mel.size() < static_cast<std::size_t>(bands))
        throw Qwen3AsrError::generationFailed("Mel spectrogram has " + std::to_string(mel.size()) + " bands; expected " +
                                              std::to_string(bands));
    // The frame count comes from the first band; shorter bands are zero-padded through the clamp
    // below, and longer ones are cut off at this count.
    const auto frames = static_cast<int>(mel.front().size());
    std::vector<float> features;
    // One window more than the full ones covers a trailing partial window.
    features.reserve(static_cast<std::size_t>((frames / window + 1) * Config::outputFramesPerWindow) * hidden);

    auto input = MultiArray::make({1, bands, window}, MultiArrayDataType::float32);
    const host::ml::DictionaryFeatureProvider provider(host::ml::FeatureMap{{"mel_input", FeatureValue(input)}});
    std::vector<float> scratch;
    for (int begin = 0; begin < frames; begin += window) {
        const int n = std::min(frames, begin + window) - begin;
        float* values = input->data<float>();
        std::fill_n(values, bands * window, 0.0F);
        for (int band = 0; band < bands; ++band) {
            const auto& row = mel[static_cast<std::size_t>(band)];
            // A negative remainder clamps to 0, so a band that ends before this window copies
            // nothing and stays zero.
            const int available = std::clamp(static_cast<int>(row.size()) - begin, 0, n);
            std::copy_n(row.data() + begin, available, values + band * window);
        }
        const auto output = models.audioEncoder->prediction(provider);
        const MultiArrayPtr& encoded = output.multiArray("audio_features");
        if (!encoded) throw Qwen3AsrError::encoderFailed("No audio_features output");
        // A full window counts as 13 frames; a partial one keeps ceil(n / 8) outputs and drops the
        // rest, which came from padding.
        const int valid = n == window ? Config::outputFramesPerWindow : (n + Config::convDownsampleFactor - 1) /
                                                                            Config::convDownsampleFactor;
        const std::size_t count = static_cast<std::size_t>(valid) * hidden;
        if (static_cast<std::size_t>(encoded->count()) < count)
            throw Qwen3AsrError::encoderFailed("audio_features hold " + std::to_string(encoded->count()) +
                                               " values; expected " + std::to_string(count));
        const float* frameValues = FeatureFrontEnd::floatsOf(*encoded, count, scratch);
        features.insert(features.end(), frameValues, frameValues + count);
        featureCount += valid;
    }
    return features;
}

// The system turn optionally carries the language instruction, the user turn wraps the
// placeholders in audio-start and audio-end, and an open assistant turn ends the prompt. For
// example, 33 frames and English give 3 + 8 + 6 + 33 + 6 = 56 tokens. A negative frame count
// counts as 0.
std::vector<std::int32_t> Qwen3AsrManager::buildPromptTokens(int numAudioFrames,
                                                            std::optional<Qwen3AsrConfig::Language> language) {
    std::vector<std::int32_t> tokens = {Config::imStartTokenId, Config::systemTokenId, Config::newlineTokenId};
    if (language) {
        const auto instruction = Config::taskTokens(*language);
        tokens.insert(tokens.end(), instruction.begin(), instruction.end());
    }
    tokens.insert(tokens.end(), {Config::imEndTokenId, Config::newlineTokenId, Config::imStartTokenId,
                                 Config::userTokenId, Config::newlineTokenId, Config::audioStartTokenId});
    tokens.insert(tokens.end(), static_cast<std::size_t>(std::max(numAudioFrames, 0)), Config::audioTokenId);
    tokens.insert(tokens.end(), {Config::audioEndTokenId, Config::imEndTokenId, Config::newlineTokenId,
                                 Config::imStartTokenId, Config::assistantTokenId, Config::newlineTokenId});
    return tokens;
}

std::vector<std::int32_t> Qwen3AsrManager::generate(const MultiArrayPtr& embeddings, int promptLength, int maxNewTokens,
                                                    const Qwen3AsrModels& models) {
    const host::ml::Model& decoder = *models.decoderStateful;
    auto state = decoder.makeState();
    if (promptLength < 1) throw Qwen3AsrError::generationFailed("Empty prompt");
    // For example, a 56-token prompt with maxNewTokens 1000 gives a budget of 456, and the last of
    // the 455 steps fills position 510, inside the cache. A budget below 1, from a long prompt or
    // a non-positive maxNewTokens, throws before any prediction.
    const int budget = std::min(maxNewTokens, Config::maxCacheSeqLen - promptLength);
    if (budget < 1)
        throw Qwen3AsrError::generationFailed("Prompt length " + std::to_string(promptLength) +
                                              " exceeds cache capacity " + std::to_string(Config::maxCacheSeqLen));

    const auto prefillStart = Clock::now();
    const auto length = static_cast<std::int64_t>(promptLength);
    DecoderInputs inputs;
    inputs.hiddenStates = embeddings;
    inputs.positionCos = MultiArray::make({1, length, static_cast<std::int64_t>(headDim)}, MultiArrayDataType::float32);
    inputs.positionSin = MultiArray::make({1, length, static_cast<std::int64_t>(headDim)}, MultiArrayDataType::float32);
    // Each prompt position p gets its own headDim-wide cos and sin rows from rope_.
    for (int p = 0; p < promptLength; ++p)
        rope_.fill(p, inputs.positionCos->data<float>() + p * headDim, inputs.positionSin->data<float>() + p * headDim);
    inputs.attentionMask = MultiArray::make({1, 1, length, length}, MultiArrayDataType::float32);
    float* mask = inputs.attentionMask->data<float>();
    // Row i is the query and column j the key, and every j > i is masked; with length 3, entries
    // (0,1), (0,2) and (1,2) are masked.
    for (std::int64_t i = 0; i < length; ++i)
        for (std::int64_t j = i + 1; j < length; ++j) mask[i * length + j] = masked;

    host::ml::OutputFeatures output;
    std::vector<float> scratch;
    // The prefill writes the whole prompt into the state's key/value cache and yields the first
    // generated token.
    decoder.prediction(inputs, *state, {}, output);
    int token = greedyToken(output, scratch);
    std::vector<std::int32_t> tokens;
    const double prefillSeconds = secondsSince(prefillStart);
    // An end token straight after the prompt gives an empty result.
    if (Config::isEosToken(token)) {
        logger().debug("Prefill: %.3fs for %ld tokens", {prefillSeconds, static_cast<long>(promptLength)});
        return tokens;
    }
    tokens.reserve(static_cast<std::size_t>(budget));
    tokens.push_back(token);
    logger().debug("Prefill: %.3fs for %ld tokens", {prefillSeconds, static_cast<long>(promptLength)});

    // One position per step: the three row inputs are made once and overwritten; the mask
    // of p zeros is a view of one zeroed buffer the size of the cache.
    const auto decodeStart = Clock::now();
    // From here each prediction handles one row; these arrays replace the prompt-sized ones, so
    // inputs no longer references the prefill tensors.
    inputs.hiddenStates = MultiArray::make({1, 1, static_cast<std::int64_t>(hidden)}, MultiArrayDataType::float32);
    inputs.positionCos = MultiArray::make({1, 1, static_cast<std::int64_t>(headDim)}, MultiArrayDataType::float32);
    inputs.positionSin = MultiArray::make({1, 1, static_cast<std::int64_t>(headDim)}, MultiArrayDataType::float32);
    // The wrap's release callback captures zeros, so the buffer outlives every view passed to the
    // decoder; a view spans at most 511 of its 512 floats.
    const auto zeros = MultiArray::make({Config::maxCacheSeqLen}, MultiArrayDataType::float32);
    int position = promptLength;
    for (int step = 1; step < budget; ++step) {
        // The token picked by the previous prediction is fed back as the new row's embedding.
        models.embeddingWeights->embedding(token, inputs.hiddenStates->data<float>());
        rope_.fill(position, inputs.positionCos->data<float>(), inputs.positionSin->data<float>());
        // The increment comes before the mask so that its length counts the cached positions plus
        // the current one. For example, after a 56-token prompt the first step fills position 56
        // and attends over 57 entries.
        ++position;
        inputs.attentionMask = MultiArray::wrap(zeros->dataPointer(), zeros->storageBytes(), {1, 1, 1, position},
                                                MultiArrayDataType::float32, {position, position, position, 1},
                                                [zeros] {});
        decoder.prediction(inputs, *state, {}, output);
        token = greedyToken(output, scratch);
        // End tokens stop decoding and are never appended.
        if (Config::isEosToken(token)) break;
        tokens.push_back(token);
    }
    const double decodeSeconds = secondsSince(decodeStart);
    // tokens holds at least the prefill token here, so the per-token average never divides by
    // zero.
    logger().debug("Decode: %.3fs for %ld tokens (%.1fms/tok)",
                   {decodeSeconds, static_cast<long>(tokens.size()),
                    decodeSeconds / static_cast<double>(tokens.size()) * 1000.0});
    return tokens;
}

std::optional<std::uint8_t> Qwen3AsrManager::bpeByte(char32_t character) {
    static const auto table = makeByteTable();
    // Code points of 324 or more, and the code points of non-printable bytes such as U+0020, give
    // no byte; U+0120 (288) gives byte 32.
    if (character >= table.size() || table[character] < 0) return std::nullopt;
    return static_cast<std::uint8_t>(table[character]);
}

// Only tokens after the first language tag are kept, or all of them when there is no tag. Ids
// missing from the vocabulary are skipped, and characters bpeByte cannot map are dropped.
std::string Qwen3AsrManager::decodeTokens(std::span<const std::int32_t> tokens, const TokenVocabulary& vocabulary) {
    const auto tag = std::find(tokens.begin(), tokens.end(), Config::asrTextTokenId);
    if (tag != tokens.end()) tokens = tokens.subspan(static_cast<std::size_t>(tag - tokens.begin()) + 1);

    std::string joined;
    for (const std::int32_t id : tokens) {
        const auto piece = vocabulary.find(id);
        if (piece != vocabulary.end()) joined += piece->second;
    }
    std::string bytes;
    bytes.reserve(joined.size());
    for (const char32_t character : host::Text::scalars(joined)) {
        if (const auto byte = bpeByte(character)) bytes.push_back(static_cast<char>(*byte));
    }
    // If the bytes aren't valid UTF-8, for example a multi-byte character split at the end of
    // generation, the result falls back to the ASCII graphemes of the joined pieces.
    if (host::Text::isValidUTF8(bytes)) return host::Text::trimmingWhitespaceAndNewlines(bytes);

    std::string ascii;
    for (const std::string& character : host::Text::graphemes(joined)) {
        if (std::all_of(character.begin(), character.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            ascii += character;
    }
    return host::Text::trimmingWhitespaceAndNewlines(ascii);
}

}  // namespace sonavera
