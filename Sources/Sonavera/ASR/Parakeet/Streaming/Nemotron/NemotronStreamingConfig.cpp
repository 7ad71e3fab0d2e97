/*
 * Parses the Nemotron metadata files and describes the three exported chunk sizes.
 * NemotronChunkSize maps each chunk length to its download repository and folder name. The
 * NemotronMetadata helpers read the file as one JSON object and pull integers or integer lists
 * from it, returning nullopt for anything unusable so callers can substitute fallbacks, while
 * checkedElementCount bounds array sizes. The NemotronStreamingConfig constructor combines them:
 * it reads every field, then rejects values that would size an array or loop badly.
 */
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"

#include "Sonavera/Shared/ASRError.hpp"
#include "Sonavera/Shared/JSONFields.hpp"
#include "Sonavera/Shared/ModelFile.hpp"

#include <nlohmann/json.hpp>


namespace sonavera {

std::optional<NemotronChunkSize> NemotronChunkSize::fromRawValue(std::int64_t rawValue) {
    // A linear match against the three cases: 2240, 1120 and 560 succeed, and anything else,
    // including 0 or a negative value, gives nullopt.
    for (const Case c : allCases()) {
        if (c == rawValue) return NemotronChunkSize(c);
    }
    return std::nullopt;
}

Repo NemotronChunkSize::repo() const {
    switch (case_) {
        case ms2240: return Repo::nemotronStreaming2240;
        case ms1120: return Repo::nemotronStreaming1120;
        case ms560: return Repo::nemotronStreaming560;
    }
    // Reached only for a Case outside the three enumerators, which a cast can produce; it falls
    // back to the 2240 ms repository.
    return Repo::nemotronStreaming2240;
}

// For example ms560 gives "nemotron_coreml_560ms".
std::string NemotronChunkSize::subdirectory() const { return "nemotron_coreml_" + std::to_string(rawValue()) + "ms"; }

namespace NemotronMetadata {

nlohmann::json readObject(const std::filesystem::path& file, std::string_view invalidFormatMessage) {
    nlohmann::json root;
    std::string why;
    // A parse failure and a non-object top level share the caller's message; only the parse
    // failure appends the parser's reason in brackets.
    if (!parseModelJSON(ModelFile::readWhole(file, ModelFileLimits::textBytes), root, why)) {
        throw ASRError::processingFailed(std::string(invalidFormatMessage) + " (" + why + ")");
    }
    if (!root.is_object()) throw ASRError::processingFailed(std::string(invalidFormatMessage));
    return root;
}

std::optional<std::int64_t> integer(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    // Strings, booleans and null are rejected before conversion, so a quoted "16000" counts as
    // absent and takes the fallback.
    if (found == object.end() || !found->is_number()) return std::nullopt;
    try {
        return jsonfields::integer(*found);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<std::vector<std::int64_t>> integers(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array()) return std::nullopt;
    std::vector<std::int64_t> values;
    for (const auto& element : *found) {
        // One bad element rejects the whole list, so [1, 24, "70", 1024] falls back entirely; an
        // empty array passes here and is rejected later by checkedElementCount.
        if (!element.is_number()) return std::nullopt;
        try {
            values.push_back(jsonfields::integer(element));
        } catch (const nlohmann::json::exception&) {
            return std::nullopt;
        }
    }
    return values;
}

std::optional<std::int64_t> checkedElementCount(const std::vector<std::int64_t>& shape) {
    if (shape.empty()) return std::nullopt;
    std::int64_t count = 1;
    for (const std::int64_t dimension : shape) {
        // A zero or negative dimension fails at once, and checking each dimension before
        // multiplying keeps the running product bounded; e.g. {1, 24, 70, 1024} counts 1,720,320
        // elements, far under 268,435,456.
        if (dimension < 1 || dimension > maxArrayElements) return std::nullopt;
        count *= dimension;  // both factors at most 2^28: no overflow
        if (count > maxArrayElements) return std::nullopt;
    }
    return count;
}

}  // namespace NemotronMetadata

namespace {

void require(bool condition, const std::string& what) {
    // Every validation failure carries the same prefix, e.g. "Invalid metadata.json: mel_features
    // 0 is below 1".
    if (!condition) throw ASRError::processingFailed("Invalid metadata.json: " + what);
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    // {1, 24, 70, 1024} prints as "[1, 24, 70, 1024]".
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

}  // namespace

NemotronStreamingConfig::NemotronStreamingConfig(const std::filesystem::path& metadataFile) {
    const nlohmann::json root = NemotronMetadata::readObject(metadataFile, "Invalid metadata.json format");
    // Each field takes the file's value when usable and the literal otherwise; nothing is checked
    // until all are read, so the first failing check decides the message.
    const auto read = [&](std::string_view key, std::int64_t fallback) {
        return NemotronMetadata::integer(root, key).value_or(fallback);
    };
    sampleRate = read("sample_rate", 16000);
    melFeatures = read("mel_features", 128);
    chunkMelFrames = read("chunk_mel_frames", 112);
    chunkMs = read("chunk_ms", 1120);
    preEncodeCache = read("pre_encode_cache", 9);
    totalMelFrames = read("total_mel_frames", 121);
    vocabSize = read("vocab_size", 1024);
    blankIdx = read("blank_idx", 1024);
    encoderDim = read("encoder_dim", 1024);
    decoderHidden = read("decoder_hidden", 640);
    decoderLayers = read("decoder_layers", 2);
    cacheChannelShape = NemotronMetadata::integers(root, "cache_channel_shape").value_or(std::vector<std::int64_t>{1, 24, 70, 1024});
    cacheTimeShape = NemotronMetadata::integers(root, "cache_time_shape").value_or(std::vector<std::int64_t>{1, 24, 1024, 8});

    // A chunk of no samples would never leave the buffer; the rest size arrays and loops.
    require(chunkMelFrames >= 1, "chunk_mel_frames " + std::to_string(chunkMelFrames) + " is below 1");
    require(melFeatures >= 1, "mel_features " + std::to_string(melFeatures) + " is below 1");
    require(preEncodeCache >= 0, "pre_encode_cache " + std::to_string(preEncodeCache) + " is negative");
    // Keeps totalMelFrames minus preEncodeCache non-negative, which is the room prependMelCache
    // leaves for a chunk's own frames; with 121 total and 9 carried that is 112.
    require(totalMelFrames >= preEncodeCache, "total_mel_frames " + std::to_string(totalMelFrames) +
                                                  " is below pre_encode_cache " + std::to_string(preEncodeCache));
    require(decoderHidden >= 1 && decoderLayers >= 1, "decoder_hidden and decoder_layers must be at least 1");
    require(NemotronMetadata::checkedElementCount(cacheChannelShape).has_value(),
            "cache_channel_shape " + shapeText(cacheChannelShape) + " is not a usable shape");
    require(NemotronMetadata::checkedElementCount(cacheTimeShape).has_value(),
            "cache_time_shape " + shapeText(cacheTimeShape) + " is not a usable shape");
    // These products are the encoder's mel input, the decoder's hidden and cell states and one
    // chunk of samples, so chunkSamples() cannot overflow; the mel check also forces
    // totalMelFrames to be at least 1.
    require(NemotronMetadata::checkedElementCount({1, melFeatures, totalMelFrames}).has_value() &&
                NemotronMetadata::checkedElementCount({decoderLayers, decoderHidden}).has_value() &&
                NemotronMetadata::checkedElementCount({chunkMelFrames, 160}).has_value(),
            "mel, chunk or decoder arrays would pass 2^28 elements");
}

}  // namespace sonavera
