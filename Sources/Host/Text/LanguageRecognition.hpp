#pragma once

// Statistical language recognition of a text, backed by CLD2 (kept out of this header).

#include <string>
#include <string_view>
#include <vector>

namespace host {

// One guess of a recogniser: a language code ("ja", "en", "zh-Hant", or "un" for the
// undetermined language) and its probability from 0 to 1.
struct LanguageHypothesis {
    std::string languageCode;
    double probability = 0;

    friend bool operator==(const LanguageHypothesis&, const LanguageHypothesis&) = default;
};

// Answers which languages a text is written in. Implementations are stateless and safe
// to call from any thread.
class LanguageRecognizing {
public:
    virtual ~LanguageRecognizing() = default;
    // At most `maximum` hypotheses, most probable first; empty when nothing is known.
    // Never throws on any text (ill-formed UTF-8 is repaired first); throws TextError
    // (recognizerUnavailable) when the recogniser's library cannot be loaded.
    virtual std::vector<LanguageHypothesis> languageHypotheses(std::string_view text,
                                                               std::size_t maximum) const = 0;
};

// CLD2's top three languages as plain text, each percent of the text ÷ 100. Undetermined
// stretches come back as "un".
class CLD2LanguageRecognizer final : public LanguageRecognizing {
public:
    std::vector<LanguageHypothesis> languageHypotheses(std::string_view text, std::size_t maximum) const override;
};

}  // namespace host
