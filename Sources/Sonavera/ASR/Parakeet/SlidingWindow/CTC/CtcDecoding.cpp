#include "Sonavera/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"

#include "Host/ML/MultiArray.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CTC/IdPairTable.hpp"
#include "Sonavera/Shared/ASRConstants.hpp"
#include "Sonavera/Shared/ASRError.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace sonavera {

namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

// Blank characters trimmed by decodeCtcTokenIds: space, tab and the other horizontal
// spaces of Unicode (no line breaks).
std::size_t blankPrefixLength(std::string_view text) {
    static constexpr std::string_view multiByteBlanks[] = {
        "\xC2\xA0",      "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84",  "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A",  "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    if (text.empty()) return 0;
    if (text[0] == ' ' || text[0] == '\t') return 1;
    for (const std::string_view blank : multiByteBlanks) {
        if (text.starts_with(blank)) return blank.size();
    }
    return 0;
}

std::size_t blankSuffixLength(std::string_view text) {
    static constexpr std::string_view multiByteBlanks[] = {
        "\xC2\xA0",      "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84",  "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A",  "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    if (text.empty()) return 0;
    if (text.back() == ' ' || text.back() == '\t') return 1;
    for (const std::string_view blank : multiByteBlanks) {
        if (text.ends_with(blank)) return blank.size();
    }
    return 0;
}

// A validated view of a [batch, frames, classes, ...] float32 array.
struct FrameView {
    const float* base = nullptr;
    std::int64_t frames = 0;
    std::int64_t classes = 0;
    std::int64_t frameStride = 0;
    std::int64_t classStride = 0;

    float at(std::int64_t t, std::int64_t v) const { return base[t * frameStride + v * classStride]; }
};

FrameView frameView(const host::ml::MultiArray& array) {
    const auto& shape = array.shape();
    if (shape.size() < 3) {
        throw ASRError::processingFailed("CTC scores need at least 3 dimensions, got " + host::ml::shapeText(shape));
    }
    if (array.dataType() != host::ml::MultiArrayDataType::float32) {
        throw ASRError::processingFailed("CTC scores must be float32, got " +
                                         std::string(host::ml::dataTypeName(array.dataType())));
    }
    FrameView view;
    if (array.count() == 0) return view;  // no batch entry, no frames or no classes
    view.base = array.data<const float>();
    view.frames = shape[1];
    view.classes = shape[2];
    view.frameStride = array.strides()[1];
    view.classStride = array.strides()[2];
    return view;
}

// NaN-last order of scores: true when a ranks strictly before b.
bool ranksBefore(float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

// The first `k` of `count` items but `skip` in rank order (highest first, NaN last), equal
// ranks in index order: the head of a stable sort, found without sorting the rest.
template <class ScoreAt>
void selectBest(std::size_t count, std::size_t skip, std::size_t k, ScoreAt scoreAt,
                std::vector<std::pair<float, std::size_t>>& best) {
    best.clear();
    if (k == 0) return;
    for (std::size_t i = 0; i < count; ++i) {
        if (i == skip) continue;
        const float score = scoreAt(i);
        if (best.size() == k && !ranksBefore(score, best.back().first)) continue;
        const auto at = std::upper_bound(best.begin(), best.end(), score,
                                         [](float s, const auto& item) { return ranksBefore(s, item.first); }) -
                        best.begin();
        if (best.size() == k) best.pop_back();
        best.insert(best.begin() + at, {score, i});
    }
}

// The kept prefixes of one search, as a trie: a prefix is the id of its last node, so
// hypotheses merge and extend by id, never by copying or hashing token lists. The word
// state of a hypothesis (its LM score, previous word and pending word) depends on its
// prefix alone, so it lives in the node; a merge that keeps the first entry's LM fields
// needs no copy of them. Only prefixes that survive a prune become nodes: an extension
// without a node is new to the beam set, as its parent occurs there once.
class PrefixTrie {
public:
    using WordId = ARPALanguageModel::WordId;
    static constexpr int root = 0;
    static constexpr int none = -1;

    PrefixTrie(const TokenVocabulary& vocabulary, const ARPALanguageModel* lm, std::size_t classCount, float lmWeight,
               float wordBonus)
        : vocabulary_(vocabulary), lm_(lm), lmWeight_(lmWeight), wordBonus_(wordBonus) {
        nodes_.emplace_back();
        if (lm_ != nullptr) tokens_.resize(classCount);
        children_.reserve(128);
    }

    int token(int id) const { return nodes_[static_cast<std::size_t>(id)].token; }
    float lmScore(int id) const { return nodes_[static_cast<std::size_t>(id)].lmScore; }

    // The node of `parent` followed by `token`, or `none` when it has none yet.
    int find(int parent, int token) const {
        const int* child = children_.find(static_cast<std::uint32_t>(parent), static_cast<std::uint32_t>(token));
        return child != nullptr ? *child : none;
    }

    // The LM score of `parent` followed by `token`: the word step's term added to the parent's.
    float extendedLmScore(int parent, int token) {
        if (lm_ == nullptr) return lmScore(parent);
        const float wordTerm = tokenText(token).boundary ? closingTerm(parent) : 0.0f;
        return lmScore(parent) + wordTerm;
    }

    // Makes the node of `parent` followed by `token` (which has none yet), running the word step.
    int add(int parent, int token) {
        Node node;
        node.parent = parent;
        node.token = token;
        const Node& from = nodes_[static_cast<std::size_t>(parent)];
        node.lmScore = from.lmScore;
        node.prevWord = from.prevWord;
        node.wordHead = from.wordHead;
        node.pendingBytes = from.pendingBytes;
        if (lm_ != nullptr) {
            const TokenText& text = tokenText(token);
            node.lmScore = extendedLmScore(parent, token);
            if (text.boundary) {
                if (from.pendingBytes > 0) node.prevWord = from.pendingWord;
                node.wordHead = static_cast<int>(nodes_.size());
                node.pendingBytes = static_cast<std::uint32_t>(text.text.size());
            } else {
                node.pendingBytes += static_cast<std::uint32_t>(text.text.size());
            }
        }
        const int id = static_cast<int>(nodes_.size());
        nodes_.push_back(node);
        children_.set(static_cast<std::uint32_t>(parent), static_cast<std::uint32_t>(token), id);
        return id;
    }

    // The LM score once the pending word, if any, is closed at the end.
    float closedLmScore(int id) {
        if (lm_ == nullptr || nodes_[static_cast<std::size_t>(id)].pendingBytes == 0) return lmScore(id);
        return lmScore(id) + closingTerm(id);
    }

    std::vector<int> tokens(int id) const {
        std::vector<int> prefix;
        for (; id != root; id = nodes_[static_cast<std::size_t>(id)].parent) prefix.push_back(token(id));
        std::reverse(prefix.begin(), prefix.end());
        return prefix;
    }

private:
    static constexpr WordId unresolved = ARPALanguageModel::unknownWord - 1;

    struct Node {
        int parent = none;
        int token = none;
        float lmScore = 0;  // the word terms of the words completed along the prefix
        WordId prevWord = ARPALanguageModel::unknownWord;  // also for no word yet: both score alike
        int wordHead = root;  // the node whose boundary piece began the pending word
        std::uint32_t pendingBytes = 0;
        // The pending word as a model id and its word term, found when first closed.
        WordId pendingWord = unresolved;
        float closingTerm = 0;
    };

    // What a class adds to the pending word: its piece, less the boundary mark that starts
    // a new word; nothing for a class without a piece.
    struct TokenText {
        bool resolved = false;
        bool boundary = false;
        std::string_view text;
    };

    const TokenText& tokenText(int token) {
        TokenText& entry = tokens_[static_cast<std::size_t>(token)];
        if (entry.resolved) return entry;
        entry.resolved = true;
        const auto found = vocabulary_.find(token);
        if (found == vocabulary_.end()) return entry;
        const std::string_view piece = found->second;
        const std::string_view mark = ASRConstants::sentencePieceWordBoundary;
        entry.boundary = piece.starts_with(mark);
        entry.text = entry.boundary ? piece.substr(mark.size()) : piece;
        return entry;
    }

    // The word term of closing a node's pending word: 0 when the word is empty.
    float closingTerm(int id) {
        Node& node = nodes_[static_cast<std::size_t>(id)];
        if (node.pendingBytes == 0) return 0;
        if (node.pendingWord != unresolved) return node.closingTerm;
        node.pendingWord = ARPALanguageModel::unknownWord;
        if (node.pendingBytes <= lm_->longestWord()) {
            path_.clear();
            for (int n = id; n != root; n = nodes_[static_cast<std::size_t>(n)].parent) {
                path_.push_back(n);
                if (n == node.wordHead) break;
            }
            word_.clear();
            for (auto n = path_.rbegin(); n != path_.rend(); ++n) word_ += tokenText(token(*n)).text;
            node.pendingWord = lm_->wordId(word_);
        }
        // A weight of 0 leaves the model out, also for a word it scores -inf (0 × -inf is NaN).
        node.closingTerm =
            wordBonus_ + (lmWeight_ == 0 ? 0.0f : lmWeight_ * lm_->score(node.pendingWord, node.prevWord));
        return node.closingTerm;
    }

    const TokenVocabulary& vocabulary_;
    const ARPALanguageModel* lm_;
    float lmWeight_;
    float wordBonus_;
    std::vector<Node> nodes_;
    std::vector<TokenText> tokens_;        // by class, filled on first use
    IdPairTable<int> children_;            // by (parent, token)
    std::vector<int> path_;
    std::string word_;
};

// A hypothesis of the beam set. Its prefix is a trie node, or `parent` followed by `token`
// while it has no node yet.
struct Hypothesis {
    int node;
    int parent;
    int token;
    float pBlank;
    float pNonBlank;
    float lmScore;
};

// The next beam set: hypotheses in insertion order, at most one per prefix.
class BeamSet {
public:
    std::vector<Hypothesis>& hypotheses() { return hypotheses_; }

    // Adds x to one probability of a prefix that has a node; a new entry has −∞ as its
    // other probability and the node's LM score.
    void add(int node, bool blank, float x, const PrefixTrie& trie) {
        if (static_cast<std::size_t>(node) >= slots_.size()) slots_.resize(static_cast<std::size_t>(node) + 1, 0);
        int& slot = slots_[static_cast<std::size_t>(node)];
        if (slot != 0) {
            Hypothesis& hypothesis = hypotheses_[static_cast<std::size_t>(slot - 1)];
            float& field = blank ? hypothesis.pBlank : hypothesis.pNonBlank;
            field = logAddExp(field, x);
            return;
        }
        hypotheses_.push_back({node, PrefixTrie::none, PrefixTrie::none, blank ? x : negativeInfinity,
                               blank ? negativeInfinity : x, trie.lmScore(node)});
        slot = static_cast<int>(hypotheses_.size());
    }

    // A prefix without a node, which the set cannot hold yet: its non-blank probability x.
    void addNew(int parent, int token, float x, float lmScore) {
        hypotheses_.push_back({PrefixTrie::none, parent, token, negativeInfinity, x, lmScore});
    }

    void clear() {
        for (const Hypothesis& hypothesis : hypotheses_) {
            if (hypothesis.node != PrefixTrie::none) slots_[static_cast<std::size_t>(hypothesis.node)] = 0;
        }
        hypotheses_.clear();
    }

private:
    std::vector<Hypothesis> hypotheses_;
    std::vector<int> slots_;  // by node: index in hypotheses_ + 1, 0 when absent
};

}  // namespace

std::string decodeCtcTokenIds(std::span<const int> ids, const TokenVocabulary& vocabulary) {
    std::string text;
    for (const int id : ids) {
        const auto found = vocabulary.find(id);
        if (found != vocabulary.end()) text += found->second;
    }
    std::string result;
    result.reserve(text.size());
    const std::string_view mark = ASRConstants::sentencePieceWordBoundary;
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, mark.size(), mark) == 0) {
            result += ' ';
            i += mark.size();
        } else {
            result += text[i++];
        }
    }
    std::string_view view = result;
    while (const std::size_t n = blankPrefixLength(view)) view.remove_prefix(n);
    while (const std::size_t n = blankSuffixLength(view)) view.remove_suffix(n);
    return std::string(view);
}

std::string ctcGreedyDecode(const CtcLogProbs& logProbs, const TokenVocabulary& vocabulary, int blankId) {
    std::vector<int> ids;
    int previous = -1;
    for (const auto& frame : logProbs) {
        if (frame.empty()) continue;
        int best = 0;
        float bestScore = std::isnan(frame[0]) ? negativeInfinity : frame[0];
        for (std::size_t v = 1; v < frame.size(); ++v) {
            if (frame[v] > bestScore) {
                bestScore = frame[v];
                best = static_cast<int>(v);
            }
        }
        if (best != blankId && best != previous) ids.push_back(best);
        previous = best;
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

std::string ctcGreedyDecode(const host::ml::MultiArray& logProbs, const TokenVocabulary& vocabulary, int blankId) {
    const FrameView view = frameView(logProbs);
    std::vector<int> ids;
    int previous = -1;
    for (std::int64_t t = 0; t < view.frames; ++t) {
        std::int64_t best = 0;
        float bestScore = negativeInfinity;
        const float* row = view.base + t * view.frameStride;
        if (view.classStride == 1) {
            for (std::int64_t v = 0; v < view.classes; ++v) {
                if (row[v] > bestScore) {
                    bestScore = row[v];
                    best = v;
                }
            }
        } else {
            for (std::int64_t v = 0; v < view.classes; ++v) {
                const float score = row[v * view.classStride];
                if (score > bestScore) {
                    bestScore = score;
                    best = v;
                }
            }
        }
        const int index = static_cast<int>(best);
        if (index != blankId && index != previous) ids.push_back(index);
        previous = index;
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

CtcLogProbs ctcLogProbsFromArray(const host::ml::MultiArray& logProbs) {
    const FrameView view = frameView(logProbs);
    CtcLogProbs frames(static_cast<std::size_t>(view.frames));
    for (std::int64_t t = 0; t < view.frames; ++t) {
        auto& frame = frames[static_cast<std::size_t>(t)];
        frame.resize(static_cast<std::size_t>(view.classes));
        for (std::int64_t v = 0; v < view.classes; ++v) frame[static_cast<std::size_t>(v)] = view.at(t, v);
    }
    return frames;
}

float logAddExp(float a, float b) {
    if (a == negativeInfinity) return b;
    if (b == negativeInfinity) return a;
    const float m = std::max(a, b);
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string ctcBeamSearch(const CtcLogProbs& logProbs, const TokenVocabulary& vocabulary, const ARPALanguageModel* lm,
                          int beamWidth, float lmWeight, float wordBonus, int blankId, int tokenCandidates) {
    if (logProbs.empty() || logProbs.front().empty()) return {};
    const std::size_t classCount = logProbs.front().size();
    const std::size_t keep = static_cast<std::size_t>(std::max(beamWidth, 0));
    const std::size_t candidatesWanted = static_cast<std::size_t>(std::max(tokenCandidates, 0));

    PrefixTrie trie(vocabulary, lm, classCount, lmWeight, wordBonus);
    std::vector<Hypothesis> current{{PrefixTrie::root, PrefixTrie::none, PrefixTrie::none, 0.0f, negativeInfinity, 0.0f}};
    BeamSet next;
    std::vector<std::pair<float, std::size_t>> candidates;
    std::vector<std::pair<float, std::size_t>> kept;

    for (const auto& frame : logProbs) {
        if (current.empty()) break;
        const bool hasBlank = blankId >= 0 && static_cast<std::size_t>(blankId) < frame.size();
        const float blankScore = hasBlank ? frame[static_cast<std::size_t>(blankId)] : negativeInfinity;
        const std::size_t blankIndex = blankId >= 0 ? static_cast<std::size_t>(blankId) : classCount;
        const std::size_t present = std::min(frame.size(), classCount);
        selectBest(classCount, blankIndex, candidatesWanted, [&](std::size_t v) {
            return v < present ? frame[v] : negativeInfinity;
        }, candidates);

        next.clear();
        for (const Hypothesis& hypothesis : current) {
            const float both = logAddExp(hypothesis.pBlank, hypothesis.pNonBlank);
            next.add(hypothesis.node, true, blankScore + both, trie);
            const int last = trie.token(hypothesis.node);
            for (const auto& [s, index] : candidates) {
                const int c = static_cast<int>(index);
                const bool repeat = hypothesis.node != PrefixTrie::root && c == last;
                if (repeat) next.add(hypothesis.node, false, hypothesis.pNonBlank + s, trie);
                const float x = (repeat ? hypothesis.pBlank : both) + s;
                const int extended = trie.find(hypothesis.node, c);
                if (extended != PrefixTrie::none) {
                    next.add(extended, false, x, trie);
                } else {
                    next.addNew(hypothesis.node, c, x, trie.extendedLmScore(hypothesis.node, c));
                }
            }
        }

        auto& hypotheses = next.hypotheses();
        selectBest(hypotheses.size(), hypotheses.size(), keep, [&](std::size_t i) {
            return logAddExp(hypotheses[i].pBlank, hypotheses[i].pNonBlank) + hypotheses[i].lmScore;
        }, kept);
        current.clear();
        for (const auto& [total, i] : kept) {
            Hypothesis hypothesis = hypotheses[i];
            if (hypothesis.node == PrefixTrie::none) hypothesis.node = trie.add(hypothesis.parent, hypothesis.token);
            current.push_back(hypothesis);
        }
    }

    // The pending word of each remaining hypothesis closes; the best total wins, the first
    // of equal ones.
    const Hypothesis* best = nullptr;
    float bestTotal = 0;
    for (const Hypothesis& hypothesis : current) {
        const float total = logAddExp(hypothesis.pBlank, hypothesis.pNonBlank) + trie.closedLmScore(hypothesis.node);
        if (best == nullptr || ranksBefore(total, bestTotal)) {
            best = &hypothesis;
            bestTotal = total;
        }
    }
    if (best == nullptr) return {};
    return decodeCtcTokenIds(trie.tokens(best->node), vocabulary);
}

std::string ctcBeamSearch(const host::ml::MultiArray& logProbs, const TokenVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates) {
    return ctcBeamSearch(ctcLogProbsFromArray(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId,
                         tokenCandidates);
}

}  // namespace sonavera
