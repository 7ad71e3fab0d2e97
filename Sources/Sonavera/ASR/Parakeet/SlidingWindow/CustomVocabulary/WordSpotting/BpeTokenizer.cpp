/*
 * Loads a byte-pair tokenizer.json into lookup tables and encodes text into token ids. load checks
 * the JSON shape first: a model object of type "BPE", an integer-valued vocab and a string array
 * of merges. It then stores vocab pieces, merge pairs and added tokens under NFC keys, with ranks_
 * mapping each pair to its first index in merges_. encode normalises the text, splits it into
 * graphemes, repeatedly merges the lowest-ranked adjacent pair and maps each final piece through
 * idOf, where added tokens come before the vocabulary. A tokenizer is only built by load and is
 * handed out as const.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"

#include "Host/Text/Text.hpp"
#include "Sonavera/Shared/ASRConstants.hpp"
#include "Sonavera/Shared/ModelFile.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace sonavera {

namespace {

// The NUL separator keeps pairs such as ("ab", "c") and ("a", "bc") on different keys. encode
// builds the same layout inline for its lookups.
std::string ruleKey(std::string_view left, std::string_view right) {
    std::string key;
    key.reserve(left.size() + right.size() + 1);
    key.append(left).push_back('\0');
    key.append(right);
    return key;
}

// Any byte of 0x80 or above marks the UTF-8 text as non-ASCII.
bool isAscii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// ASCII text is already in NFC, so it is copied without calling the host normaliser. Every stored
// key passes through here.
std::string nfc(std::string_view text) { return isAscii(text) ? std::string(text) : host::Text::normalizedNFC(text); }

}  // namespace

BpeTokenizer::Error::Error(Case errorCase, std::string payload, std::string description)
    : case_(errorCase), payload_(std::move(payload)), description_(std::move(description)) {}

BpeTokenizer::Error BpeTokenizer::Error::fileNotFound(const std::filesystem::path& file) {
    return Error(Case::fileNotFound, file.string(), "tokenizer.json not found at " + file.string());
}
BpeTokenizer::Error BpeTokenizer::Error::invalidJSON(std::string detail) {
    std::string description = "Invalid JSON: " + detail;
    return Error(Case::invalidJSON, std::move(detail), std::move(description));
}
BpeTokenizer::Error BpeTokenizer::Error::missingField(std::string field) {
    std::string description = "Missing required field: " + field;
    return Error(Case::missingField, std::move(field), std::move(description));
}
BpeTokenizer::Error BpeTokenizer::Error::unsupportedTokenizerType(std::string type) {
    std::string description = "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported.";
    return Error(Case::unsupportedTokenizerType, std::move(type), std::move(description));
}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "tokenizer.json";
    // Checking first makes a missing file report fileNotFound rather than a read failure.
    if (!std::filesystem::exists(file)) throw Error::fileNotFound(file);
    nlohmann::json root;
    std::string why;
    // On failure, the reason left in why becomes the payload of invalidJSON.
    if (!parseModelJSON(ModelFile::readWhole(file, ModelFileLimits::textBytes), root, why)) throw Error::invalidJSON(why);

    if (!root.is_object()) throw Error::invalidJSON("Root is not a dictionary");
    const auto model = root.find("model");
    if (model == root.end() || !model->is_object()) throw Error::missingField("model");
    const auto type = model->find("type");
    if (type == model->end() || !type->is_string()) throw Error::missingField("model.type");
    if (type->get<std::string>() != "BPE") throw Error::unsupportedTokenizerType(shortName(type->get<std::string>()));
    const auto vocab = model->find("vocab");
    const auto isIntegerObject = [](const nlohmann::json& value) {
        if (!value.is_object()) return false;
        for (const auto& item : value) {
            if (!item.is_number_integer()) return false;
        }
        return true;
    };
    // A vocab that is absent, not an object, or holds any non-integer value is reported as
    // missing. An empty object passes.
    if (vocab == model->end() || !isIntegerObject(*vocab)) throw Error::missingField("model.vocab");
    const auto merges = model->find("merges");
    const auto isStringArray = [](const nlohmann::json& value) {
        if (!value.is_array()) return false;
        for (const auto& item : value) {
            if (!item.is_string()) return false;
        }
        return true;
    };
    if (merges == model->end() || !isStringArray(*merges)) throw Error::missingField("model.merges");

    std::shared_ptr<BpeTokenizer> tokenizer(new BpeTokenizer());
    for (const auto& [piece, id] : vocab->items()) {
        // An unsigned id above the int64 maximum is clamped to that maximum instead of wrapping,
        // so 2^63 is stored as 2^63 − 1.
        const auto value = id.is_number_unsigned() && id.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()
                               ? std::numeric_limits<std::int64_t>::max()
                               : id.get<std::int64_t>();
        // When two pieces normalise to the same NFC key, the one met later in iteration wins.
        tokenizer->vocab_.insert_or_assign(nfc(piece), value);
    }
    for (const auto& item : *merges) {
        const std::string& rule = item.get_ref<const std::string&>();
        // Leading spaces are skipped. The left piece runs to the next space and the right piece is
        // everything after it, spaces included. "a b" gives ("a", "b") and "a b c" gives ("a", "b
        // c"). An all-space rule, a rule like "ab" with no space, or one ending right after its
        // first space ("a ") is dropped.
        const std::size_t firstBegin = rule.find_first_not_of(' ');
        if (firstBegin == std::string::npos) continue;
        const std::size_t firstEnd = rule.find(' ', firstBegin);
        if (firstEnd == std::string::npos || firstEnd + 1 == rule.size()) continue;
        std::string left = nfc(std::string_view(rule).substr(firstBegin, firstEnd - firstBegin));
        std::string right = nfc(std::string_view(rule).substr(firstEnd + 1));
        // For a duplicate pair, try_emplace keeps its first rank. The pair is still appended, so
        // every rank stays equal to an index into merges_.
        tokenizer->ranks_.try_emplace(ruleKey(left, right), tokenizer->merges_.size());
        tokenizer->merges_.emplace_back(std::move(left), std::move(right));
    }
    const auto added = root.find("added_tokens");
    // added_tokens is optional. It is read only when it is an array whose every element is an
    // object; otherwise the whole list is ignored.
    if (added != root.end() && added->is_array() &&
        std::all_of(added->begin(), added->end(), [](const nlohmann::json& entry) { return entry.is_object(); })) {
        for (const auto& entry : *added) {
            const auto content = entry.find("content");
            const auto id = entry.find("id");
            // Entries without string content or an integer id are skipped one by one. A later
            // entry with the same content replaces an earlier one.
            if (content == entry.end() || !content->is_string() || id == entry.end() || !id->is_number_integer()) {
                continue;
            }
            tokenizer->addedTokens_.insert_or_assign(nfc(content->get<std::string>()), id->get<std::int64_t>());
        }
    }
    return tokenizer;
}

// An added token shadows a vocabulary entry with the same key.
std::optional<std::int64_t> BpeTokenizer::idOf(const std::string& piece) const {
    if (const auto found = addedTokens_.find(piece); found != addedTokens_.end()) return found->second;
    if (const auto found = vocab_.find(piece); found != vocab_.end()) return found->second;
    return std::nullopt;
}

std::vector<std::int64_t> BpeTokenizer::encode(std::string_view text, bool /*addSpecialTokens*/,
                                               bool prependWordBoundary) const {
    const std::string_view mark = ASRConstants::sentencePieceWordBoundary;
    // Lower-casing comes before NFKC, so both steps see the original text in that order.
    const std::string normalized = host::Text::normalizedNFKC(host::Text::lowercased(text));
    std::string marked;
    marked.reserve(normalized.size() * 3 + mark.size());
    if (prependWordBoundary) marked.append(mark);
    // Only the ASCII space becomes the mark; tabs and other whitespace stay as they are. Each
    // space gives its own mark, so " a" with prependWordBoundary yields two marks before "a".
    for (const char c : normalized) {
        if (c == ' ') {
            marked.append(mark);
        } else {
            marked.push_back(c);
        }
    }
    // Splitting into graphemes keeps a base character and its combining marks in one starting
    // piece.
    std::vector<std::string> pieces = host::Text::graphemes(marked);

    std::string key;
    std::vector<std::string> rebuilt;
    // Each pass finds the lowest rank among all adjacent pairs, then merges every non-overlapping
    // occurrence of that one pair, scanning left to right. With rule (a, b) at rank 0, [a, b, a,
    // b] becomes [ab, ab]. The loop ends at one piece or when no pair has a rank.
    while (pieces.size() >= 2) {
        std::size_t bestRank = std::numeric_limits<std::size_t>::max();
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            // The key buffer is reused, so lookups do not allocate a new string per pair.
            key.assign(pieces[i]).push_back('\0');
            key.append(pieces[i + 1]);
            const auto found = ranks_.find(key);
            if (found != ranks_.end() && found->second < bestRank) bestRank = found->second;
        }
        if (bestRank == std::numeric_limits<std::size_t>::max()) break;
        // Because rank equals index, the winning pair is read straight from merges_.
        const auto& [left, right] = merges_[bestRank];
        rebuilt.clear();
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i + 1 < pieces.size() && pieces[i] == left && pieces[i + 1] == right) {
                rebuilt.push_back(pieces[i] + pieces[i + 1]);
                ++i;
            } else {
                // pieces is swapped out right after this loop, so its strings can be moved.
                rebuilt.push_back(std::move(pieces[i]));
            }
        }
        pieces.swap(rebuilt);
    }

    std::vector<std::int64_t> ids;
    ids.reserve(pieces.size());
    for (const std::string& piece : pieces) {
        auto id = idOf(piece);
        // A piece found in neither table falls back to the id of "<unk>", and to 0 when that token
        // is absent too.
        if (!id) id = idOf("<unk>");
        ids.push_back(id.value_or(0));
    }
    return ids;
}

}  // namespace sonavera
