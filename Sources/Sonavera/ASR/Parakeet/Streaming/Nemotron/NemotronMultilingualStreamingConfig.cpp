/*
 * Loads the multilingual streaming model's settings from its metadata file and maps a language
 * code to a prompt id. fromFile reads one JSON object through the shared NemotronMetadata helpers,
 * taking each integer or integer list when usable and a fallback otherwise, with three fallbacks
 * derived from values read earlier; no range checks are applied to the results. promptId searches
 * promptDictionary with ever looser spellings of the code, folding case with the local lowered and
 * uppered helpers.
 */
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.hpp"

#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Sonavera/Shared/ASRError.hpp"

#include <nlohmann/json.hpp>

#include <cctype>

namespace sonavera {

namespace {

using Json = nlohmann::json;
using NemotronMetadata::integer;

std::string lowered(std::string_view text) {
    std::string out(text);
    // Each char is passed as unsigned char because std::tolower accepts only values representable
    // as unsigned char or EOF; folding follows the current C locale.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string uppered(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

NemotronMultilingualStreamingConfig NemotronMultilingualStreamingConfig::fromFile(const std::filesystem::path& file) {
    const Json root = NemotronMetadata::readObject(file, "Invalid multilingual metadata.json format");

    NemotronMultilingualStreamingConfig c;
    c.sampleRate = integer(root, "sample_rate").value_or(16000);
    c.melFeatures = integer(root, "mel_features").value_or(128);
    c.chunkMelFrames = integer(root, "chunk_mel_frames").value_or(112);
    // Overflow of these derived fallbacks wraps rather than traps: the values are taken
    // as they stand, like every other.
    c.chunkMs = integer(root, "chunk_ms").value_or(
        static_cast<std::int64_t>(static_cast<std::uint64_t>(c.chunkMelFrames) * 10u));
    c.preEncodeCache = integer(root, "pre_encode_cache").value_or(9);
    // With chunk_mel_frames 112 and neither key present, chunkMs is 1120 and totalMelFrames 121;
    // the 9 is fixed, so a pre_encode_cache of 5 in the file still gives 121.
    c.totalMelFrames = integer(root, "total_mel_frames").value_or(
        static_cast<std::int64_t>(static_cast<std::uint64_t>(c.chunkMelFrames) + 9u));
    c.vocabSize = integer(root, "vocab_size").value_or(13087);
    // The fallback is vocab_size as read from the file, e.g. vocab_size 5000 without blank_idx
    // gives blankIdx 5000.
    c.blankIdx = integer(root, "blank_idx").value_or(integer(root, "vocab_size").value_or(13087));
    c.encoderDim = integer(root, "encoder_dim").value_or(1024);
    c.decoderHidden = integer(root, "decoder_hidden").value_or(640);
    c.decoderLayers = integer(root, "decoder_layers").value_or(2);
    c.cacheChannelShape = NemotronMetadata::integers(root, "cache_channel_shape").value_or(std::vector<std::int64_t>{1, 24, 56, 1024});
    c.cacheTimeShape = NemotronMetadata::integers(root, "cache_time_shape").value_or(std::vector<std::int64_t>{1, 24, 1024, 8});
    c.numPrompts = integer(root, "num_prompts").value_or(128);
    c.defaultPromptId = integer(root, "default_prompt_id").value_or(101);

    // The dictionary is all or nothing: one value that is not an exact integer keeps the built-in
    // {"auto": 101}, while an empty object passes and leaves the table empty.
    if (const auto it = root.find("prompt_dictionary"); it != root.end() && it->is_object()) {
        std::map<std::string, std::int64_t> table;
        bool usable = true;
        for (const auto& member : it->items()) {
            const auto v = integer(*it, member.key());
            if (!v) {
                usable = false;
                break;
            }
            table[member.key()] = *v;
        }
        if (usable) c.promptDictionary = std::move(table);
    }
    // As a set, duplicate ids collapse; an absent or unusable list leaves it empty.
    if (const auto ids = NemotronMetadata::integers(root, "lang_tag_token_ids")) c.langTagTokenIds = {ids->begin(), ids->end()};
    return c;
}

std::int64_t NemotronMultilingualStreamingConfig::promptId(std::optional<std::string_view> language) const {
    if (!language || language->empty()) return defaultPromptId;
    const auto find = [&](const std::string& key) -> std::optional<std::int64_t> {
        const auto it = promptDictionary.find(key);
        if (it == promptDictionary.end()) return std::nullopt;
        return it->second;
    };
    // The exact code is tried first, so a key such as "pt_BR" matches as written before any
    // rewriting.
    if (const auto id = find(std::string(*language))) return *id;
    std::string normalised(*language);
    for (auto& c : normalised) {
        if (c == '_') c = '-';
    }
    if (const auto id = find(normalised)) return *id;

    // At most two non-empty parts: leading hyphens skipped, the first hyphen after the
    // first part ends it, everything after that hyphen is the second.
    std::size_t start = normalised.find_first_not_of('-');
    // A code of only hyphens or underscores, such as "__", leaves nothing to split.
    if (start == std::string::npos) return defaultPromptId;
    const std::size_t hyphen = normalised.find('-', start);
    const std::string first = normalised.substr(start, hyphen == std::string::npos ? std::string::npos : hyphen - start);
    const std::string second = hyphen == std::string::npos ? std::string() : normalised.substr(hyphen + 1);
    // For "en_us": "en-us" was already tried, now "en-US", then "en"; for "zh-hant-tw" the second
    // part keeps its later hyphens, giving "zh-HANT-TW".
    if (!second.empty()) {
        if (const auto id = find(lowered(first) + "-" + uppered(second))) return *id;
    }
    // Also reached without a second part, e.g. "--fr" tries "fr".
    if (const auto id = find(lowered(first))) return *id;
    return defaultPromptId;
}

}  // namespace sonavera
