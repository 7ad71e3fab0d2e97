#pragma once

// Private to the rescorer: texts as lists of character ids, so the many edit distances
// of one rescoring compare integers and split each text into characters only once.

#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera::rescorer {

// One id per user-perceived character of already lower-cased text (canonically
// equivalent characters equal): the scalar for one-scalar characters, a tagged hash of
// the NFC text otherwise.
using Characters = std::vector<std::uint64_t>;
Characters characters(std::string_view lowercasedText);
// The characters of a + b, as characters(a + b) gives them.
Characters glued(const Characters& a, std::string_view aText, const Characters& b, std::string_view bText);

// 1 − distance / longer length (1 for two empty texts), in single precision.
float similarity(const Characters& a, const Characters& b);
// similarity × √(shorter / longer): joined words must also be about as long as the term.
float penalizedSimilarity(const Characters& a, const Characters& b);

struct Form {
    VocabularyRescorer::NormalizedForm form;
    Characters characters;
};

}  // namespace sonavera::rescorer

namespace sonavera {

struct VocabularyRescorer::TermIndex {
    struct Term {
        std::string normalized;  // of the text
        rescorer::Characters characters;
        int wordCount = 0;
        std::vector<rescorer::Form> forms;
        std::vector<std::string> ownForms;  // the forms' texts
    };
    std::vector<Term> terms;  // vocabulary order
    std::unordered_set<std::string> normalizedSet;

    bool isOwnForm(const Term& term, const std::string& text) const;
};

}  // namespace sonavera
