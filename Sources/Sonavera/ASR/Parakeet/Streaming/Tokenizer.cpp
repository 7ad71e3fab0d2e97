/*
 * Builds the id-to-piece vocabulary from a JSON object and turns token id sequences into display
 * text. Construction from a path reads and validates the whole file through membersOf. The map
 * constructor then keeps every member and indexes the ones whose names parse as decimal ids.
 * decode and piece only read idToToken_.
 */
#include "Sonavera/ASR/Parakeet/Streaming/Tokenizer.hpp"

#include "Host/Text/Text.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Sonavera/Shared/ModelFile.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <system_error>

namespace sonavera {

namespace {

constexpr std::string_view wordBoundary = "\xE2\x96\x81";  // U+2581

std::map<std::string, std::string, std::less<>> membersOf(const std::filesystem::path& path) {
    nlohmann::json root;
    std::string why;
    // Any failure throws before a Tokenizer exists, so a bad file never leaves a partly filled
    // vocabulary.
    if (!parseModelJSON(ModelFile::readWhole(path, ModelFileLimits::textBytes), root, why)) {
        throw ASRError::processingFailed("Vocabulary is not valid JSON (" + why + "): " + path.string());
    }
    if (!root.is_object()) {
        throw ASRError::processingFailed("Vocabulary is not a JSON object: " + path.string());
    }
    std::map<std::string, std::string, std::less<>> members;
    for (const auto& [key, value] : root.items()) {
        if (!value.is_string()) {
            throw ASRError::processingFailed("Vocabulary entry \"" + shortName(key) + "\" is not a string: " + path.string());
        }
        members.emplace(key, value.get<std::string>());
    }
    return members;
}

}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) : Tokenizer(membersOf(vocabPath)) {}

Tokenizer::Tokenizer(std::map<std::string, std::string, std::less<>> vocab) : vocab_(std::move(vocab)) {
    for (const auto& [key, piece] : vocab_) {
        // Members are visited in std::map key order, so when two names share an id the later name
        // wins. "007" sorts before "7", so the piece of "7" is kept for id 7.
        if (const auto id = parseId(key)) idToToken_[*id] = piece;
    }
}

std::optional<std::int64_t> Tokenizer::parseId(std::string_view key) {
    if (key.empty()) return std::nullopt;
    bool negative = false;
    if (key.front() == '+' || key.front() == '-') {
        negative = key.front() == '-';
        key.remove_prefix(1);
    }
    if (key.empty()) return std::nullopt;
    for (const char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Read with the sign so that the most negative value fits.
    std::string text = negative ? "-" : "";
    text.append(key);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports an out-of-range value such as "9223372036854775808" as an error, which
    // yields nullopt instead of a wrapped number.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string Tokenizer::decode(std::span<const std::int64_t> ids) const {
    std::string joined;
    for (const std::int64_t id : ids) {
        const auto found = idToToken_.find(id);
        if (found != idToToken_.end()) joined += found->second;
    }
    std::string text;
    text.reserve(joined.size());
    for (std::size_t i = 0; i < joined.size();) {
        // compare returns nonzero when fewer than three bytes remain, so a truncated marker at the
        // end is copied byte by byte. For example, the pieces "▁he" and "llo" join to "▁hello",
        // become " hello", then trim to "hello".
        if (joined.compare(i, wordBoundary.size(), wordBoundary) == 0) {
            text.push_back(' ');
            i += wordBoundary.size();
        } else {
            text.push_back(joined[i++]);
        }
    }
    return host::Text::trimmingWhitespace(text);
}

std::optional<std::string> Tokenizer::piece(std::int64_t id) const {
    const auto found = idToToken_.find(id);
    if (found == idToToken_.end()) return std::nullopt;
    return found->second;
}

}  // namespace sonavera
