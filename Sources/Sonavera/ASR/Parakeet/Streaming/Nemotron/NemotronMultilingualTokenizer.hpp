#pragma once

// Token ids of the multilingual Nemotron model to display text: language-tag tokens
// ("<en>") are left out of the text and the first one names the stream's language.
// Immutable; one object is shared by every recogniser of a model set.

#include "Sonavera/ASR/Parakeet/Streaming/Tokenizer.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace sonavera {

struct NemotronMultilingualDecoded {
    std::string text;
    std::optional<std::string> detectedLanguage;
    friend bool operator==(const NemotronMultilingualDecoded&, const NemotronMultilingualDecoded&) = default;
};

class NemotronMultilingualTokenizer {
public:
    // Throws what Tokenizer's constructor throws.
    NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath, std::set<std::int64_t> langTagTokenIds);

    const Tokenizer& base() const { return base_; }
    const std::set<std::int64_t>& langTagTokenIds() const { return langTagTokenIds_; }

    // Text ids decoded as Tokenizer::decode does, then runs of spaces collapsed to one.
    // The language is the first resolvable tag's piece without its angle brackets (the
    // piece itself when not bracketed). Never fails.
    NemotronMultilingualDecoded decode(std::span<const std::int64_t> ids) const;
    // The tag id whose piece is exactly "<language>", if any.
    std::optional<std::int64_t> langTagTokenId(std::string_view language) const;

    // A tag piece as a language: "<de>" -> "de", "<>" -> "", "fr" -> "fr".
    static std::string languageOfTagPiece(std::string_view piece);

private:
    Tokenizer base_;
    std::set<std::int64_t> langTagTokenIds_;
};

}  // namespace sonavera
