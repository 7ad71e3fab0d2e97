#pragma once

// Text to the fixed 256-id row the text encoder takes: per-language tokenizers built on
// first use and kept, inline IPA overrides between bars, the end id and padding.

#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieLanguageTokenizer.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <variant>

namespace sonavera {

struct MagpieTokenizedText {
    std::vector<std::int32_t> paddedIds;  // always 256
    std::vector<float> mask;              // 1 at real ids, then 0
    int realLength = 0;
};

struct MagpieIpaOverride {
    struct Text {
        std::string text;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct Ipa {
        std::vector<std::string> tokens;
        friend bool operator==(const Ipa&, const Ipa&) = default;
    };
    using Segment = std::variant<Text, Ipa>;

    // Text between two bars is one group of whitespace-separated IPA symbols; an
    // unclosed bar stays text.
    static std::vector<Segment> segment(std::string_view text);
};

class MagpieTokenizer {
public:
    MagpieTokenizer(std::filesystem::path tokenizerDir, std::int32_t eosId);

    // Built on first use (a failed build is retried next time) and kept.
    std::shared_ptr<const MagpieLanguageTokenizer> tokenizer(MagpieLanguage language);
    MagpieTokenizedText tokenize(std::string_view text, MagpieLanguage language,
                                 const MagpieSynthesisOptions& options);
    MagpieTokenizedText pad(const MagpiePhonemeTokens& phonemes) const;

private:
    MagpieTokenizedText finish(std::vector<std::int32_t> ids) const;

    AppLogger logger_{"MagpieTokenizer"};
    std::filesystem::path tokenizerDir_;
    std::int32_t eosId_;
    std::mutex mutex_;
    std::map<MagpieLanguage, std::shared_ptr<const MagpieLanguageTokenizer>> cache_;
};

}  // namespace sonavera
