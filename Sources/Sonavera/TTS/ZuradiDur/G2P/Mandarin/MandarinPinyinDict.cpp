/*
 * Loads the Mandarin pronunciation assets: two binary tables of pinyin readings, one keyed by code
 * point and one by phrase, and a text catalog of polyphonic characters with bopomofo readings.
 * Every file goes through readMandarinAssetFile, which turns host file errors into
 * filesystem_error. The binary parsers walk records with a byte cursor, read lengths
 * little-endian, and throw LoadError as soon as a length would run past the data. The catalog
 * gives each distinct reading a label index in sorted order and maps each character to the labels
 * of its readings. bopomofo and bopomofoDigitForm turn those labels back into text.
 */
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinPinyinDict.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Text/Text.hpp"
#include "Sonavera/Shared/ModelFile.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

namespace sonavera {

namespace {

// Reads the readings of one record at `q`; every length is checked against the bytes left.
std::vector<std::string> readReadings(std::string_view data, std::size_t& q, std::size_t count,
                                      const std::string& name) {
    std::vector<std::string> readings;
    readings.reserve(count);
    const std::size_t n = data.size();
    for (std::size_t k = 0; k < count; ++k) {
        if (q >= n) throw MandarinPinyinDict::LoadError(name + " pinyin");
        // Each reading is one length byte (0-255) followed by that many UTF-8 bytes; q ends just
        // past the last reading, where the next record begins.
        const std::size_t length = static_cast<unsigned char>(data[q]);
        // Subtracting from n instead of adding to q keeps the comparison from overflowing; q < n
        // holds here.
        if (n - (q + 1) < length) throw MandarinPinyinDict::LoadError(name + " pinyin payload");
        const std::string_view reading = data.substr(q + 1, length);
        if (!host::Text::isValidUTF8(reading)) throw MandarinPinyinDict::LoadError(name + " pinyin utf8");
        readings.emplace_back(reading);
        q += 1 + length;
    }
    return readings;
}

// Little-endian; the caller must guarantee four bytes at `at`, as parseSingles does with its
// five-byte check.
std::uint32_t readU32(std::string_view data, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
    return value;
}

}  // namespace

std::string readMandarinAssetFile(const std::filesystem::path& file) {
    try {
        return ModelFile::readWhole(file, ModelFileLimits::tableBytes);
    } catch (const host::FileSystemError& error) {
        // A host error without an errno becomes EINVAL, so the error_code is never zero, which
        // would mean success.
        const int code = error.errorNumber() != 0 ? error.errorNumber() : EINVAL;
        throw std::filesystem::filesystem_error("Cannot read file (" + error.reason() + ")", file,
                                                std::error_code(code, std::generic_category()));
    }
}

MandarinPinyinDict::MandarinPinyinDict(std::unordered_map<std::string, std::vector<std::string>> phraseMap,
                                       std::unordered_map<std::uint32_t, std::vector<std::string>> singleMap)
    : singles(std::move(singleMap)) {
    // Keys that meet in NFC: a map has no order of its own, so a fixed one decides, and
    // the key already spelled in NFC comes last and wins. (parsePhrases merges the
    // records of a file in file order before this.)
    std::vector<std::pair<std::string, std::string>> order;  // (canonical, key)
    order.reserve(phraseMap.size());
    for (const auto& entry : phraseMap) order.emplace_back(host::Text::normalizedNFC(entry.first), entry.first);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        const bool aCanonical = a.first == a.second, bCanonical = b.first == b.second;
        if (aCanonical != bCanonical) return bCanonical;
        return a.second < b.second;
    });
    phrases.reserve(order.size());
    for (auto& [canonical, key] : order) {
        // Counted in graphemes of the NFC key, starting from 1, so an empty map still reports 1.
        maxPhraseCharCount = std::max<std::int64_t>(maxPhraseCharCount, static_cast<std::int64_t>(host::Text::graphemeCount(canonical)));
        // Each original key appears once in order, so at() finds it and its readings are moved
        // exactly once; a later entry with the same canonical key overwrites the earlier one.
        phrases[std::move(canonical)] = std::move(phraseMap.at(key));
    }
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesFile,
                                            const std::filesystem::path& phrasesFile) {
    auto singleMap = parseSingles(readMandarinAssetFile(singlesFile));
    auto phraseMap = parsePhrases(readMandarinAssetFile(phrasesFile));
    return MandarinPinyinDict(std::move(phraseMap), std::move(singleMap));
}

std::unordered_map<std::uint32_t, std::vector<std::string>> MandarinPinyinDict::parseSingles(std::string_view data) {
    std::unordered_map<std::uint32_t, std::vector<std::string>> map;
    std::size_t p = 0;
    const std::size_t n = data.size();
    while (p < n) {
        // A record needs at least the 4-byte code point and the count byte; a repeated code point
        // replaces its earlier readings.
        if (n - p < 5) throw LoadError("singles");
        const std::uint32_t codePoint = readU32(data, p);
        const std::size_t count = static_cast<unsigned char>(data[p + 4]);
        std::size_t q = p + 5;
        map[codePoint] = readReadings(data, q, count, "singles");
        p = q;
    }
    return map;
}

std::unordered_map<std::string, std::vector<std::string>> MandarinPinyinDict::parsePhrases(std::string_view data) {
    std::unordered_map<std::string, std::vector<std::string>> map;
    std::size_t p = 0;
    const std::size_t n = data.size();
    while (p < n) {
        if (n - p < 3) throw LoadError("phrases");
        // Record layout: a 2-byte little-endian key length, the key bytes, a 1-byte reading count,
        // then the readings. The check below covers the key and the count byte together.
        const std::size_t keyLength =
            static_cast<unsigned char>(data[p]) + 256u * static_cast<unsigned char>(data[p + 1]);
        if (n - p < 3 + keyLength) throw LoadError("phrases payload");
        const std::string_view key = data.substr(p + 2, keyLength);
        if (!host::Text::isValidUTF8(key)) throw LoadError("phrases utf8");
        const std::size_t count = static_cast<unsigned char>(data[p + 2 + keyLength]);
        std::size_t q = p + 3 + keyLength;
        // Stored in NFC here, in file order, so that of two canonically equal keys the
        // later record wins as a repeated key does.
        map[host::Text::normalizedNFC(key)] = readReadings(data, q, count, "phrases");
        p = q;
    }
    return map;
}

const std::vector<std::string>* MandarinPinyinDict::phrase(std::string_view text) const {
    // Normalizes the query, so any canonically equal spelling finds the stored NFC key; returns
    // nullptr when absent.
    const auto found = phrases.find(host::Text::normalizedNFC(text));
    return found == phrases.end() ? nullptr : &found->second;
}

MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text) {
    auto isSeparator = [](char32_t c) { return host::Text::isWhitespace(c); };
    auto trim = [](std::string_view value) { return host::Text::trimmingWhitespace(value); };

    std::map<std::string, std::vector<std::string>> readingsByChar;
    std::set<std::string> labelSet;
    std::size_t start = 0;
    // Splits on CR or LF, each on its own; CRLF yields an empty line, which is skipped like blank
    // and # lines. The loop ends after the piece that reaches the end of text, so empty text or a
    // final newline adds nothing.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\n\r", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.starts_with("#")) {
            if (end == text.size()) break;
            continue;
        }
        // Column 1 ends at the first tab or space.
        std::size_t cut = std::string::npos;
        std::size_t offset = 0;
        // Walks scalars and sums their UTF-8 sizes to get the byte offset of the first whitespace,
        // since whitespace here may be multi-byte.
        for (const char32_t scalar : host::Text::scalars(line)) {
            if (isSeparator(scalar)) {
                cut = offset;
                break;
            }
            std::string encoded;
            host::Text::appendUTF8(encoded, scalar);
            offset += encoded.size();
        }
        if (cut == std::string::npos) {
            throw LoadError("expected '<hanzi><sep><bopomofo>', got '" + line + "'");
        }
        const std::string character = host::Text::normalizedNFC(line.substr(0, cut));
        // The NFC form must be one grapheme, so a character written as base plus combining mark
        // still counts as one.
        if (host::Text::graphemeCount(character) != 1) {
            throw LoadError("expected single hanzi in column 1, got '" + line.substr(0, cut) + "'");
        }
        // Only the first separator splits: the rest of the line is the reading.
        std::string rest = line.substr(cut);
        std::string_view restView = rest;
        std::size_t skip = 0;
        for (const char32_t scalar : host::Text::scalars(restView)) {
            if (!isSeparator(scalar)) break;
            std::string encoded;
            host::Text::appendUTF8(encoded, scalar);
            skip += encoded.size();
        }
        // Whitespace after the first separator is skipped, and the rest is trimmed and normalized,
        // so inner spaces stay part of the reading.
        const std::string reading = host::Text::normalizedNFC(trim(restView.substr(skip)));
        if (reading.empty()) throw LoadError("empty bopomofo for '" + character + "'");
        // charIndex numbers characters in first-seen order; chars holds them at that index.
        if (!charIndex.contains(character)) {
            charIndex[character] = static_cast<std::int64_t>(chars.size());
            chars.push_back(character);
        }
        labelSet.insert(reading);
        readingsByChar[character].push_back(reading);
        if (end == text.size()) break;
    }
    // NFC texts in UTF-8 byte order are in scalar order.
    labels.assign(labelSet.begin(), labelSet.end());
    std::map<std::string, std::int64_t> labelIndex;
    for (std::size_t i = 0; i < labels.size(); ++i) labelIndex[labels[i]] = static_cast<std::int64_t>(i);
    for (const auto& [character, readings] : readingsByChar) {
        std::vector<std::int64_t>& indices = candidatesByChar[character];
        for (const std::string& reading : readings) {
            const std::int64_t index = labelIndex.at(reading);
            // Per character, each label is kept once, in the order its readings first appear in
            // the file.
            if (std::find(indices.begin(), indices.end(), index) == indices.end()) indices.push_back(index);
        }
    }
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& file) {
    return MandarinPolyphoneCatalog(readMandarinAssetFile(file));
}

const std::vector<std::int64_t>* MandarinPolyphoneCatalog::candidates(std::string_view character) const {
    const auto found = candidatesByChar.find(host::Text::normalizedNFC(character));
    return found == candidatesByChar.end() ? nullptr : &found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(std::int64_t label) const {
    // A negative or too large label gives nullopt.
    if (label < 0 || label >= static_cast<std::int64_t>(labels.size())) return std::nullopt;
    return labels[static_cast<std::size_t>(label)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(std::int64_t label) const {
    const auto reading = bopomofo(label);
    if (!reading) return std::nullopt;
    return toneDigitForm(*reading);
}

std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view bopomofo) {
    // Empty input stays empty rather than becoming a bare 1.
    if (bopomofo.empty()) return std::string(bopomofo);
    // Only a trailing mark is looked at. ˙ gives 5, and a reading that ends in none of these marks
    // gets 1, as in ㄓㄨㄥ -> ㄓㄨㄥ1.
    static const std::pair<std::string_view, char> marks[] = {{"ˊ", '2'}, {"ˇ", '3'}, {"ˋ", '4'}, {"˙", '5'}};
    for (const auto& [mark, digit] : marks) {
        if (bopomofo.ends_with(mark)) {
            std::string out(bopomofo.substr(0, bopomofo.size() - mark.size()));
            out += digit;
            return out;
        }
    }
    return std::string(bopomofo) + "1";
}

}  // namespace sonavera
