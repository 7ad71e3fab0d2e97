#pragma once

// Text from the per-frame output of a CTC model: greedy best-class decoding and prefix
// beam search with an optional word language model. Pure functions; any thread.

#include "Sonavera/ASR/Parakeet/ASRConfig.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace host::ml {
class MultiArray;
}

namespace sonavera {

class ARPALanguageModel;

// Frames in time order, one natural-log score per class.
using CtcLogProbs = std::vector<std::vector<float>>;

// Pieces of the ids joined, "▁" turned into spaces, blank characters trimmed at both ends
// (line breaks kept). Ids without a piece are dropped.
std::string decodeCtcTokenIds(std::span<const int> ids, const TokenVocabulary& vocabulary);

// Best class per frame (lowest index on ties, NaN never wins), repeats collapsed, blanks
// dropped. A blank id outside the classes never matches. Empty frames are skipped.
std::string ctcGreedyDecode(const CtcLogProbs& logProbs, const TokenVocabulary& vocabulary, int blankId);
// The same over a float32 array [batch, frames, classes, ...], first batch entry, read
// through its strides. Throws ASRError::processingFailed for fewer than three dimensions
// or another element type.
std::string ctcGreedyDecode(const host::ml::MultiArray& logProbs, const TokenVocabulary& vocabulary, int blankId);

// ln(e^a + e^b) in single precision; −∞ is the identity.
float logAddExp(float a, float b);

// One prefix hypothesis of the beam search.
struct CtcBeam {
    std::vector<int> prefix;
    float pBlank = 0;
    float pNonBlank = 0;
    float lmScore = 0;
    std::vector<std::string> wordPieces;
    std::optional<std::string> prevWord;

    float totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }
    float total() const { return totalAcoustic() + lmScore; }
    std::optional<int> lastToken() const {
        if (prefix.empty()) return std::nullopt;
        return prefix.back();
    }
};

// Prefix beam search. With `lm`, every completed word (and the pending word at the end)
// adds wordBonus + lmWeight × score. The number of classes is the first frame's length;
// shorter frames read missing classes as −∞. Negative beamWidth or tokenCandidates act as
// 0. NaN totals sort last and never win.
std::string ctcBeamSearch(const CtcLogProbs& logProbs, const TokenVocabulary& vocabulary, const ARPALanguageModel* lm,
                          int beamWidth, float lmWeight, float wordBonus, int blankId, int tokenCandidates);
// Array form: the array is read as in ctcGreedyDecode (same errors), then searched.
std::string ctcBeamSearch(const host::ml::MultiArray& logProbs, const TokenVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates);

// The float32 array [batch, frames, classes, ...] as list-form frames (first batch entry),
// read through its strides. Throws as ctcGreedyDecode.
CtcLogProbs ctcLogProbsFromArray(const host::ml::MultiArray& logProbs);

}  // namespace sonavera
