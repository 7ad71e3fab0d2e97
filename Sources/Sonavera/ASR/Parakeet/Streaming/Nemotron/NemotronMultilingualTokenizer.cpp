/*
 * Turns multilingual token ids into display text and a detected language on top of the base
 * Tokenizer. decode splits ids by the tag set given at construction, decodes the rest and squeezes
 * spaces; langTagTokenId scans the same set for the piece "<language>".
 */
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"

#include <vector>

namespace sonavera {

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::set<std::int64_t> langTagTokenIds)
    : base_(vocabPath), langTagTokenIds_(std::move(langTagTokenIds)) {}

std::string NemotronMultilingualTokenizer::languageOfTagPiece(std::string_view piece) {
    // The size check keeps front() and back() off an empty piece, which comes back as an empty
    // string.
    if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>')
        return std::string(piece.substr(1, piece.size() - 2));
    return std::string(piece);
}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(std::span<const std::int64_t> ids) const {
    std::vector<std::int64_t> textIds;
    textIds.reserve(ids.size());
    std::optional<std::string> language;
    for (const auto id : ids) {
        if (!langTagTokenIds_.contains(id)) {
            textIds.push_back(id);
            continue;
        }
        // Every tag id leaves the text, but only the first whose piece resolves sets the language;
        // a tag without a piece lets a later tag decide.
        if (language) continue;
        if (const auto piece = base_.piece(id)) language = languageOfTagPiece(*piece);
    }
    const std::string joined = base_.decode(textIds);
    std::string text;
    text.reserve(joined.size());
    for (const char c : joined) {
        // Only plain spaces are squeezed, and one leading or trailing space stays: "a   b "
        // becomes "a b ".
        if (c == ' ' && !text.empty() && text.back() == ' ') continue;
        text.push_back(c);
    }
    return {std::move(text), std::move(language)};
}

std::optional<std::int64_t> NemotronMultilingualTokenizer::langTagTokenId(std::string_view language) const {
    const std::string wanted = "<" + std::string(language) + ">";
    for (const auto id : langTagTokenIds_) {
        const auto piece = base_.piece(id);
        if (piece && *piece == wanted) return id;
    }
    return std::nullopt;
}

}  // namespace sonavera
