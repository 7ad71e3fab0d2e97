/*
 * Maps nine language cases to a code and two voice prefixes, and turns one word into phoneme
 * characters with a byte-level encoder and decoder loaded once under a mutex. phonemize puts the
 * "<code>: " prefix before the word and feeds each UTF-8 byte, plus byteOffset, to the encoder
 * with an all-ones mask. It then decodes greedily from the pad id, sending the whole sequence
 * again at each step, until the end id or maxDecodeSteps output tokens. The output tokens are
 * turned back into bytes, checked as UTF-8 and split into graphemes.
 */
#include "Sonavera/TTS/G2P/MultilingualG2PModel.hpp"

#include "Host/Text/Text.hpp"
#include "Sonavera/TTS/G2P/GreedyDecoding.hpp"
#include "Sonavera/TTS/Shared/TtsShared.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurStage.hpp"

#include <cstdlib>

namespace sonavera {

namespace fs = std::filesystem;
using host::ml::FeatureValue;
using host::ml::MultiArrayPtr;

namespace {

// Rows are indexed by the Case value, so the table's order must match the enum's order in the
// header.
struct LanguageInfo {
    std::string_view code;
    std::string_view voicePrefixes[2];
};

constexpr std::array<LanguageInfo, 9> languages{{
    {"eng-us", {"af", "am"}},
    {"eng-uk", {"bf", "bm"}},
    {"spa", {"ef", "em"}},
    {"fra", {"ff", "fm"}},
    {"hin", {"hf", "hm"}},
    {"ita", {"if", "im"}},
    {"jpn", {"jf", "jm"}},
    {"por-bz", {"pf", "pm"}},
    {"cmn", {"zf", "zm"}},
}};

}  // namespace

const std::array<MultilingualG2PLanguage, 9>& MultilingualG2PLanguage::allCases() {
    static const std::array<MultilingualG2PLanguage, 9> cases{
        americanEnglish, britishEnglish, spanish, french, hindi, italian, japanese, brazilianPortuguese, mandarinChinese};
    return cases;
}

std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromRawValue(std::string_view rawValue) {
    for (const MultilingualG2PLanguage language : allCases()) {
        if (language.charsiuCode() == rawValue) return language;
    }
    return std::nullopt;
}

std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromKokoroVoice(std::string_view voice) {
    const std::vector<std::string> characters = host::Text::graphemes(voice);
    // Prefixes are compared by graphemes, not bytes: "af_heart" gives "af" and americanEnglish. A
    // name of fewer than two characters gives nullopt.
    if (characters.size() < 2) return std::nullopt;
    const std::string firstTwo = characters[0] + characters[1];
    for (const MultilingualG2PLanguage language : allCases()) {
        for (const std::string_view prefix : languages[static_cast<std::size_t>(language.value())].voicePrefixes) {
            if (firstTwo == prefix) return language;
        }
    }
    return std::nullopt;
}

std::string_view MultilingualG2PLanguage::charsiuCode() const { return languages[static_cast<std::size_t>(case_)].code; }

// For spanish this gives "<spa>: ".
std::string MultilingualG2PLanguage::prefix() const { return "<" + std::string(charsiuCode()) + ">: "; }

MultilingualG2PModel& MultilingualG2PModel::shared() {
    static MultilingualG2PModel instance;
    return instance;
}

MultilingualG2PModel::MultilingualG2PModel() = default;

void MultilingualG2PModel::ensureModelsAvailable() {
    std::lock_guard lock(mutex_);
    loadLocked();
}

void MultilingualG2PModel::loadLocked() {
    // Both models must be present. If the decoder load throws after the encoder loaded, the next
    // call loads both again.
    if (encoder_ && decoder_) return;
    const fs::path folder = TtsCacheDirectory::ensure() / "Models" / "kokoro";
    const fs::path encoderPath = folder / "MultilingualG2PEncoder.mlmodelc";
    const fs::path decoderPath = folder / "MultilingualG2PDecoder.mlmodelc";
    std::error_code ec;
    for (const fs::path& path : {encoderPath, decoderPath}) {
        if (!fs::exists(path, ec)) {
            throw MultilingualG2PError::modelLoadFailed(path.filename().string() + " not found at " + path.string());
        }
    }
    host::ml::ModelConfiguration configuration;
    configuration.computeUnits = host::ml::ComputeUnits::cpuOnly;
    encoder_ = host::ml::Model::load(encoderPath, configuration);
    decoder_ = host::ml::Model::load(decoderPath, configuration);
    logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(std::string_view word,
                                                                       MultilingualG2PLanguage language) {
    std::lock_guard lock(mutex_);
    try {
        loadLocked();
    } catch (...) {
        // Any load failure becomes nullopt only while the CI variable is set; otherwise it is
        // rethrown.
        if (std::getenv("CI") != nullptr) {
            logger_.warning("Multilingual G2P unavailable in CI, returning nil for word: " + std::string(word));
            return std::nullopt;
        }
        throw;
    }
    const std::string text = language.prefix() + std::string(word);
    std::vector<std::int32_t> ids;
    ids.reserve(text.size());
    // Each byte becomes an id from 3 to 258, so the byte 'a' (97) becomes 100. A multi-byte
    // character gives one id per byte, so n counts bytes: "<spa>: é" gives 9.
    for (const char c : text) ids.push_back(static_cast<std::int32_t>(static_cast<unsigned char>(c)) + byteOffset);
    const auto n = static_cast<std::int64_t>(ids.size());
    const MultiArrayPtr inputIds = ZuradiDurArrays::int32Array({1, n}, ids);
    // Every position is marked as real input; no padding is used.
    const MultiArrayPtr mask = ZuradiDurArrays::int32Array({1, n}, std::vector<std::int32_t>(ids.size(), 1));

    MultiArrayPtr hidden;
    try {
        hidden = encoder_
                     ->prediction(host::ml::DictionaryFeatureProvider(
                         {{"input_ids", FeatureValue(inputIds)}, {"attention_mask", FeatureValue(mask)}}))
                     .multiArray("last_hidden_state");
    } catch (const std::exception&) {
        throw MultilingualG2PError::encoderPredictionFailed();
    }
    if (!hidden) throw MultilingualG2PError::encoderPredictionFailed();

    std::vector<std::int32_t> output;
    std::vector<std::int32_t> sequence{padTokenId};
    // The bound counts output tokens. Each step appends one, so there are at most 128 decoder
    // calls.
    while (static_cast<int>(output.size()) < maxDecodeSteps) {
        const auto k = static_cast<std::int64_t>(sequence.size());
        MultiArrayPtr logits;
        try {
            logits = decoder_
                         ->prediction(host::ml::DictionaryFeatureProvider(
                             {{"decoder_input_ids", FeatureValue(ZuradiDurArrays::int32Array({1, k}, sequence))},
                              {"encoder_hidden_states", FeatureValue(hidden)},
                              {"encoder_attention_mask", FeatureValue(mask)}}))
                         .multiArray("logits");
        } catch (const std::exception&) {
            throw MultilingualG2PError::decoderPredictionFailed();
        }
        if (!logits) throw MultilingualG2PError::decoderPredictionFailed();
        // Reads row k - 1, the prediction after the last token sent.
        const std::int32_t token = greedyNextToken(*logits, k);
        if (token == eosTokenId) break;
        output.push_back(token);
        sequence.push_back(token);
    }

    std::string bytes;
    for (const std::int32_t token : output) {
        // Only ids from 3 to 258 map back to bytes, so 100 gives 'a'. The pad id, any id below 3
        // and any id past the byte range are dropped.
        if (token >= byteOffset && token <= 255 + byteOffset) bytes += static_cast<char>(token - byteOffset);
    }
    // If decoding stops at the step limit in the middle of a multi-byte character, the bytes fail
    // this check and nothing is returned.
    if (bytes.empty() || !host::Text::isValidUTF8(bytes)) return std::nullopt;
    std::vector<std::string> phonemes;
    // Whitespace-only graphemes are dropped. Output made only of spaces passes the check above but
    // returns an empty vector, not nullopt.
    for (std::string& character : host::Text::graphemes(bytes)) {
        if (!host::Text::trimmingWhitespace(character).empty()) phonemes.push_back(std::move(character));
    }
    return phonemes;
}

}  // namespace sonavera
