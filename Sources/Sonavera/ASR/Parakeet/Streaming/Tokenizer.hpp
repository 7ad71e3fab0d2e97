#pragma once

// The vocabulary of the streaming recognisers: token id -> sentence-piece text, read from
// a JSON object whose member names are ids in decimal ("vocab.json", "tokenizer.json"),
// and the one rule that turns ids into display text. Immutable once built, so one
// tokenizer may be read from any thread at once.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sonavera {

class Tokenizer final {
public:
    // Reads the whole file as a ModelFile (no FIFO wait, no symbolic link, at most 64 MiB).
    // Throws host::FileSystemError when it cannot be read, and ASRError(processingFailed)
    // when it is not JSON, the top level is not an object or a member's value is not a
    // string (the member's name quoted by a short prefix). Never
    // yields a partly built tokenizer.
    explicit Tokenizer(const std::filesystem::path& vocabPath);
    // From members already read (for callers that hold the vocabulary in memory).
    explicit Tokenizer(std::map<std::string, std::string, std::less<>> vocab);

    // Every member as read, numeric or not.
    const std::map<std::string, std::string, std::less<>>& vocab() const { return vocab_; }
    // The members whose names read as ids: an optional "+" or "-", then one or more ASCII
    // digits, within the signed 64-bit range ("007" and "+7" are 7).
    const std::unordered_map<std::int64_t, std::string>& idToToken() const { return idToToken_; }

    // The pieces of the ids in order (ids without one skipped), every "▁" (U+2581) made a
    // space, then tabs and Unicode space separators trimmed from both ends; inner runs of
    // spaces and line breaks stay. Never fails.
    std::string decode(std::span<const std::int64_t> ids) const;
    std::optional<std::string> piece(std::int64_t id) const;
    std::optional<std::string> rawToken(std::int64_t id) const { return piece(id); }

    // The id a member name stands for, by the rule above; nullopt for any other name.
    static std::optional<std::int64_t> parseId(std::string_view key);

private:
    std::map<std::string, std::string, std::less<>> vocab_;
    std::unordered_map<std::int64_t, std::string> idToToken_;
};

}  // namespace sonavera
