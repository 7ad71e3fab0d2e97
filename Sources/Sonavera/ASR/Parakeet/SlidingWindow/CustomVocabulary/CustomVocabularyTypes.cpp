/*
 * Builds a vocabulary term and derives its lower-cased text once, at construction.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTypes.hpp"

#include "Host/Text/Text.hpp"

namespace sonavera {

// textLowercased is declared, and so initialised, after text; it reads the member, not the
// moved-from parameter.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text_, std::optional<float> weight_,
                                           std::optional<std::vector<std::string>> aliases_,
                                           std::optional<std::vector<int>> tokenIds_,
                                           std::optional<std::vector<int>> ctcTokenIds_)
    : text(std::move(text_)),
      weight(weight_),
      aliases(std::move(aliases_)),
      tokenIds(std::move(tokenIds_)),
      ctcTokenIds(std::move(ctcTokenIds_)),
      textLowercased(host::Text::lowercased(text)) {}

}  // namespace sonavera
