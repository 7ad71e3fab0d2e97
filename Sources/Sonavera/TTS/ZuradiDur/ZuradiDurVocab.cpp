/*
 * Turns a JSON table of phoneme characters into a lookup keyed by NFC form, and encodes phoneme
 * text into token ids between a begin and an end token. It also loads fixed-size float voice packs
 * and hands out one style row at a time. For the vocabulary, load reads and filters the JSON, then
 * the constructor folds canonically equal keys through CanonicalKeys into map_, which encode
 * reads. For the voice pack, load checks the file's byte size, the constructor checks the element
 * count, and slice picks a row by phoneme count.
 */
#include "Sonavera/TTS/ZuradiDur/ZuradiDurVocab.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Text/Text.hpp"
#include "Sonavera/Shared/ModelFile.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurConstants.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurError.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace sonavera {

namespace {

// Keys by their NFC form, each with the spelling it was given in.
class CanonicalKeys {
public:
    // The first spelling seen for a canonical form is stored with its id. A later, canonically
    // equal spelling replaces it only if the stored spelling is not already the NFC form and the
    // new one either is the NFC form or sorts earlier in byte order. This makes the winner
    // independent of the input map's iteration order. For example, precomposed "é" beats
    // decomposed "e" plus a combining acute, whichever of the two comes first.
    void add(const std::string& key, std::int32_t id) {
        std::string canonical = host::Text::normalizedNFC(key);
        const auto [entry, inserted] = entries_.try_emplace(std::move(canonical), key, id);
        if (inserted) return;
        auto& [spelling, kept] = entry->second;
        if (spelling == entry->first) return;
        if (key == entry->first || key < spelling) {
            spelling = key;
            kept = id;
        }
    }

    // Drops the kept spellings and leaves canonical form → id, which is the shape encode looks up.
    std::unordered_map<std::string, std::int32_t> take() {
        std::unordered_map<std::string, std::int32_t> map;
        map.reserve(entries_.size());
        for (auto& [canonical, entry] : entries_) map.emplace(canonical, entry.second);
        return map;
    }

private:
    std::unordered_map<std::string, std::pair<std::string, std::int32_t>> entries_;
};

}  // namespace

ZuradiDurVocab::ZuradiDurVocab(const std::unordered_map<std::string, std::int32_t>& map) {
    CanonicalKeys keys;
    for (const auto& [key, id] : map) keys.add(key, id);
    map_ = keys.take();
}

ZuradiDurVocab ZuradiDurVocab::load(const std::filesystem::path& file) {
    std::error_code ec;
    // The error_code form makes a filesystem error count as "missing" rather than throwing its own
    // exception.
    if (!std::filesystem::exists(file, ec)) throw ZuradiDurError::vocabMissing(file);
    std::string contents;
    try {
        // Read failures, including the size cap, are rewrapped as a parse failure that carries the
        // host's reason.
        contents = ModelFile::readWhole(file, ModelFileLimits::textBytes);
    } catch (const host::FileSystemError& error) {
        throw ZuradiDurError::vocabParseFailed(file, "the file could not be read (" + error.reason() + ")");
    }
    nlohmann::json json;
    std::string why;
    if (!parseModelJSON(contents, json, why)) throw ZuradiDurError::vocabParseFailed(file, why);
    if (!json.is_object()) throw ZuradiDurError::vocabParseFailed(file, "expected top-level JSON object");
    std::unordered_map<std::string, std::int32_t> map;
    map.reserve(json.size());
    for (const auto& [key, value] : json.items()) {
        // Keys that are not exactly one grapheme cluster are skipped silently, because encode only
        // ever looks up single clusters.
        if (key.empty() || host::Text::graphemeCount(key) != 1) continue;
        std::int64_t id = 0;
        // nlohmann reports non-negative integers as unsigned, so they are range-checked here
        // against the Int32 maximum. Only negative integers reach the signed branch below.
        if (value.is_number_unsigned()) {
            const auto v = value.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) continue;
            id = static_cast<std::int64_t>(v);
        } else if (value.is_number_integer()) {
            id = value.get<std::int64_t>();
            if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) continue;
        } else {
            // Floats, strings, booleans and null values drop the key rather than failing the load.
            continue;
        }
        map[key] = static_cast<std::int32_t>(id);
    }
    return ZuradiDurVocab(map);
}

// Unknown characters are dropped without a placeholder. With "a" → 5 and an unknown "x", the text
// "ax" gives {bos, 5, eos}. The length limit counts grapheme clusters before the two framing ids
// are added.
std::vector<std::int32_t> ZuradiDurVocab::encode(std::string_view phonemes) const {
    const std::vector<std::string> characters = host::Text::graphemes(phonemes);
    const auto count = static_cast<std::int64_t>(characters.size());
    if (count > ZuradiDurConstants::maxPhonemeLength) throw ZuradiDurError::phonemeSequenceTooLong(count);
    std::vector<std::int32_t> ids;
    // Two extra slots for the begin and end tokens.
    ids.reserve(characters.size() + 2);
    ids.push_back(ZuradiDurConstants::bosTokenId);
    for (const std::string& character : characters) {
        // Keys are in NFC: the text's own spelling first, its NFC form only on a miss.
        auto found = map_.find(character);
        // Text already in NFC hits on the first find. Only a miss pays for normalisation.
        if (found == map_.end()) found = map_.find(host::Text::normalizedNFC(character));
        if (found != map_.end()) ids.push_back(found->second);
    }
    ids.push_back(ZuradiDurConstants::eosTokenId);
    return ids;
}

// The element count must equal rows × cols exactly; shorter or longer vectors are refused.
ZuradiDurVoicePack::ZuradiDurVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
    constexpr auto expected = static_cast<std::size_t>(ZuradiDurConstants::voicePackRows * ZuradiDurConstants::voicePackCols);
    if (storage_.size() != expected) {
        throw ZuradiDurError::invalidVoicePack("expected " + std::to_string(expected) + " fp32 elements, got " +
                                               std::to_string(storage_.size()));
    }
}

ZuradiDurVoicePack ZuradiDurVoicePack::load(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) throw ZuradiDurError::voicePackMissing(file);
    // The size is judged before a byte is read: a pack has exactly one size.
    const ModelFile opened(file);
    // Checked first so that a torn file gets its own message before the exact-size comparison.
    if (opened.size() % sizeof(float) != 0) {
        throw ZuradiDurError::invalidVoicePack("file size " + std::to_string(opened.size()) +
                                               " is not a multiple of sizeof(Float)=4");
    }
    constexpr std::uint64_t expected = fileBytes / sizeof(float);
    if (opened.size() != fileBytes) {
        throw ZuradiDurError::invalidVoicePack("expected " + std::to_string(expected) + " fp32 elements, got " +
                                               std::to_string(opened.size() / sizeof(float)));
    }
    // The file's bytes become floats as they are, so only little-endian hosts compile this.
    static_assert(std::endian::native == std::endian::little, "voice packs are little-endian floats");
    return ZuradiDurVoicePack(opened.floats(fileBytes));
}

ZuradiDurStylePair ZuradiDurVoicePack::slice(std::int64_t phonemeCount) const {
    // Row index = phonemeCount − 1, kept inside the pack. Zero or negative counts use row 0, and
    // over-long counts use the last row (509 per the header). With phonemeCount 3, the row is 2.
    const std::int64_t row = std::clamp<std::int64_t>(phonemeCount - 1, 0, ZuradiDurConstants::voicePackRows - 1);
    const auto base = storage_.begin() + row * ZuradiDurConstants::voicePackCols;
    // Per row, the second half (columns 128–255) becomes the first member and the first half
    // (columns 0–127) the second.
    return {std::vector<float>(base + 128, base + 256), std::vector<float>(base, base + 128)};
}

}  // namespace sonavera
