/*
 * Runs single PocketTTS model calls and builds their inputs. Conditioning rows are pushed into a
 * per-layer key-value cache. A FlowLM step turns a latent sequence plus that cache into a hidden
 * vector and an EOS logit. The flow decoder turns the hidden vector plus seeded noise into a
 * latent, and the Mimi decoder turns each latent into audio samples. Each runner sends the cache
 * as inputs named by layer index and swaps in the output arrays found under discovered output
 * names. The state is created first (empty, from a voice snapshot, or as a clone) and then
 * advanced in place by each runner.
 */
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsGeneration.hpp"

#include "Host/DSP/Float16.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Sonavera/Shared/ModelFile.hpp"
#include "Sonavera/TTS/PocketTTS/PocketTtsConstants.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>

namespace sonavera {

using host::ml::DictionaryFeatureProvider;
using host::ml::FeatureMap;
using host::ml::FeatureValue;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;

namespace {

constexpr std::int64_t maxLen = PocketTtsConstants::kvCacheMaxLen;
constexpr std::int64_t dim = PocketTtsConstants::transformerDim;
constexpr std::int64_t latentDim = PocketTtsConstants::latentDim;

// Rotates left by k; k must be 1 to 63, since a shift by 64 is undefined, and the callers here
// pass only 7 and 45.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// A one-element float32 array; the key-value positions and the prefill valid_len are passed in
// this form.
MultiArrayPtr scalar(float value) {
    auto array = MultiArray::make({1}, MultiArrayDataType::float32);
    array->setNumber(0, value);
    return array;
}

// Copies count floats into a new float32 array of the given shape; count must not exceed the
// shape's element count, and zero skips the copy so a null values pointer is never touched.
MultiArrayPtr floats(host::ml::Shape shape, const float* values, std::size_t count) {
    auto array = MultiArray::make(std::move(shape), MultiArrayDataType::float32);
    if (count > 0) std::memcpy(array->dataPointer(), values, count * sizeof(float));
    return array;
}

// The output when present with at least `minimum` elements, else null.
MultiArrayPtr output(const host::ml::OutputFeatures& result, std::string_view name, std::int64_t minimum = 0) {
    const auto& array = result.multiArray(name);
    // With the default minimum of 0, only an absent output gives null; the FlowLM, flow and Mimi
    // runners pass a size so a short array is refused here rather than read past.
    if (!array || array->count() < minimum) return nullptr;
    return array;
}

std::size_t layerCount(const PocketTtsLayerKeys& keys) { return keys.cacheKeys.size(); }

// Inputs are named cache<i> and position<i> by index alone, whatever names the outputs were
// discovered under; only the first layerCount state layers are sent. This size check also guards
// the state indexing done later by takeLayerOutputs in the same runner.
void addLayerInputs(FeatureMap& inputs, const PocketTtsSynthesizer::KVCacheState& state,
                    const PocketTtsLayerKeys& keys) {
    const auto layers = layerCount(keys);
    if (state.caches.size() < layers || state.positions.size() < layers) {
        throw PocketTTSError::processingFailed("key-value cache has " + std::to_string(state.caches.size()) +
                                               " layers, the model needs " + std::to_string(layers));
    }
    for (std::size_t i = 0; i < layers; ++i) {
        inputs.emplace("cache" + std::to_string(i), FeatureValue(state.caches[i]));
        inputs.emplace("position" + std::to_string(i), FeatureValue(state.positions[i]));
    }
}

// Swaps in each layer's returned arrays; a missing one stops with the layers before it
// already replaced.
void takeLayerOutputs(const host::ml::OutputFeatures& result, PocketTtsSynthesizer::KVCacheState& state,
                      const PocketTtsLayerKeys& keys, const std::string& model) {
    for (std::size_t i = 0; i < layerCount(keys); ++i) {
        auto cache = output(result, keys.cacheKeys[i]);
        if (!cache) throw PocketTTSError::processingFailed("Missing " + model + " cache output: " + keys.cacheKeys[i]);
        // An empty name is looked up when positionKeys is shorter than cacheKeys; discover throws
        // before returning lists of different lengths.
        const std::string& positionName = i < keys.positionKeys.size() ? keys.positionKeys[i] : std::string();
        auto position = output(result, positionName);
        if (!position) throw PocketTTSError::processingFailed("Missing " + model + " position output: " + positionName);
        // Both arrays are found before either is stored, so each layer is replaced whole or not at
        // all.
        state.caches[i] = std::move(cache);
        state.positions[i] = std::move(position);
    }
}

}  // namespace

// Expands the seed into four state words by running SplitMix64 on the seed plus k times the first
// constant, for k = 1 to 4, with additions wrapping modulo 2^64. The same seed therefore gives the
// same state and the same draw sequence.
SeededRNG::SeededRNG(std::uint64_t seed) {
    for (std::uint64_t k = 1; k <= 4; ++k) {
        std::uint64_t z = seed + k * 0x9E3779B97F4A7C15ULL;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        state[k - 1] = z ^ (z >> 31);
    }
}

// In xoshiro256**, the output comes from s[1] before the state moves, and t must also be taken
// from s[1] before s[1] ^= s[2] changes it.
std::uint64_t SeededRNG::next() {
    auto& s = state;
    const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

// The high 32 bits of x·bound lie in [0, bound). When the low 32 bits fall below 2^32 mod bound,
// computed as (0 - bound) % bound in 32-bit arithmetic, the draw is in the over-represented part
// and is redrawn. For example, bound 3 gives t = 1, so only a low word of 0 is rejected.
std::uint32_t SeededRNG::nextBelow(std::uint32_t bound) {
    auto x = static_cast<std::uint32_t>(next());
    std::uint64_t m = static_cast<std::uint64_t>(x) * bound;
    if (static_cast<std::uint32_t>(m) < bound) {
        const std::uint32_t t = (0u - bound) % bound;
        while (static_cast<std::uint32_t>(m) < t) {
            x = static_cast<std::uint32_t>(next());
            m = static_cast<std::uint64_t>(x) * bound;
        }
    }
    return static_cast<std::uint32_t>(m >> 32);
}

float SeededRNG::nextUnitFloat() {
    // An exact 0.0 can come out, which is why flowDecode adds a tiny offset before taking the
    // logarithm.
    const std::uint32_t r = nextBelow((1u << 24) + 1);
    return static_cast<float>(r) * 0x1p-24f;
}

namespace PocketTtsSynthesizer {

// Each layer gets its own newly made cache array and a position of 0; a layer count of zero or
// less gives an empty state, which addLayerInputs then refuses for any model with layers.
KVCacheState emptyKVCacheState(std::int64_t layers) {
    KVCacheState state;
    for (std::int64_t i = 0; i < layers; ++i) {
        state.caches.push_back(MultiArray::make({2, 1, maxLen, 16, 64}, MultiArrayDataType::float32));
        state.positions.push_back(scalar(0));
    }
    return state;
}

KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, std::int64_t layers) {
    const auto count = static_cast<std::int64_t>(snapshot.layers.size());
    if (count != layers) {
        throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(count) +
                                               " != model layer count " + std::to_string(layers));
    }
    const std::int64_t seqLen = snapshot.cacheSeqLen;
    // A snapshot holding more positions than the cache's maxLen cannot be placed.
    if (seqLen > maxLen) {
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(seqLen) +
                                               " exceeds model capacity " + std::to_string(maxLen));
    }
    KVCacheState state;
    for (std::int64_t i = 0; i < layers; ++i) {
        const auto& layer = snapshot.layers[static_cast<std::size_t>(i)];
        const auto expected = seqLen * 2 * dim;
        // Each layer must hold exactly seqLen positions for both halves, seqLen · 2 · dim floats;
        // for seqLen 3 that is 6 · dim.
        if (seqLen < 0 || static_cast<std::int64_t>(layer.cache.size()) != expected) {
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                                   std::to_string(layer.cache.size()) + " floats, expected " +
                                                   std::to_string(expected));
        }
        auto cache = MultiArray::make({2, 1, maxLen, 16, 64}, MultiArrayDataType::float32);
        auto* values = cache->data<float>();
        const auto half = static_cast<std::size_t>(seqLen * dim);
        // The first seqLen·dim floats fill half 0 from its start, and the next seqLen·dim go in at
        // maxLen·dim floats. The array's own half 1 starts at maxLen·16·64 floats, so the two
        // offsets agree when dim is 16·64. Positions past seqLen keep what make left in them.
        std::memcpy(values, layer.cache.data(), half * sizeof(float));
        std::memcpy(values + maxLen * dim, layer.cache.data() + half, half * sizeof(float));
        state.caches.push_back(std::move(cache));
        // The position comes from the snapshot layer's offset, not from seqLen.
        state.positions.push_back(scalar(static_cast<float>(layer.offset)));
    }
    return state;
}

namespace {
// Contiguous arrays are copied byte for byte at their own element size, so float16 stays float16;
// other layouts go element by element through number and setNumber into the new array.
MultiArrayPtr deepCopy(const MultiArray& source) {
    auto copy = MultiArray::make(source.shape(), source.dataType());
    if (source.isContiguous()) {
        std::memcpy(copy->dataPointer(), source.dataPointer(),
                    static_cast<std::size_t>(source.count()) * host::ml::elementSize(source.dataType()));
    } else {
        for (std::int64_t k = 0; k < source.count(); ++k) copy->setNumber(k, source.number(k));
    }
    return copy;
}
}  // namespace

// Every array's contents are copied, not only the pointer, so changes to one state's arrays never
// show in the other; null entries are not allowed, since each is dereferenced.
KVCacheState cloneKVCacheState(const KVCacheState& state) {
    KVCacheState copy;
    for (const auto& array : state.caches) copy.caches.push_back(deepCopy(*array));
    for (const auto& array : state.positions) copy.positions.push_back(deepCopy(*array));
    return copy;
}

// offset counts floats, not rows: a second row of 1024 floats starts at offset 1024 and needs at
// least 2048 values.
MultiArrayPtr createConditioningToken(const std::vector<float>& values, std::int64_t offset, std::int64_t rowDim) {
    if (offset < 0 || rowDim < 0 || static_cast<std::int64_t>(values.size()) < offset + rowDim) {
        throw PocketTTSError::processingFailed("conditioning row at " + std::to_string(offset) + " needs " +
                                               std::to_string(rowDim) + " floats, the list holds " +
                                               std::to_string(values.size()));
    }
    return floats({1, 1, rowDim}, values.data() + offset, static_cast<std::size_t>(rowDim));
}

// Feeds one conditioning row into every layer; on success each layer's cache and position are
// replaced by the model's outputs, ready for the next call.
void runCondStep(const MultiArrayPtr& conditioning, KVCacheState& state, const host::ml::Model& model,
                 const PocketTtsLayerKeys& layerKeys) {
    FeatureMap inputs;
    inputs.emplace("conditioning", FeatureValue(conditioning));
    addLayerInputs(inputs, state, layerKeys);
    const auto result = model.prediction(DictionaryFeatureProvider(std::move(inputs)));
    takeLayerOutputs(result, state, layerKeys, "cond_step");
}

void runCondPrefill(const std::vector<float>& flatConditioning, std::int64_t tokenCount, KVCacheState& state,
                    const host::ml::Model& model, const PocketTtsLayerKeys& layerKeys) {
    // Each call sends a full [1, batch, dim] array; valid_len tells the model how many leading
    // rows are real, and rows past them are left as MultiArray::make produced them.
    constexpr std::int64_t batch = PocketTtsConstants::condPrefillMaxTokens;
    const auto available = static_cast<std::int64_t>(flatConditioning.size());
    // With tokenCount 300 and a batch of 256 there are two calls, n = 256 then n = 44; a
    // tokenCount of zero or less makes none. n is at least 1 on each pass, so the loop ends.
    for (std::int64_t done = 0; done < tokenCount;) {
        const std::int64_t n = std::min(tokenCount - done, batch);
        auto conditioning = MultiArray::make({1, batch, dim}, MultiArrayDataType::float32);
        const std::int64_t from = done * dim;
        // take is clamped so a list shorter than tokenCount rows is copied only as far as it goes.
        // When from lies beyond the list nothing is copied, and a partial row copies only what
        // exists.
        const std::int64_t take = std::clamp<std::int64_t>(available - from, 0, n * dim);
        if (take > 0) {
            std::memcpy(conditioning->dataPointer(), flatConditioning.data() + from,
                        static_cast<std::size_t>(take) * sizeof(float));
        }
        FeatureMap inputs;
        inputs.emplace("conditioning", FeatureValue(std::move(conditioning)));
        inputs.emplace("valid_len", FeatureValue(scalar(static_cast<float>(n))));
        addLayerInputs(inputs, state, layerKeys);
        const auto result = model.prediction(DictionaryFeatureProvider(std::move(inputs)));
        takeLayerOutputs(result, state, layerKeys, "cond_prefill");
        done += n;
    }
}

FlowLMStepResult runFlowLMStep(const MultiArrayPtr& sequence, const MultiArrayPtr& bosEmb, KVCacheState& state,
                               const host::ml::Model& model, const PocketTtsLayerKeys& layerKeys) {
    // The optional output names are checked before the model runs, so a key set without them is
    // refused without touching the state.
    if (!layerKeys.transformerOut || !layerKeys.eosLogit) {
        throw PocketTTSError::processingFailed("flowlm_step layer keys missing transformer/eos outputs");
    }
    FeatureMap inputs;
    inputs.emplace("sequence", FeatureValue(sequence));
    inputs.emplace("bos_emb", FeatureValue(bosEmb));
    addLayerInputs(inputs, state, layerKeys);
    const auto result = model.prediction(DictionaryFeatureProvider(std::move(inputs)));
    auto transformerOut = output(result, *layerKeys.transformerOut, dim);
    if (!transformerOut) throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
    const auto eos = output(result, *layerKeys.eosLogit, 1);
    if (!eos) throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
    // Both outputs are checked and the logit read before the cache is swapped, so a missing
    // transformer or EOS output leaves the state as it was.
    const auto logit = static_cast<float>(eos->number(0));
    takeLayerOutputs(result, state, layerKeys, "flowlm_step");
    return {std::move(transformerOut), logit};
}

std::vector<float> flowDecode(const MultiArray& transformerOut, float temperature, const host::ml::Model& model,
                              SeededRNG& rng) {
    // Only the first dim values are used; float16 outputs are widened by readFloatArray.
    const auto hidden = readFloatArray(transformerOut, dim);
    std::array<float, latentDim> noise{};
    // Box–Muller transform: each element takes two uniform draws, and scaling by the square root
    // of temperature makes its variance equal to the temperature.
    const float scale = std::sqrt(temperature);
    for (auto& value : noise) {
        const float a = rng.nextUnitFloat();
        const float b = rng.nextUnitFloat();
        // Adding 2^-149 keeps the logarithm's argument above zero when a is exactly 0.0.
        value = scale * (std::sqrt(-2.0f * std::log(a + 0x1p-149f)) * std::cos(b * 6.283185f));
    }
    FeatureMap inputs;
    inputs.emplace("transformer_out", FeatureValue(floats({1, dim}, hidden.data(), hidden.size())));
    inputs.emplace("latent_init", FeatureValue(floats({1, latentDim}, noise.data(), noise.size())));
    const auto result = model.prediction(DictionaryFeatureProvider(std::move(inputs)));
    std::string name;
    const auto names = result.featureNames();
    // Prefers an output named latent_final, and otherwise takes the first feature name the result
    // lists.
    if (std::find(names.begin(), names.end(), "latent_final") != names.end()) {
        name = "latent_final";
    } else if (!names.empty()) {
        name = names.front();
    }
    const auto latent = output(result, name, latentDim);
    if (!latent) throw PocketTTSError::processingFailed("Missing fused flow decoder latent_final output");
    return readFloatArray(*latent, latentDim);
}

// Counts runs of characters other than ' ', so tabs and newlines count as word characters, then
// truncates (words + 2) · 12.5. "hello big world" is 3 words, 5 · 12.5 = 62.5, so 62 frames; empty
// text gives 25.
std::int64_t estimateMaxFrames(std::string_view text) {
    std::int64_t words = 0;
    bool inWord = false;
    for (const char c : text) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++words;
        }
    }
    return static_cast<std::int64_t>(static_cast<double>(words + 2) * 12.5);
}

// Has the same [1, 1, latentDim] shape as createSequenceFromLatent gives.
MultiArrayPtr createNaNSequence() {
    auto array = MultiArray::make({1, 1, latentDim}, MultiArrayDataType::float32);
    const auto nan = std::bit_cast<float>(std::uint32_t{0x7FC00000});
    std::fill_n(array->data<float>(), latentDim, nan);
    return array;
}

namespace {
void requireLatent(const std::vector<float>& values, const char* what) {
    // Longer vectors pass; the creators and runMimiDecoder read only the first latentDim values.
    if (static_cast<std::int64_t>(values.size()) < latentDim) {
        throw PocketTTSError::processingFailed(std::string(what) + " has " + std::to_string(values.size()) +
                                               " floats, expected at least 32");
    }
}
}  // namespace

MultiArrayPtr createSequenceFromLatent(const std::vector<float>& latent) {
    requireLatent(latent, "latent");
    return floats({1, 1, latentDim}, latent.data(), latentDim);
}

MultiArrayPtr createBosEmbedding(const std::vector<float>& bosEmbedding) {
    requireLatent(bosEmbedding, "bos embedding");
    // A one-dimensional [latentDim] array, unlike the [1, 1, latentDim] sequence.
    return floats({latentDim}, bosEmbedding.data(), latentDim);
}

MimiState loadMimiInitialState(const std::filesystem::path& languageRoot, const PocketTtsMimiKeys& mimiKeys) {
    const auto folder = languageRoot / "constants_bin" / "mimi_init_state";
    MimiState state;
    // Builds one array per stateShapes entry, read from <name>.bin in the folder; a duplicate name
    // keeps the first array, since map emplace does not overwrite.
    for (const auto& [name, shape] : mimiKeys.stateShapes) {
        auto array = MultiArray::make(shape, MultiArrayDataType::float32);
        const auto bytes = static_cast<std::size_t>(array->count()) * sizeof(float);
        const auto file = folder / (name + ".bin");
        // A state file that is missing, of another size or no regular file leaves zeros.
        std::optional<ModelFile> in;
        try {
            // A zero-byte shape opens nothing, and a failure to open is swallowed so the array
            // stays as made.
            if (bytes > 0) in.emplace(file);
        } catch (const host::FileSystemError&) {
        }
        // Only a file of exactly count·4 bytes is read; a failed read after the size matched is an
        // error, not a fallback.
        if (in && in->size() == bytes) {
            try {
                in->read(array->dataPointer(), bytes, 0);
            } catch (const host::FileSystemError&) {
                throw PocketTTSError::processingFailed("cannot read Mimi state file " + file.string());
            }
        }
        state.tensors.emplace(name, std::move(array));
    }
    return state;
}

std::vector<float> runMimiDecoder(const std::vector<float>& latent, MimiState& state, const host::ml::Model& model,
                                  const PocketTtsMimiKeys& mimiKeys) {
    requireLatent(latent, "latent");
    FeatureMap inputs;
    inputs.emplace("latent", FeatureValue(floats({1, latentDim}, latent.data(), latentDim)));
    for (const auto& pair : mimiKeys.stateMapping) {
        const auto found = state.tensors.find(pair.input);
        // Every mapped input must already be present in state.tensors, or the call stops before
        // the model runs.
        if (found == state.tensors.end()) {
            throw PocketTTSError::processingFailed("Mimi state missing tensor '" + pair.input + "'");
        }
        inputs.emplace(pair.input, FeatureValue(found->second));
    }
    const auto result = model.prediction(DictionaryFeatureProvider(std::move(inputs)));
    const auto audio = output(result, mimiKeys.audioOutput, PocketTtsConstants::samplesPerFrame);
    if (!audio) throw PocketTTSError::processingFailed("Missing Mimi audio output");
    // Samples are copied out before the state changes; only the first samplesPerFrame values are
    // kept.
    auto samples = readFloatArray(*audio, PocketTtsConstants::samplesPerFrame);
    // Each state output replaces its input's entry for the next call; a missing one throws with
    // the entries before it already replaced.
    for (const auto& pair : mimiKeys.stateMapping) {
        auto next = output(result, pair.output);
        if (!next) {
            throw PocketTTSError::processingFailed("Missing Mimi state output: " + pair.output + " (for " +
                                                   pair.input + ")");
        }
        state.tensors[pair.input] = std::move(next);
    }
    return samples;
}

// Uses three paths: contiguous float32 is copied directly, contiguous float16 is widened element
// by element, and any other type or layout is read through number(k) and narrowed to float. A
// count of 0 gives an empty vector.
std::vector<float> readFloatArray(const MultiArray& array, std::int64_t count) {
    if (count < 0 || array.count() < count) {
        throw PocketTTSError::processingFailed("array of " + std::to_string(array.count()) + " values, " +
                                               std::to_string(count) + " needed");
    }
    std::vector<float> values(static_cast<std::size_t>(count));
    if (array.dataType() == MultiArrayDataType::float32 && array.isContiguous()) {
        if (count > 0) std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
    } else if (array.dataType() == MultiArrayDataType::float16 && array.isContiguous()) {
        const auto* halves = array.data<std::uint16_t>();
        for (std::size_t k = 0; k < values.size(); ++k) values[k] = host::dsp::halfToFloat(halves[k]);
    } else {
        for (std::int64_t k = 0; k < count; ++k) values[static_cast<std::size_t>(k)] = static_cast<float>(array.number(k));
    }
    return values;
}

std::int64_t firstPosition(const KVCacheState& state) {
    // Gives 0 for no layers, a null or empty first position, a non-finite value or one beyond
    // ±9e18, which keeps the cast inside the int64 range.
    if (state.positions.empty() || !state.positions.front() || state.positions.front()->count() < 1) return 0;
    const double value = state.positions.front()->number(0);
    if (!std::isfinite(value) || std::fabs(value) > 9.0e18) return 0;
    // Goes through float and then truncates toward zero: 37.0 gives 37.
    return static_cast<std::int64_t>(static_cast<float>(value));
}

}  // namespace PocketTtsSynthesizer
}  // namespace sonavera
