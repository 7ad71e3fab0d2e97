#pragma once

// The character-level BERT input of the g2pW polyphone model: one id per user-perceived
// character (whole-text lookups, canonically equivalent texts equal), no WordPiece.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace sonavera {

class MandarinBertTokenizer {
public:
    static constexpr std::int64_t defaultMaxLength = 512;

    class LoadError : public std::exception {
    public:
        enum class Case { missingSpecialToken, emptyVocab };
        static LoadError missingSpecialToken(const std::string& token) {
            return {Case::missingSpecialToken, "BERT vocab is missing required special token '" + token + "'"};
        }
        static LoadError emptyVocab(const std::filesystem::path& file) {
            return {Case::emptyVocab, "BERT vocab at " + file.string() + " is empty"};
        }
        Case errorCase() const noexcept { return case_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        LoadError(Case c, std::string description) : case_(c), description_(std::move(description)) {}
        Case case_;
        std::string description_;
    };

    struct Encoded {
        std::vector<std::int32_t> inputIds;
        std::vector<std::int32_t> attentionMask;
        std::vector<std::int32_t> tokenTypeIds;
        std::vector<std::int64_t> tokenPositionForChar;
        friend bool operator==(const Encoded&, const Encoded&) = default;
    };

    // Line n of "vocab.txt" is id n (LF or CR LF; an empty line is the empty token; of
    // lines that are equal or canonically equal, the later wins). Throws LoadError, FileSystemError, and a TextError for
    // ill-formed UTF-8.
    static MandarinBertTokenizer load(const std::filesystem::path& vocabFile);
    // Of canonically equal texts the larger id is kept. Throws
    // LoadError::missingSpecialToken ("[CLS]", "[SEP]", "[PAD]", "[UNK]" in order).
    explicit MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocab);

    // At most maxLength - 2 characters; maxLength >= 2.
    Encoded encode(const std::vector<std::string>& chars, std::int64_t maxLength = defaultMaxLength) const;

    const std::unordered_map<std::string, std::int32_t>& vocab() const { return vocab_; }
    std::int32_t clsId() const { return clsId_; }
    std::int32_t sepId() const { return sepId_; }
    std::int32_t padId() const { return padId_; }
    std::int32_t unkId() const { return unkId_; }

private:
    std::unordered_map<std::string, std::int32_t> vocab_;  // keys in NFC
    std::int32_t clsId_ = 0;
    std::int32_t sepId_ = 0;
    std::int32_t padId_ = 0;
    std::int32_t unkId_ = 0;
};

}  // namespace sonavera
