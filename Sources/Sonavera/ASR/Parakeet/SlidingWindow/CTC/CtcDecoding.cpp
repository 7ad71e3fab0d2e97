#include "Sonavera/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"

#include "Host/ML/MultiArray.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Sonavera/Shared/ASRConstants.hpp"
#include "Sonavera/Shared/ASRError.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <unordered_map>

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

struct PrefixHash {
    std::size_t operator()(const std::vector<int>& prefix) const noexcept {
        std::uint64_t hash = 1469598103934665603ULL;
        for (const int id : prefix) {
            hash ^= static_cast<std::uint32_t>(id);
            hash *= 1099511628211ULL;
        }
        return static_cast<std::size_t>(hash);
    }
};

// The beam set: hypotheses in insertion order, one per prefix.
class BeamSet {
public:
    void clear() {
        beams_.clear();
        index_.clear();
    }
    std::vector<CtcBeam>& beams() { return beams_; }

    // Adds x to one probability of `prefix` when the set holds it; false otherwise.
    bool merge(const std::vector<int>& prefix, bool blank, float x) {
        const auto found = index_.find(prefix);
        if (found == index_.end()) return false;
        CtcBeam& beam = beams_[found->second];
        float& field = blank ? beam.pBlank : beam.pNonBlank;
        field = logAddExp(field, x);
        return true;
    }

    // Adds x to one probability of `prefix`; a new entry takes the given LM fields.
    void add(std::vector<int>&& prefix, bool blank, float x, float lmScore, const std::vector<std::string>& wordPieces,
             const std::optional<std::string>& prevWord) {
        const auto found = index_.find(prefix);
        if (found != index_.end()) {
            CtcBeam& beam = beams_[found->second];
            float& field = blank ? beam.pBlank : beam.pNonBlank;
            field = logAddExp(field, x);
            return;
        }
        CtcBeam beam{prefix, blank ? x : negativeInfinity, blank ? negativeInfinity : x, lmScore, wordPieces, prevWord};
        index_.emplace(std::move(prefix), beams_.size());
        beams_.push_back(std::move(beam));
    }

    void reindex() {
        index_.clear();
        for (std::size_t i = 0; i < beams_.size(); ++i) index_.emplace(beams_[i].prefix, i);
    }

private:
    std::vector<CtcBeam> beams_;
    std::unordered_map<std::vector<int>, std::size_t, PrefixHash> index_;
};

std::string joined(const std::vector<std::string>& pieces) {
    std::string word;
    for (const auto& piece : pieces) word += piece;
    return word;
}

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

    BeamSet current;
    BeamSet next;
    current.add({}, true, 0.0f, 0.0f, {}, std::nullopt);

    std::vector<int> order;
    order.reserve(classCount);
    std::vector<float> scores(classCount);
    static const std::string emptyPiece;

    for (const auto& frame : logProbs) {
        for (std::size_t v = 0; v < classCount; ++v) scores[v] = v < frame.size() ? frame[v] : negativeInfinity;
        const bool hasBlank = blankId >= 0 && static_cast<std::size_t>(blankId) < frame.size();
        const float blankScore = hasBlank ? frame[static_cast<std::size_t>(blankId)] : negativeInfinity;

        order.clear();
        for (std::size_t v = 0; v < classCount; ++v) {
            if (static_cast<int>(v) != blankId) order.push_back(static_cast<int>(v));
        }
        const std::size_t candidateCount = std::min(candidatesWanted, order.size());
        const auto byScore = [&](int a, int b) {
            const float sa = scores[static_cast<std::size_t>(a)];
            const float sb = scores[static_cast<std::size_t>(b)];
            if (ranksBefore(sa, sb)) return true;
            if (ranksBefore(sb, sa)) return false;
            return a < b;
        };
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(candidateCount), order.end(),
                          byScore);

        next.clear();
        for (const CtcBeam& beam : current.beams()) {
            const float both = logAddExp(beam.pBlank, beam.pNonBlank);
            next.add(std::vector<int>(beam.prefix), true, blankScore + both, beam.lmScore, beam.wordPieces,
                     beam.prevWord);
            for (std::size_t k = 0; k < candidateCount; ++k) {
                const int c = order[k];
                const float s = scores[static_cast<std::size_t>(c)];
                const bool repeat = !beam.prefix.empty() && c == beam.prefix.back();
                if (repeat) {
                    next.add(std::vector<int>(beam.prefix), false, beam.pNonBlank + s, beam.lmScore, beam.wordPieces,
                             beam.prevWord);
                }
                std::vector<int> extended = beam.prefix;
                extended.push_back(c);
                const float x = (repeat ? beam.pBlank : both) + s;
                // A prefix already in the set keeps its own LM fields, so the word step
                // runs only for a new entry.
                if (next.merge(extended, false, x)) continue;
                float wordTerm = 0;
                std::vector<std::string> pieces = beam.wordPieces;
                std::optional<std::string> prevWord = beam.prevWord;
                if (lm != nullptr) {
                    const auto found = vocabulary.find(c);
                    const std::string& piece = found != vocabulary.end() ? found->second : emptyPiece;
                    const std::string_view mark = ASRConstants::sentencePieceWordBoundary;
                    if (piece.starts_with(mark)) {
                        const std::string word = joined(beam.wordPieces);
                        if (!word.empty()) {
                            wordTerm = wordBonus + lmWeight * lm->score(word, prevWord);
                            prevWord = word;
                        }
                        pieces.clear();
                        if (piece.size() > mark.size()) pieces.push_back(piece.substr(mark.size()));
                    } else {
                        pieces.push_back(piece);
                    }
                }
                next.add(std::move(extended), false, x, beam.lmScore + wordTerm, pieces, prevWord);
            }
        }

        auto& hypotheses = next.beams();
        std::vector<float> totals(hypotheses.size());
        std::vector<std::size_t> ranking(hypotheses.size());
        for (std::size_t i = 0; i < hypotheses.size(); ++i) totals[i] = hypotheses[i].total();
        std::iota(ranking.begin(), ranking.end(), std::size_t{0});
        std::stable_sort(ranking.begin(), ranking.end(),
                         [&](std::size_t a, std::size_t b) { return ranksBefore(totals[a], totals[b]); });
        ranking.resize(std::min(keep, ranking.size()));
        auto& kept = current.beams();
        kept.clear();
        for (const std::size_t i : ranking) kept.push_back(std::move(hypotheses[i]));
        current.reindex();
    }

    auto& finalBeams = current.beams();
    if (lm != nullptr) {
        for (CtcBeam& beam : finalBeams) {
            const std::string word = joined(beam.wordPieces);
            if (!word.empty()) beam.lmScore += wordBonus + lmWeight * lm->score(word, beam.prevWord);
        }
    }
    const CtcBeam* best = nullptr;
    for (const CtcBeam& beam : finalBeams) {
        if (best == nullptr || ranksBefore(beam.total(), best->total())) best = &beam;
    }
    if (best == nullptr) return {};
    return decodeCtcTokenIds(best->prefix, vocabulary);
}

std::string ctcBeamSearch(const host::ml::MultiArray& logProbs, const TokenVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates) {
    return ctcBeamSearch(ctcLogProbsFromArray(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId,
                         tokenCandidates);
}

}  // namespace sonavera
