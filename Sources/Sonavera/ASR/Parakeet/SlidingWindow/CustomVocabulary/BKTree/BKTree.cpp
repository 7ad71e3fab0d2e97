#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"

#include "Host/Text/Text.hpp"
#include "Sonavera/Shared/StringUtils.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>

namespace sonavera {

namespace {

std::int64_t distance(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    return static_cast<std::int64_t>(StringUtils::levenshteinDistance(a, b));
}

int populationCount(std::uint64_t x) {
    // Portable builds lack the instruction, and the library call costs more than this.
    x -= (x >> 1) & 0x5555555555555555u;
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<int>((x * 0x0101010101010101u) >> 56);
}

// Levenshtein distance from one query of at most 64 characters to many texts, a
// machine word per text character (Myers' bit-parallel method in Hyyrö's form).
class QueryDistance {
public:
    explicit QueryDistance(const std::vector<std::uint32_t>& query) : query_(query) {
        if (query.size() > 64) return;
        for (std::size_t i = 0; i < query.size(); ++i) {
            const std::uint32_t c = query[i];
            if (c < ascii_.size()) {
                ascii_[c] |= std::uint64_t{1} << i;
            } else {
                const auto found = std::find_if(other_.begin(), other_.end(), [c](const auto& e) { return e.first == c; });
                if (found == other_.end()) {
                    other_.emplace_back(c, std::uint64_t{1} << i);
                } else {
                    found->second |= std::uint64_t{1} << i;
                }
            }
        }
    }

    std::int64_t operator()(const std::vector<std::uint32_t>& text) const {
        const std::size_t m = query_.size();
        if (m > 64) return distance(query_, text);
        if (m == 0) return static_cast<std::int64_t>(text.size());
        const std::uint64_t last = std::uint64_t{1} << (m - 1);
        std::uint64_t positive = m == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << m) - 1;
        std::uint64_t negative = 0;
        auto score = static_cast<std::int64_t>(m);
        for (const std::uint32_t c : text) {
            const std::uint64_t equal = matches(c);
            const std::uint64_t xv = equal | negative;
            const std::uint64_t xh = (((equal & positive) + positive) ^ positive) | equal;
            std::uint64_t ph = negative | ~(xh | positive);
            std::uint64_t mh = positive & xh;
            if ((ph & last) != 0) ++score;
            if ((mh & last) != 0) --score;
            ph = (ph << 1) | 1;  // row 0 grows by one per text character
            mh <<= 1;
            positive = mh | ~(xv | ph);
            negative = ph & xv;
        }
        return score;
    }

private:
    std::uint64_t matches(std::uint32_t c) const {
        if (c < ascii_.size()) return ascii_[c];
        for (const auto& [id, mask] : other_) {
            if (id == c) return mask;
        }
        return 0;
    }

    const std::vector<std::uint32_t>& query_;
    std::array<std::uint64_t, 128> ascii_{};
    std::vector<std::pair<std::uint32_t, std::uint64_t>> other_;
};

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

std::uint64_t BKTree::characterSet(const std::vector<std::uint32_t>& characters) {
    std::uint64_t set = 0;
    for (const std::uint32_t c : characters) set |= std::uint64_t{1} << ((c * 2654435761u) >> 26);
    return set;
}

// Inserting one by one in input order gives the same tree as grouping by distance
// recursively; the loop keeps deep trees (many equal texts) off the call stack.
BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<std::int64_t>(terms.size())) {
    nodes_.reserve(terms.size());
    std::vector<std::map<std::int64_t, std::size_t>> children;
    children.reserve(terms.size());
    // Last node of each chain of equal texts under children[0]: equal terms append there
    // directly instead of walking the chain.
    std::vector<std::size_t> equalTail;
    equalTail.reserve(terms.size());
    for (const CustomVocabularyTerm& term : terms) {
        const std::size_t index = nodes_.size();
        Node node{term, characterIds(term.textLowercased, characterTable_, &characterTable_)};
        longestText_ = std::max(longestText_, static_cast<std::int64_t>(node.characters.size()));
        if (!nodes_.empty()) {
            std::size_t at = 0;
            for (;;) {
                const std::int64_t d = distance(node.characters, nodes_[at].characters);
                if (d == 0) {
                    const std::size_t tail = equalTail[at];
                    children[tail].emplace(0, index);
                    equalTail[at] = index;
                    break;
                }
                const auto [child, inserted] = children[at].try_emplace(d, index);
                if (inserted) break;
                at = child->second;
            }
        }
        nodes_.push_back(std::move(node));
        children.emplace_back();
        equalTail.push_back(index);
    }
    // The search reads nodes in depth-first order: lay them out in that order, children
    // by ascending key, so a walk reads memory front to back.
    std::vector<std::uint32_t> order;  // position -> node
    order.reserve(nodes_.size());
    std::vector<std::uint32_t> position(nodes_.size());
    if (!nodes_.empty()) {
        std::vector<std::uint32_t> pending{0};
        while (!pending.empty()) {
            const std::uint32_t node = pending.back();
            pending.pop_back();
            position[node] = static_cast<std::uint32_t>(order.size());
            order.push_back(node);
            for (auto child = children[node].rbegin(); child != children[node].rend(); ++child)
                pending.push_back(static_cast<std::uint32_t>(child->second));
        }
    }
    hot_.reserve(order.size());
    for (const std::uint32_t node : order) {
        hot_.push_back({characterSet(nodes_[node].characters), static_cast<std::uint32_t>(nodes_[node].characters.size()),
                        static_cast<std::uint32_t>(childKeys_.size()), node});
        for (const auto& [key, child] : children[node]) {
            childKeys_.push_back(static_cast<std::uint32_t>(key));
            childNodes_.push_back(position[child]);
        }
    }
    hot_.push_back({0, 0, static_cast<std::uint32_t>(childKeys_.size()), 0});
    // Children follow their parent in this order, so a walk from the back has every
    // child's subtree summed before its parent's.
    subtrees_.resize(order.size());
    for (std::size_t at = order.size(); at-- > 0;) {
        Subtree summary{hot_[at].characters, hot_[at].characters, hot_[at].length, hot_[at].length};
        for (std::uint32_t k = hot_[at].childBegin; k < hot_[at + 1].childBegin; ++k) {
            const Subtree& child = subtrees_[childNodes_[k]];
            summary.anyCharacters |= child.anyCharacters;
            summary.allCharacters &= child.allCharacters;
            summary.shortest = std::min(summary.shortest, child.shortest);
            summary.longest = std::max(summary.longest, child.longest);
        }
        subtrees_[at] = summary;
    }
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, std::int64_t maxDistance) const {
    std::vector<SearchResult> results;
    if (nodes_.empty() || maxDistance < 0) return results;
    const std::vector<std::uint32_t> characters =
        characterIds(host::Text::lowercased(query), characterTable_, nullptr);
    const auto queryLength = static_cast<std::int64_t>(characters.size());
    const std::uint64_t querySet = characterSet(characters);
    const QueryDistance measure(characters);
    // No distance exceeds the longer text, so this bound finds the same terms and keeps
    // the pruning arithmetic in range.
    maxDistance = std::min(maxDistance, std::max(longestText_, queryLength));
    // Measuring is the cost of a search, and most nodes of a large vocabulary lie far from
    // the query: a node is measured only when its bounds allow a match. Elsewhere the
    // bounds low <= d <= high stand in for d, and every child key within
    // [low - maxDistance, high + maxDistance] is visited: a superset of the exact window,
    // so the triangle inequality still guarantees nothing is missed.
    std::vector<std::uint32_t> stack{0};
    while (!stack.empty()) {
        const std::uint32_t at = stack.back();
        stack.pop_back();
        const Hot& hot = hot_[at];
        const auto length = static_cast<std::int64_t>(hot.length);
        // Each character of one text missing from the other costs at least one edit.
        const auto missing = static_cast<std::int64_t>(
            std::max(populationCount(querySet & ~hot.characters), populationCount(hot.characters & ~querySet)));
        std::int64_t low = std::max(std::abs(queryLength - length), missing);
        std::int64_t high = std::max(queryLength, length);
        if (low <= maxDistance) {
            const Node& node = nodes_[hot.node];
            const std::int64_t d = measure(node.characters);
            if (d <= maxDistance) results.push_back({node.term, node.term.textLowercased, d});
            low = high = d;
        }
        const std::int64_t from = std::max<std::int64_t>(0, low - maxDistance);
        const std::int64_t to = high + maxDistance;
        // Pushed from the largest key down, so the smallest (the next node in memory) comes first.
        for (std::uint32_t k = hot_[at + 1].childBegin; k-- > hot.childBegin;) {
            const std::int64_t key = childKeys_[k];
            if (key < from || key > to) continue;
            const Subtree& subtree = subtrees_[childNodes_[k]];
            const std::int64_t gap = std::max<std::int64_t>(static_cast<std::int64_t>(subtree.shortest) - queryLength,
                                                            queryLength - static_cast<std::int64_t>(subtree.longest));
            const std::int64_t missing = std::max(populationCount(querySet & ~subtree.anyCharacters),
                                                  populationCount(subtree.allCharacters & ~querySet));
            if (std::max(gap, missing) <= maxDistance) stack.push_back(childNodes_[k]);
        }
    }
    return results;
}

}  // namespace sonavera
