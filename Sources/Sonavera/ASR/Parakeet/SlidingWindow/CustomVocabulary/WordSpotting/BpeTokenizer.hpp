#pragma once

// Text to token ids by the merge rules of a byte-pair "tokenizer.json". Immutable once
// loaded; any thread may encode.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonavera {

class BpeTokenizer {
public:
    class Error : public std::exception {
    public:
        enum class Case { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };

        static Error fileNotFound(const std::filesystem::path& file);
        static Error invalidJSON(std::string detail);
        static Error missingField(std::string field);
        static Error unsupportedTokenizerType(std::string type);

        Case errorCase() const noexcept { return case_; }
        // The path, detail, field name or type the case carries.
        const std::string& payload() const noexcept { return payload_; }
        const std::string& errorDescription() const noexcept { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        Error(Case errorCase, std::string payload, std::string description);
        Case case_;
        std::string payload_;
        std::string description_;
    };

    // Reads folder/"tokenizer.json" as a ModelFile (no FIFO wait, no symbolic link, at most
    // 64 MiB). Throws Error (invalidJSON for text that is not JSON), or
    // host::FileSystemError for a file that cannot be read.
    static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& folder);

    // Lower-case + NFKC, spaces as "▁" (one more in front when prependWordBoundary), one
    // piece per character, then the merge rules by rank. addSpecialTokens changes nothing.
    std::vector<std::int64_t> encode(std::string_view text, bool addSpecialTokens = false,
                                     bool prependWordBoundary = true) const;

private:
    BpeTokenizer() = default;

    std::optional<std::int64_t> idOf(const std::string& piece) const;

    // Keys are in NFC, so canonically equivalent texts meet.
    std::unordered_map<std::string, std::int64_t> vocab_;
    std::vector<std::pair<std::string, std::string>> merges_;
    std::unordered_map<std::string, std::int64_t> addedTokens_;
    // left + '\0' + right -> first rank of that rule
    std::unordered_map<std::string, std::size_t> ranks_;
};

}  // namespace sonavera
