#pragma once

// Vocabulary terms as token ids of the CTC models, read from the "tokenizer.json" of a
// CTC model folder. A term can be encoded as the start of a word ("▁" in front) or as
// the inside of one; encodeVariants gives both when they differ. Immutable once loaded.

#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

class CtcTokenizer {
public:
    class Error : public std::exception {
    public:
        enum class Case { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };

        static Error tokenizerNotFound(const std::filesystem::path& folder);
        static Error missingFile(const std::string& name, const std::filesystem::path& folder);
        static Error initializationFailed(const std::exception_ptr& underlying);
        static Error applicationSupportNotFound();

        Case errorCase() const noexcept { return case_; }
        const std::string& errorDescription() const noexcept { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        Error(Case errorCase, std::string description) : case_(errorCase), description_(std::move(description)) {}
        Case case_;
        std::string description_;
    };

    // Throws tokenizerNotFound when folder/"tokenizer.json" is absent, initializationFailed
    // wrapping any failure of reading it.
    static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& folder);
    // From the 110M model's folder, whichever model size the caller runs.
    static std::shared_ptr<const CtcTokenizer> load();
    // <data home>/Sonavera/Models/parakeet-ctc-110m-coreml; creates nothing.
    static std::filesystem::path getCtcModelDirectory();

    std::vector<int> encode(std::string_view text) const;
    std::vector<int> encodeWithoutBoundary(std::string_view text) const;
    // The word-initial form first; the word-internal one only when it differs.
    std::vector<std::vector<int>> encodeVariants(std::string_view text) const;

    const BpeTokenizer& bpeTokenizer() const { return *bpe_; }

private:
    explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpe) : bpe_(std::move(bpe)) {}
    std::shared_ptr<const BpeTokenizer> bpe_;
};

}  // namespace sonavera
