#pragma once

// The interface of the per-language tokenizers and the token map they all end in.

#include "Sonavera/TTS/Magpie/MagpieTypes.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonavera {

class MagpieLanguageTokenizer {
public:
    virtual ~MagpieLanguageTokenizer() = default;
    virtual MagpieLanguage language() const = 0;
    // Plain text; never fails.
    virtual std::vector<std::int32_t> encode(std::string_view text) const = 0;
    // One override group; a symbol missing from the map throws invalidConstants.
    virtual std::vector<std::int32_t> encodeIpaTokens(const std::vector<std::string>& symbols) const = 0;
};

// String keys compared under canonical equivalence (keys stored in NFC).
template <typename Value>
class MagpieCanonicalMap {
public:
    void insert(std::string_view key, Value value);
    const Value* find(std::string_view key) const;
    std::size_t size() const { return map_.size(); }
    // Characters (grapheme clusters) of the longest key; 0 when empty.
    std::size_t longestKeyCharacters() const;

private:
    std::unordered_map<std::string, Value> map_;
};

using MagpieTokenMap = MagpieCanonicalMap<std::int32_t>;
using MagpieStringListMap = MagpieCanonicalMap<std::vector<std::string>>;
using MagpieStringMap = MagpieCanonicalMap<std::string>;

namespace magpie_tokenizer_files {

// Reads a JSON document: a missing file throws tokenizerDataMissing(missingLanguage or
// the file's stem, file name); an unreadable or malformed one invalidConstants.
std::string readFile(const std::filesystem::path& file, const std::optional<std::string>& missingLanguage);
MagpieTokenMap loadTokenMap(const std::filesystem::path& file);
// Object of string -> array of strings, or of string -> string.
MagpieStringListMap loadStringListMap(const std::filesystem::path& file, const std::optional<std::string>& missingLanguage);
MagpieStringMap loadStringMap(const std::filesystem::path& file, const std::optional<std::string>& missingLanguage);
std::vector<std::string> loadStringArray(const std::filesystem::path& file);

// encodeIpaTokens of every tokenizer: the ids in order, optionally after the space id.
std::vector<std::int32_t> encodeSymbols(const MagpieTokenMap& map, const std::vector<std::string>& symbols,
                                        std::string_view languageName, bool leadingSpace);

}  // namespace magpie_tokenizer_files

}  // namespace sonavera
