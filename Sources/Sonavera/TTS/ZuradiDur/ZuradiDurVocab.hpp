#pragma once

// The phoneme vocabulary (one character, a grapheme cluster, per token id) and the
// voice packs (510 style rows of 256 floats) of the Kokoro engine. Characters are looked
// up by canonical equivalence: the table's keys are held in NFC, and a character of the
// text is found whichever way it is spelt.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonavera {

class ZuradiDurVocab {
public:
    ZuradiDurVocab() = default;
    // Of two keys that are canonically equal, the one spelt in NFC is kept (of two spelt
    // otherwise, the one first in byte order).
    explicit ZuradiDurVocab(const std::unordered_map<std::string, std::int32_t>& map);

    // Members whose key is not exactly one character, or whose value is not an integer
    // that fits Int32, are skipped; canonically equal keys are settled as by the
    // constructor. Throws ZuradiDurError: vocabMissing, vocabParseFailed (malformed JSON,
    // or a file that is not a regular one, is a symbolic link or holds more than 64 MiB).
    static ZuradiDurVocab load(const std::filesystem::path& file);

    // [0, ids of the known characters..., 0]; ZuradiDurError::phonemeSequenceTooLong past
    // 510 characters.
    std::vector<std::int32_t> encode(std::string_view phonemes) const;

    // Keys in NFC.
    const std::unordered_map<std::string, std::int32_t>& map() const { return map_; }

private:
    std::unordered_map<std::string, std::int32_t> map_;
};

struct ZuradiDurStylePair {
    std::vector<float> styleS;       // columns 128..255 of the row
    std::vector<float> styleTimbre;  // columns 0..127
};

class ZuradiDurVoicePack {
public:
    static constexpr std::size_t fileBytes = 510 * 256 * 4;

    // ZuradiDurError::invalidVoicePack unless exactly 130,560 values.
    explicit ZuradiDurVoicePack(std::vector<float> storage);
    // The size is checked before reading. Throws ZuradiDurError (voicePackMissing,
    // invalidVoicePack) and host::FileSystemError (not a regular file, a symbolic link).
    static ZuradiDurVoicePack load(const std::filesystem::path& file);

    // Row phonemeCount - 1, clamped to 0...509.
    ZuradiDurStylePair slice(std::int64_t phonemeCount) const;
    const std::vector<float>& storage() const { return storage_; }

private:
    std::vector<float> storage_;
};

}  // namespace sonavera
