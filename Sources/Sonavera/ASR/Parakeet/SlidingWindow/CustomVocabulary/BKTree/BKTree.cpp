#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"

#include "Host/Text/Text.hpp"
#include "Sonavera/Shared/StringUtils.hpp"

#include <algorithm>

namespace sonavera {

namespace {

std::int64_t distance(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    return static_cast<std::int64_t>(StringUtils::levenshteinDistance(a, b));
}

}  // namespace

// Printable ASCII bytes are their own ids; other characters, in NFC so canonically
// equivalent ones meet, get ids from 128 on. A query's unknown characters get ids no term
// uses, equal only to themselves.
std::vector<std::uint32_t> BKTree::characterIds(std::string_view text, const CharacterTable& table,
                                                CharacterTable* learnInto) {
    std::vector<std::uint32_t> ids;
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
        ids.assign(text.begin(), text.end());
        return ids;
    }
    std::unordered_map<std::string, std::uint32_t> unknown;
    for (std::string& character : host::Text::graphemes(host::Text::normalizedNFC(text))) {
        if (character.size() == 1 && character[0] >= 0x20 && character[0] < 0x7F) {
            ids.push_back(static_cast<std::uint32_t>(character[0]));
            continue;
        }
        if (const auto found = table.find(character); found != table.end()) {
            ids.push_back(found->second);
        } else if (learnInto != nullptr) {
            const auto id = static_cast<std::uint32_t>(128 + learnInto->size());
            learnInto->emplace(std::move(character), id);
            ids.push_back(id);
        } else {
            const auto id = static_cast<std::uint32_t>(0x80000000u + unknown.size());
            ids.push_back(unknown.try_emplace(std::move(character), id).first->second);
        }
    }
    return ids;
}

// Inserting one by one in input order gives the same tree as grouping by distance
// recursively; the loop keeps deep trees (many equal texts) off the call stack.
BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<std::int64_t>(terms.size())) {
    nodes_.reserve(terms.size());
    for (const CustomVocabularyTerm& term : terms) {
        const std::size_t index = nodes_.size();
        Node node{term, characterIds(term.textLowercased, characterTable_, &characterTable_), {}, index};
        longestText_ = std::max(longestText_, static_cast<std::int64_t>(node.characters.size()));
        if (!nodes_.empty()) {
            std::size_t at = 0;
            for (;;) {
                const std::int64_t d = distance(node.characters, nodes_[at].characters);
                if (d == 0) {
                    // Everything under children[0] equals this text: the walk would end at the tail.
                    const std::size_t tail = nodes_[at].equalTail;
                    nodes_[tail].children.emplace(0, index);
                    nodes_[at].equalTail = index;
                    break;
                }
                const auto [child, inserted] = nodes_[at].children.try_emplace(d, index);
                if (inserted) break;
                at = child->second;
            }
        }
        nodes_.push_back(std::move(node));
    }
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, std::int64_t maxDistance) const {
    std::vector<SearchResult> results;
    if (nodes_.empty() || maxDistance < 0) return results;
    const std::vector<std::uint32_t> characters = 
        characterIds(host::Text::lowercased(query), characterTable_, nullptr);
    // No distance exceeds the longer text, so this bound finds the same terms and keeps
    // the pruning arithmetic in range.
    maxDistance = std::min(maxDistance, std::max(longestText_, static_cast<std::int64_t>(characters.size())));
    std::vector<std::size_t> stack{0};
    while (!stack.empty()) {
        const Node& node = nodes_[stack.back()];
        stack.pop_back();
        const std::int64_t d = distance(characters, node.characters);
        if (d <= maxDistance) results.push_back({node.term, node.term.textLowercased, d});
        const auto first = node.children.lower_bound(std::max<std::int64_t>(0, d - maxDistance));
        const auto end = node.children.upper_bound(d + maxDistance);
        for (auto child = first; child != end; ++child) stack.push_back(child->second);
    }
    return results;
}

}  // namespace sonavera
