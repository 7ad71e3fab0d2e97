/*
 * Loads tokenizer JSON data into maps keyed by NFC-normalised strings and encodes IPA override
 * groups with them. parseJson reads the file through readFile under a size limit and turns a parse
 * failure into invalidConstants. Each load function then checks the document's shape and rejects
 * the whole file on the first mismatch, naming the file in the error. MagpieCanonicalMap
 * normalises keys both on insert and on lookup, so text that is composed differently still finds
 * its entry.
 */
#include "Sonavera/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieLanguageTokenizer.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Text/Text.hpp"
#include "Sonavera/Shared/ModelFile.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace sonavera {

namespace {

// Any byte above 0x7F marks non-ASCII text; pure ASCII is already in NFC, so callers skip
// normalising it.
bool isAscii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) > 0x7F) {
            return false;
        }
    }
    return true;
}

std::string canonical(std::string_view text) {
    return isAscii(text) ? std::string(text) : host::Text::normalizedNFC(text);
}

// Only the file name, not the whole path, goes into the message.
[[noreturn]] void malformed(const std::filesystem::path& file, const std::string& detail) {
    throw MagpieError::invalidConstants(file.filename().string() + ": " + detail);
}

// missingLanguage is passed down so that a missing file is reported under that language name.
nlohmann::json parseJson(const std::filesystem::path& file, const std::optional<std::string>& missingLanguage) {
    const std::string text = magpie_tokenizer_files::readFile(file, missingLanguage);
    nlohmann::json json;
    std::string why;
    if (!parseModelJSON(text, json, why)) malformed(file, why);
    return json;
}

}  // namespace

template <typename Value>
void MagpieCanonicalMap<Value>::insert(std::string_view key, Value value) {
    // Two keys that normalise to the same string share one entry, and the later insert wins.
    map_.insert_or_assign(canonical(key), std::move(value));
}

template <typename Value>
const Value* MagpieCanonicalMap<Value>::find(std::string_view key) const {
    // The lookup key is normalised exactly as insert normalises keys, so both sides compare in the
    // same form.
    const auto it = isAscii(key) ? map_.find(std::string(key)) : map_.find(host::Text::normalizedNFC(key));
    return it == map_.end() ? nullptr : &it->second;
}

template <typename Value>
std::size_t MagpieCanonicalMap<Value>::longestKeyCharacters() const {
    std::size_t longest = 0;
    for (const auto& entry : map_) {
        // Length is counted in grapheme clusters, not bytes, so a key of two multi-byte characters
        // counts 2.
        longest = std::max(longest, host::Text::graphemeCount(entry.first));
    }
    return longest;
}

// The member templates are defined in this file, so only these three value types can be used
// elsewhere.
template class MagpieCanonicalMap<std::int32_t>;
template class MagpieCanonicalMap<std::vector<std::string>>;
template class MagpieCanonicalMap<std::string>;

namespace magpie_tokenizer_files {

std::string readFile(const std::filesystem::path& file, const std::optional<std::string>& missingLanguage) {
    // A missing file names the language, or else the file's stem; e.g. "german_heteronyms.json"
    // without a language gives "german_heteronyms".
    if (!std::filesystem::exists(file)) {
        throw MagpieError::tokenizerDataMissing(missingLanguage.value_or(file.stem().string()),
                                                file.filename().string());
    }
    try {
        // The read is capped at textBytes; a file-system error becomes invalidConstants with its
        // reason.
        return ModelFile::readWhole(file, ModelFileLimits::textBytes);
    } catch (const host::FileSystemError& error) {
        malformed(file, "the file could not be read (" + error.reason() + ")");
    }
}

MagpieTokenMap loadTokenMap(const std::filesystem::path& file) {
    const auto json = parseJson(file, std::nullopt);
    if (!json.is_object()) {
        malformed(file, "the token map is not a JSON object");
    }
    MagpieTokenMap map;
    for (const auto& [key, value] : json.items()) {
        // Only integer JSON values pass. Unsigned values are compared to the int32 maximum and
        // signed ones to both bounds, so 3000000000 fails while -1 passes. Floats and strings fail
        // too.
        const bool fits = value.is_number_integer() &&
                          (value.is_number_unsigned()
                               ? value.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
                               : value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                     value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max());
        if (!fits) {
            malformed(file, "the id of '" + shortName(key) + "' is not a signed 32-bit integer");
        }
        // Reading the value as int64 is exact here because the check above bounded it to the int32
        // range.
        map.insert(key, static_cast<std::int32_t>(value.get<std::int64_t>()));
    }
    return map;
}

MagpieStringListMap loadStringListMap(const std::filesystem::path& file,
                                      const std::optional<std::string>& missingLanguage) {
    const auto json = parseJson(file, missingLanguage);
    if (!json.is_object()) {
        malformed(file, "not a JSON object");
    }
    MagpieStringListMap map;
    for (const auto& [key, value] : json.items()) {
        if (!value.is_array()) {
            malformed(file, "the value of '" + shortName(key) + "' is not an array of strings");
        }
        std::vector<std::string> list;
        // One non-string item rejects the whole file, not just that key.
        for (const auto& item : value) {
            if (!item.is_string()) {
                malformed(file, "the value of '" + shortName(key) + "' is not an array of strings");
            }
            list.push_back(item.get<std::string>());
        }
        map.insert(key, std::move(list));
    }
    return map;
}

MagpieStringMap loadStringMap(const std::filesystem::path& file, const std::optional<std::string>& missingLanguage) {
    const auto json = parseJson(file, missingLanguage);
    if (!json.is_object()) {
        malformed(file, "not a JSON object");
    }
    MagpieStringMap map;
    for (const auto& [key, value] : json.items()) {
        if (!value.is_string()) {
            malformed(file, "the value of '" + shortName(key) + "' is not a string");
        }
        map.insert(key, value.get<std::string>());
    }
    return map;
}

std::vector<std::string> loadStringArray(const std::filesystem::path& file) {
    const auto json = parseJson(file, std::nullopt);
    if (!json.is_array()) {
        malformed(file, "not a JSON array");
    }
    std::vector<std::string> list;
    for (const auto& item : json) {
        if (!item.is_string()) {
            malformed(file, "not an array of strings");
        }
        list.push_back(item.get<std::string>());
    }
    return list;
}

std::vector<std::int32_t> encodeSymbols(const MagpieTokenMap& map, const std::vector<std::string>& symbols,
                                        std::string_view languageName, bool leadingSpace) {
    std::vector<std::int32_t> ids;
    // An empty group yields no ids, not even the space id.
    if (symbols.empty()) {
        return ids;
    }
    if (leadingSpace) {
        // The space id is added only when the map has an entry for " "; otherwise the group starts
        // with its first symbol.
        if (const auto* space = map.find(" ")) {
            ids.push_back(*space);
        }
    }
    for (const auto& symbol : symbols) {
        const auto* id = map.find(symbol);
        // Unlike plain-text encoding, an unknown override symbol throws instead of being dropped.
        if (id == nullptr) {
            throw MagpieError::invalidConstants("IPA override token '" + symbol + "' is not in " +
                                                std::string(languageName) + " token2id map");
        }
        ids.push_back(*id);
    }
    return ids;
}

}  // namespace magpie_tokenizer_files

}  // namespace sonavera
