/*
 * Builds a character-to-id table from a vocabulary with one token per line, and turns a list of
 * characters into fixed-length BERT inputs. load() splits the file into lines whose index is the
 * id. The constructor re-keys those lines in NFC and resolves the four special ids. encode() looks
 * up each character in NFC and falls back to the unknown id.
 */
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinBertTokenizer.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Text/Text.hpp"
#include "Sonavera/Shared/ModelFile.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace sonavera {

MandarinBertTokenizer MandarinBertTokenizer::load(const std::filesystem::path& vocabFile) {
    const std::string text = ModelFile::readWhole(vocabFile, ModelFileLimits::textBytes);
    if (text.empty()) throw LoadError::emptyVocab(vocabFile);
    if (!host::Text::isValidUTF8(text)) {
        throw std::runtime_error("BERT vocab at " + vocabFile.string() + " is not valid UTF-8");
    }
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        // For example, "a\r\n\nb" gives "a" at id 0 (the CR stripped), the empty token at id 1,
        // and "b" at id 2.
        std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (end == std::string::npos) {
            // Only the empty piece after a final line feed is no entry.
            if (start < text.size()) lines.push_back(line);
            break;
        }
        lines.push_back(line);
        start = end + 1;
    }
    // Ids run from 0 to lines - 1 and must fit in std::int32_t, so the file can hold at most
    // INT32_MAX + 1 lines.
    if (lines.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) + 1) {
        throw std::runtime_error("BERT vocab at " + vocabFile.string() + " has too many lines");
    }
    std::unordered_map<std::string, std::int32_t> vocab;
    vocab.reserve(lines.size());
    // A repeated line overwrites the earlier entry, so the token takes the later line's id.
    for (std::size_t n = 0; n < lines.size(); ++n) vocab[std::string(lines[n])] = static_cast<std::int32_t>(n);
    return MandarinBertTokenizer(std::move(vocab));
}

MandarinBertTokenizer::MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocab) {
    vocab_.reserve(vocab.size());
    // Canonically equal texts meet here in the map's own order: the larger id, the later
    // line of a file, wins whatever that order is.
    for (const auto& [text, id] : vocab) {
        const auto [entry, inserted] = vocab_.try_emplace(host::Text::normalizedNFC(text), id);
        if (!inserted) entry->second = std::max(entry->second, id);
    }
    const auto special = [&](const char* token) {
        const auto found = vocab_.find(token);
        // The lookup uses the exact text; these ASCII names are unchanged by NFC.
        if (found == vocab_.end()) throw LoadError::missingSpecialToken(token);
        return found->second;
    };
    clsId_ = special("[CLS]");
    sepId_ = special("[SEP]");
    padId_ = special("[PAD]");
    unkId_ = special("[UNK]");
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string>& chars,
                                                             std::int64_t maxLength) const {
    // A maxLength below 2 is treated as 2, which leaves room for only [CLS] and [SEP]. For
    // example, three characters with maxLength 6 give ids [CLS a b c SEP PAD], mask 1 1 1 1 1 0
    // and positions 1 2 3.
    const auto length = static_cast<std::size_t>(std::max<std::int64_t>(maxLength, 2));
    const std::size_t kept = std::min(chars.size(), length - 2);
    Encoded out;
    out.inputIds.reserve(length);
    out.inputIds.push_back(clsId_);
    out.tokenPositionForChar.reserve(kept);
    for (std::size_t k = 0; k < kept; ++k) {
        // Records where this character's token sits, counting [CLS] as position 0; characters
        // beyond kept get no position.
        out.tokenPositionForChar.push_back(static_cast<std::int64_t>(out.inputIds.size()));
        const auto found = vocab_.find(host::Text::normalizedNFC(chars[k]));
        out.inputIds.push_back(found == vocab_.end() ? unkId_ : found->second);
    }
    out.inputIds.push_back(sepId_);
    out.attentionMask.assign(out.inputIds.size(), 1);
    out.inputIds.resize(length, padId_);
    out.attentionMask.resize(length, 0);
    out.tokenTypeIds.assign(length, 0);
    return out;
}

}  // namespace sonavera
