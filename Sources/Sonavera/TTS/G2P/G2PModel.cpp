/*
 * Loads the English grapheme-to-phoneme vocabulary and its encoder and decoder models once, then
 * turns one word into phoneme strings. loadLocked fills the grapheme and phoneme tables and the
 * special token ids before it loads either model, and both public methods take the instance mutex
 * first so loading and decoding never overlap. phonemize wraps the word's grapheme ids in the
 * begin and end ids and runs the encoder once. It then calls the decoder on the whole sequence so
 * far at each step, picking each next token with greedyNextToken until the end id or
 * maxDecodeSteps, and finally looks the decoded ids up in the phoneme table.
 */
#include "Sonavera/TTS/G2P/G2PModel.hpp"

#include "Sonavera/TTS/G2P/GreedyDecoding.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Text/Text.hpp"
#include "Sonavera/TTS/Shared/TtsShared.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurStage.hpp"
#include "Sonavera/Shared/ModelFile.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace sonavera {

namespace fs = std::filesystem;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using host::ml::MultiArrayPtr;

G2PModelError G2PModelError::vocabLoadFailed(const std::string& message) {
    return {Code::vocabLoadFailed, "Failed to load G2P g2p_vocab.json: " + message};
}
G2PModelError G2PModelError::modelLoadFailed(const std::string& message) {
    return {Code::modelLoadFailed, "Failed to load G2P CoreML model: " + message};
}
G2PModelError G2PModelError::encoderPredictionFailed() {
    return {Code::encoderPredictionFailed, "G2P encoder prediction failed."};
}
G2PModelError G2PModelError::decoderPredictionFailed() {
    return {Code::decoderPredictionFailed, "G2P decoder prediction failed."};
}

namespace {

// An optional sign, then decimal digits only, within Int32.
std::optional<std::int32_t> parseId(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    // An empty text or a lone sign has no digits and is rejected here.
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
        // The bound is one past the Int32 maximum so "-2147483648" still parses; a longer digit
        // run stops at once, so the int64 accumulator cannot overflow.
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    // This rejects "2147483648" without a minus sign, which passed the loop's bound.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// A float such as 1.0 is rejected. nlohmann stores non-negative integers as unsigned, so that
// branch only checks the maximum; 3000000000 gives nullopt rather than a wrapped value.
std::optional<std::int32_t> int32Value(const nlohmann::json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    const auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

host::ml::OutputFeatures run(const host::ml::Model& model, host::ml::FeatureMap inputs) {
    return model.prediction(host::ml::DictionaryFeatureProvider(std::move(inputs)));
}

}  // namespace

G2PModel& G2PModel::shared() {
    static G2PModel instance;
    return instance;
}

G2PModel::G2PModel() = default;

void G2PModel::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    loadLocked();
}

void G2PModel::loadLocked() {
    // All three must be present. If a model load threw after the vocabulary was set, the next call
    // reloads everything, vocabulary included.
    if (graphemeToId_ && encoder_ && decoder_) return;
    const fs::path folder = TtsCacheDirectory::ensure() / "Models" / "kokoro";
    const fs::path vocabFile = folder / "g2p_vocab.json";
    std::error_code ec;
    // The error_code overload does not throw; an error while checking also counts as not found.
    if (!fs::exists(vocabFile, ec)) throw G2PModelError::vocabLoadFailed("g2p_vocab.json not found at " + vocabFile.string());
    nlohmann::json json;
    std::string why;
    try {
        // The invalid-JSON G2PModelError thrown inside this try is not a FileSystemError, so it
        // passes the catch below unchanged.
        if (!parseModelJSON(ModelFile::readWhole(vocabFile, ModelFileLimits::textBytes), json, why)) {
            throw G2PModelError::vocabLoadFailed("g2p_vocab.json is not valid JSON: " + why);
        }
    } catch (const host::FileSystemError& error) {
        throw G2PModelError::vocabLoadFailed(std::string("g2p_vocab.json could not be read: ") + error.what());
    }
    const auto invalid = [] { return G2PModelError::vocabLoadFailed("invalid JSON structure"); };
    if (!json.is_object()) throw invalid();
    const auto graphemes = json.find("grapheme_to_id");
    const auto phonemes = json.find("id_to_phoneme");
    if (graphemes == json.end() || !graphemes->is_object() || phonemes == json.end() || !phonemes->is_object()) {
        throw invalid();
    }
    std::unordered_map<std::string, std::int32_t> graphemeToId;
    // A non-integer value is a structural error. An integer outside Int32, an empty key or a key
    // of more than one grapheme is skipped quietly, so an entry such as "ab": 5 is dropped.
    for (const auto& [key, value] : graphemes->items()) {
        if (!value.is_number_integer()) throw invalid();
        const auto id = int32Value(value);
        if (!id || key.empty() || host::Text::graphemeCount(key) != 1) continue;
        graphemeToId[key] = *id;
    }
    std::unordered_map<std::int32_t, std::string> idToPhoneme;
    for (const auto& [key, value] : phonemes->items()) {
        if (!value.is_string()) throw invalid();
        // A value that is not a string throws. A key parseId rejects, such as "x" or "1.5", is
        // skipped.
        if (const auto id = parseId(key)) idToPhoneme[*id] = value.get<std::string>();
    }
    // The members are replaced only after both loops finish, so a throw above leaves the earlier
    // tables in place.
    graphemeToId_ = std::move(graphemeToId);
    idToPhoneme_ = std::move(idToPhoneme);
    // Each special id is optional. A missing key, or a value that is not an integer within Int32,
    // keeps the current value.
    for (const auto& [key, target] : {std::pair{"bos_token_id", &bosTokenId_}, std::pair{"eos_token_id", &eosTokenId_},
                                      std::pair{"unk_token_id", &unkTokenId_}}) {
        if (const auto found = json.find(key); found != json.end()) {
            if (const auto id = int32Value(*found)) *target = *id;
        }
    }
    logger_.info("Loaded G2P vocab (" + std::to_string(graphemeToId_->size()) + " graphemes, " +
                 std::to_string(idToPhoneme_->size()) + " phonemes)");
    const fs::path encoderPath = folder / "G2PEncoder.mlmodelc";
    const fs::path decoderPath = folder / "G2PDecoder.mlmodelc";
    for (const fs::path& path : {encoderPath, decoderPath}) {
        if (!fs::exists(path, ec)) {
            throw G2PModelError::modelLoadFailed(path.filename().string() + " not found at " + path.string());
        }
    }
    host::ml::ModelConfiguration configuration;
    configuration.computeUnits = host::ml::ComputeUnits::cpuOnly;
    encoder_ = host::ml::Model::load(encoderPath, configuration);
    decoder_ = host::ml::Model::load(decoderPath, configuration);
    logger_.info("Loaded G2P CoreML models");
}

std::optional<std::vector<std::string>> G2PModel::phonemize(std::string_view word) {
    std::lock_guard lock(mutex_);
    try {
        loadLocked();
    } catch (...) {
        // Any failure, whatever its type, becomes nullopt only when the CI variable is set;
        // otherwise it is rethrown to the caller.
        if (std::getenv("CI") != nullptr) {
            logger_.warning("G2P unavailable in CI, returning nil for word: " + std::string(word));
            return std::nullopt;
        }
        throw;
    }
    if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) return std::nullopt;

    // For "cat" this builds [bos, id(c), id(a), id(t), eos], with unkTokenId_ standing in for any
    // grapheme missing from the table.
    std::vector<std::int32_t> ids{bosTokenId_};
    for (const std::string& character : host::Text::graphemes(word)) {
        const auto found = graphemeToId_->find(character);
        ids.push_back(found == graphemeToId_->end() ? unkTokenId_ : found->second);
    }
    ids.push_back(eosTokenId_);

    MultiArrayPtr hidden;
    try {
        // Any std::exception from building the input or running the encoder becomes
        // encoderPredictionFailed, and so does a missing output.
        const auto input = ZuradiDurArrays::int32Array({1, static_cast<std::int64_t>(ids.size())}, ids);
        hidden = run(*encoder_, {{"input_ids", host::ml::FeatureValue(input)}}).multiArray("encoder_hidden_states");
    } catch (const std::exception&) {
        throw G2PModelError::encoderPredictionFailed();
    }
    if (!hidden) throw G2PModelError::encoderPredictionFailed();

    // Nothing is cached between steps: each decoder call gets the whole sequence again, so the
    // work per step grows with its length.
    std::vector<std::int32_t> sequence{bosTokenId_};
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const auto n = static_cast<std::int64_t>(sequence.size());
        std::vector<std::int32_t> positions(sequence.size());
        // Positions start at 2, so for n = 3 they are 2, 3, 4.
        for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int32_t>(i + 2);
        // Row r masks every column c > r with -10000. For n = 3 the masked cells are (0,1), (0,2)
        // and (1,2), so each position sees only itself and earlier ones.
        std::vector<float> mask(static_cast<std::size_t>(n * n), 0.0f);
        for (std::int64_t r = 0; r < n; ++r) {
            for (std::int64_t c = r + 1; c < n; ++c) mask[static_cast<std::size_t>(r * n + c)] = -10000.0f;
        }
        MultiArrayPtr logits;
        try {
            logits = run(*decoder_, {{"decoder_input_ids", host::ml::FeatureValue(ZuradiDurArrays::int32Array({1, n}, sequence))},
                                     {"encoder_hidden_states", host::ml::FeatureValue(hidden)},
                                     {"position_ids", host::ml::FeatureValue(ZuradiDurArrays::int32Array({1, n}, positions))},
                                     {"causal_mask", host::ml::FeatureValue(ZuradiDurArrays::float32Array({1, n, n}, mask))}})
                         .multiArray("logits");
        } catch (const std::exception&) {
            throw G2PModelError::decoderPredictionFailed();
        }
        if (!logits) throw G2PModelError::decoderPredictionFailed();
        // Row n - 1 holds the prediction after the last token. A malformed logits shape yields 0,
        // which is appended and then dropped below.
        const std::int32_t next = greedyNextToken(*logits, n);
        // The end id is never appended. Stopping at maxDecodeSteps instead leaves up to 65 ids,
        // the begin id included.
        if (next == eosTokenId_) break;
        sequence.push_back(next);
    }

    std::vector<std::string> out;
    for (const std::int32_t id : sequence) {
        // Id 0 and the three special ids are skipped, and any id without a phoneme entry is
        // dropped silently.
        if (id == 0 || id == bosTokenId_ || id == eosTokenId_ || id == unkTokenId_) continue;
        if (const auto found = idToPhoneme_->find(id); found != idToPhoneme_->end()) out.push_back(found->second);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace sonavera
