#pragma once

// Custom vocabulary terms indexed by edit distance (in user-perceived characters,
// canonically equivalent characters equal) over their lower-cased texts.

#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTypes.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonavera {

class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;
        std::int64_t distance;
    };

    BKTree() = default;
    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    // Every term within maxDistance of the lower-cased query, in depth-first order.
    // A negative maxDistance finds nothing.
    std::vector<SearchResult> search(std::string_view query, std::int64_t maxDistance) const;

    bool isEmpty() const { return nodes_.empty(); }
    std::int64_t count() const { return termCount_; }

private:
    struct Node {
        CustomVocabularyTerm term;
        std::vector<std::uint32_t> characters;  // term.textLowercased as character ids
    };

    // One id per distinct character (NFC grapheme cluster), so distances compare integers.
    using CharacterTable = std::unordered_map<std::string, std::uint32_t>;
    // Unknown characters join `learnInto` when given (building), else get throw-away ids.
    static std::vector<std::uint32_t> characterIds(std::string_view text, const CharacterTable& table,
                                                   CharacterTable* learnInto);
    // One bit per character id (hashed to 64): a character set that gives a lower bound on
    // the distance without measuring it.
    static std::uint64_t characterSet(const std::vector<std::uint32_t>& characters);

    std::vector<Node> nodes_;  // nodes_[0] is the root
    // What a search reads of each node, in depth-first order (children by ascending key):
    // its character set and length, its children as the run [childBegin, next
    // node's childBegin) of childKeys_/childNodes_ (positions in hot_), and its entry in
    // nodes_. One extra entry closes the last run.
    struct Hot {
        std::uint64_t characters;
        std::uint32_t length;
        std::uint32_t childBegin;
        std::uint32_t node;
    };
    // What every text of a node's subtree shares: the range of lengths, the characters
    // some text has and those all texts have. A subtree whose bounds exclude a match is
    // not entered.
    struct Subtree {
        std::uint64_t anyCharacters;
        std::uint64_t allCharacters;
        std::uint32_t shortest;
        std::uint32_t longest;
    };
    std::vector<Hot> hot_;
    std::vector<Subtree> subtrees_;  // by position in hot_
    std::vector<std::uint32_t> childKeys_;
    std::vector<std::uint32_t> childNodes_;
    CharacterTable characterTable_;
    std::int64_t termCount_ = 0;
    std::int64_t longestText_ = 0;  // in characters
};

}  // namespace sonavera
