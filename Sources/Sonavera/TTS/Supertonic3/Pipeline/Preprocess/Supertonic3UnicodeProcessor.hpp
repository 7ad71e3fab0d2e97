#pragma once

// Turns one chunk and its language into the models' character ids: normalises the text
// (compatibility decomposition, emoji removed, punctuation simplified, spaces collapsed,
// a final full stop), wraps it in language tags and looks every scalar up in the
// character table, padded or cut to 128 positions with the matching mask.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

class Supertonic3UnicodeProcessor {
public:
    struct Encoded {
        std::vector<std::vector<std::int64_t>> ids;             // one row of 128 per text
        std::vector<std::vector<std::vector<float>>> mask;      // one 1 x 128 matrix per text
    };

    // Entry v is the model id of the scalar whose value is v; used as given.
    explicit Supertonic3UnicodeProcessor(std::vector<std::int64_t> indexer) : indexer_(std::move(indexer)) {}

    // The i-th language belongs to the i-th text. Throws Supertonic3Error
    // unsupportedLanguage (a code not among the 32, compared exactly) or emptyText (a
    // text with nothing left after normalising), for the first failing pair; lists of
    // unequal length throw std::invalid_argument. Scalars beyond the table get -1;
    // positions after the text get 0 and mask 0.
    Encoded encode(const std::vector<std::string>& texts, const std::vector<std::string>& languages) const;

    // The normalised text in its tags: "<lang>" + text + "</lang>".
    static std::string preprocess(std::string_view text, std::string_view lang);
    // The normalised text alone (empty when nothing is left).
    static std::string normalize(std::string_view text);
    // Per length n, a 1 x maxLen matrix whose first min(n, maxLen) values are 1.
    static std::vector<std::vector<std::vector<float>>> mask(const std::vector<std::int64_t>& lengths,
                                                             std::int64_t maxLen);

    const std::vector<std::int64_t>& indexer() const { return indexer_; }

private:
    std::vector<std::int64_t> indexer_;
};

}  // namespace sonavera
