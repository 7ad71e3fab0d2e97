/*
 * Reads a Magpie constants folder. constants.json fills a MagpieModelConfig over its default
 * values, .npy files give one embedding table per speaker and one per codebook, and the tokenizer
 * metadata gives the text end id. load calls readConfig first because the table shapes come from
 * the config. checkDomain rejects non-positive or too-large sizes before any table is read. A
 * missing constants.json only logs a warning, but a missing table throws.
 */
#include "Sonavera/TTS/Magpie/Assets/MagpieConstantsLoader.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/ModelFile.hpp"
#include "Sonavera/TTS/Magpie/MagpieTypes.hpp"
#include "Sonavera/TTS/Magpie/Shared/NpyReader.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>

namespace sonavera {

namespace {

// The cache holds one key and value per decoder layer; twelve names exist.
constexpr int maxDecoderLayers = 12;

const AppLogger& logger() {
    static const AppLogger instance("MagpieConstantsLoader");
    return instance;
}

// An absent key, a non-integer such as 768.0, or a value outside T gives nullopt; for a 32-bit T,
// 3000000000 is refused rather than wrapped.
template <typename T>
std::optional<T> integerMember(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            return std::nullopt;
        }
        return static_cast<T>(value);
    }
    const auto value = it->get<std::int64_t>();
    if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
        return std::nullopt;
    }
    return static_cast<T>(value);
}

// On nullopt the field keeps its default, so a bad or missing value is silent. For sizes,
// checkDomain is the only later guard.
template <typename T>
void readInto(const nlohmann::json& object, const char* key, T& field) {
    if (const auto value = integerMember<T>(object, key)) {
        field = *value;
    }
}

// A missing file throws modelFileNotFound with the bare name before NpyReader runs. The array must
// have the given shape, which assertShape checks, and its data is moved out.
std::vector<float> readTable(const std::filesystem::path& dir, const std::string& name,
                             const std::vector<std::int64_t>& shape) {
    const auto file = dir / name;
    // Unlike the error_code overloads elsewhere, this overload can throw if the check itself
    // fails.
    if (!std::filesystem::exists(file)) {
        throw MagpieError::modelFileNotFound(name);
    }
    auto array = NpyReader::read(file);
    array.assertShape(shape, name);
    return std::move(array.data);
}

// The listed sizes must all be positive, so head_dim 0 fails with "must be positive, got 0".
// audio_bos_id and audio_eos_id are not listed and are never checked.
void checkDomain(const MagpieModelConfig& c) {
    const std::pair<const char*, int> sizes[] = {
        {"d_model", c.dModel},
        {"num_decoder_layers", c.numDecoderLayers},
        {"num_heads", c.numHeads},
        {"head_dim", c.headDim},
        {"num_codebooks", c.numCodebooks},
        {"num_codes_per_codebook", c.numCodesPerCodebook},
        {"max_cache_length", c.maxCacheLength},
        {"max_text_length", c.maxTextLength},
        {"speaker_context_length", c.speakerContextLength},
    };
    for (const auto& [key, value] : sizes) {
        if (value <= 0) {
            throw MagpieError::invalidConstants("constants.json: " + std::string(key) + " must be positive, got " +
                                                std::to_string(value));
        }
    }
    // Each codebook takes one position of the local transformer, so the count cannot exceed its
    // limit.
    if (c.numCodebooks > MagpieConstants::localTransformerMaxPositions) {
        throw MagpieError::invalidConstants("constants.json: num_codebooks " + std::to_string(c.numCodebooks) +
                                            " exceeds the local transformer's " +
                                            std::to_string(MagpieConstants::localTransformerMaxPositions) +
                                            " positions");
    }
    if (c.numDecoderLayers > maxDecoderLayers) {
        throw MagpieError::invalidConstants("constants.json: num_decoder_layers " +
                                            std::to_string(c.numDecoderLayers) + " exceeds " +
                                            std::to_string(maxDecoderLayers));
    }
}

}  // namespace

MagpieModelConfig MagpieConstantsLoader::readConfig(const std::filesystem::path& constantsDir) {
    const auto file = constantsDir / MagpieConstants::Files::constantsJson;
    MagpieModelConfig config;
    // The default config goes back without passing through checkDomain.
    if (!std::filesystem::exists(file)) {
        logger().warning("constants.json missing; falling back to built-in defaults");
        return config;
    }
    std::string text;
    try {
        text = ModelFile::readWhole(file, ModelFileLimits::textBytes);
    } catch (const host::FileSystemError& error) {
        // Only FileSystemError is turned into invalidConstants here; any other exception passes
        // through.
        throw MagpieError::invalidConstants("constants.json: the file could not be read (" + error.reason() + ")");
    }
    nlohmann::json object;
    std::string why;
    if (!parseModelJSON(text, object, why)) throw MagpieError::invalidConstants("constants.json: " + why);
    if (!object.is_object()) {
        throw MagpieError::invalidConstants("constants.json: the top level is not a JSON object");
    }
    readInto(object, "d_model", config.dModel);
    readInto(object, "num_decoder_layers", config.numDecoderLayers);
    readInto(object, "num_heads", config.numHeads);
    readInto(object, "head_dim", config.headDim);
    readInto(object, "num_codebooks", config.numCodebooks);
    readInto(object, "num_codes_per_codebook", config.numCodesPerCodebook);
    readInto(object, "max_cache_length", config.maxCacheLength);
    readInto(object, "max_text_length", config.maxTextLength);
    readInto(object, "audio_bos_id", config.audioBosId);
    readInto(object, "audio_eos_id", config.audioEosId);
    readInto(object, "speaker_context_length", config.speakerContextLength);
    checkDomain(config);
    return config;
}

// Every failure gives 0: an unreadable file, bad JSON, a non-object, or neither key holding an
// Int32. "eos_token_id" wins when both are valid; if it is absent or out of range, "text_eos_id"
// is tried.
std::int32_t MagpieConstantsLoader::readTextEosId(const std::filesystem::path& constantsDir) {
    std::string text;
    try {
        text = ModelFile::readWhole(constantsDir / MagpieConstants::Files::tokenizerMetadataJson,
                                    ModelFileLimits::textBytes);
    } catch (const host::FileSystemError&) {
        return 0;
    }
    nlohmann::json object;
    std::string why;
    if (!parseModelJSON(text, object, why) || !object.is_object()) {
        return 0;
    }
    for (const char* key : {"eos_token_id", "text_eos_id"}) {
        if (const auto id = integerMember<std::int32_t>(object, key)) {
            return *id;
        }
    }
    return 0;
}

MagpieConstantsBundle MagpieConstantsLoader::load(const std::filesystem::path& constantsDir) {
    MagpieConstantsBundle bundle;
    bundle.config = readConfig(constantsDir);
    const auto& c = bundle.config;
    // There is one table per speaker, each with shape [speakerContextLength, dModel]; the file
    // names come from MagpieConstants::Files.
    for (int speaker = 0; speaker < MagpieConstants::numSpeakers; ++speaker) {
        bundle.speakerEmbeddings.push_back(readTable(constantsDir, MagpieConstants::Files::speakerEmbedding(speaker),
                                                     {c.speakerContextLength, c.dModel}));
    }
    // There is one table per codebook, each with shape [numCodesPerCodebook, dModel]. checkDomain
    // has already ensured the count and sizes are positive.
    for (int codebook = 0; codebook < c.numCodebooks; ++codebook) {
        bundle.audioEmbeddings.push_back(readTable(constantsDir, MagpieConstants::Files::audioEmbedding(codebook),
                                                   {c.numCodesPerCodebook, c.dModel}));
    }
    // This runs only after every table has loaded, so a failing table throws before the metadata
    // is read.
    bundle.textEosId = readTextEosId(constantsDir);
    logger().info("Loaded Magpie constants: " + std::to_string(bundle.speakerEmbeddings.size()) + " speakers × " +
                  std::to_string(c.speakerContextLength) + "×" + std::to_string(c.dModel) + ", " +
                  std::to_string(bundle.audioEmbeddings.size()) + " codebooks × " +
                  std::to_string(c.numCodesPerCodebook) + "×" + std::to_string(c.dModel) +
                  ", textEosId=" + std::to_string(bundle.textEosId));
    return bundle;
}

}  // namespace sonavera
