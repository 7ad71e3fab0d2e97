#pragma once

// The g2pW polyphone model: for each polyphonic character position of a text, the
// bopomofo label the network scores highest among those the catalog allows.

#include "Host/ML/Model.hpp"
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinBertTokenizer.hpp"
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinPinyinDict.hpp"

#include <memory>
#include <mutex>

namespace sonavera {

class MandarinG2pwModel final : public MandarinPolyphoneDisambiguating {
public:
    class InferenceError : public std::exception {
    public:
        enum class Case { missingOutput, shapeMismatch };
        static InferenceError missingOutput(const std::string& name) {
            return {Case::missingOutput, "g2pW model output '" + name + "' is missing"};
        }
        static InferenceError shapeMismatch(const std::string& detail) {
            return {Case::shapeMismatch, "g2pW shape mismatch: " + detail};
        }
        Case errorCase() const noexcept { return case_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        InferenceError(Case c, std::string description) : case_(c), description_(std::move(description)) {}
        Case case_;
        std::string description_;
    };

    MandarinG2pwModel(std::shared_ptr<host::ml::Model> model, MandarinBertTokenizer tokenizer,
                      MandarinPolyphoneCatalog catalog, std::int64_t maxLength = MandarinBertTokenizer::defaultMaxLength);

    // Position -> chosen label; undecidable positions are absent. Any model failure
    // fails the whole call.
    std::map<std::int64_t, std::string> disambiguate(const std::vector<std::string>& characters,
                                                     const std::vector<std::int64_t>& targets) override;

private:
    std::vector<float> runOne(const MandarinBertTokenizer::Encoded& encoded, std::int64_t targetPosition) const;

    std::shared_ptr<host::ml::Model> model_;
    MandarinBertTokenizer tokenizer_;
    MandarinPolyphoneCatalog catalog_;
    std::int64_t maxLength_;
    std::mutex mutex_;
};

}  // namespace sonavera
