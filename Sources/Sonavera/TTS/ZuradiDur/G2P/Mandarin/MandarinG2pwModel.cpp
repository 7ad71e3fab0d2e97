/*
 * Runs the polyphone network once per target character and picks, for that character, the catalog
 * candidate with the highest logit. disambiguate tokenizes the characters once, maps each
 * character position to its token position, and calls runOne for each valid target. runOne packs
 * the four int32 inputs and reads the "logits" output. A mutex serialises use of the model and the
 * tokenizer across callers.
 */
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinG2pwModel.hpp"

#include "Sonavera/TTS/ZuradiDur/ZuradiDurStage.hpp"

#include <limits>

namespace sonavera {

using host::ml::FeatureValue;
using host::ml::MultiArrayPtr;

namespace {

// Checks that the element count matches the shape before building the array. For example, shape
// {1, 7} needs exactly 7 values; 6 values throw shapeMismatch.
MultiArrayPtr makeInt32Array(const std::vector<std::int32_t>& values, const host::ml::Shape& shape) {
    std::int64_t product = 1;
    for (const std::int64_t d : shape) product *= d;
    if (product != static_cast<std::int64_t>(values.size())) {
        throw MandarinG2pwModel::InferenceError::shapeMismatch("expected " + std::to_string(product) +
                                                               " elements for shape " + host::ml::shapeText(shape) +
                                                               ", got " + std::to_string(values.size()));
    }
    return ZuradiDurArrays::int32Array(shape, values);
}

}  // namespace

MandarinG2pwModel::MandarinG2pwModel(std::shared_ptr<host::ml::Model> model, MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, std::int64_t maxLength)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)), maxLength_(maxLength) {}

std::vector<float> MandarinG2pwModel::runOne(const MandarinBertTokenizer::Encoded& encoded,
                                             std::int64_t targetPosition) const {
    // Every token input has the shape [1, L], where L is the encoded length; the target position
    // is a one-element array.
    const host::ml::Shape shape{1, static_cast<std::int64_t>(encoded.inputIds.size())};
    // The position is narrowed to int32 below, so larger values are rejected instead of wrapping.
    if (targetPosition > std::numeric_limits<std::int32_t>::max()) {
        throw InferenceError::shapeMismatch("target position " + std::to_string(targetPosition) + " exceeds Int32");
    }
    host::ml::FeatureMap inputs{
        {"input_ids", FeatureValue(makeInt32Array(encoded.inputIds, shape))},
        {"attention_mask", FeatureValue(makeInt32Array(encoded.attentionMask, shape))},
        {"token_type_ids", FeatureValue(makeInt32Array(encoded.tokenTypeIds, shape))},
        {"target_position", FeatureValue(makeInt32Array({static_cast<std::int32_t>(targetPosition)}, {1}))},
    };
    const host::ml::OutputFeatures outputs = model_->prediction(host::ml::DictionaryFeatureProvider(std::move(inputs)));
    const MultiArrayPtr& logits = outputs.multiArray("logits");
    if (!logits) throw InferenceError::missingOutput("logits");
    return ZuradiDurArrays::readFloats(*logits);
}

std::map<std::int64_t, std::string> MandarinG2pwModel::disambiguate(const std::vector<std::string>& characters,
                                                                    const std::vector<std::int64_t>& targets) {
    std::map<std::int64_t, std::string> chosen;
    // Returns early without taking the lock or running the tokenizer.
    if (targets.empty()) return chosen;
    std::lock_guard lock(mutex_);
    // Encoded once for all targets, so each target costs one network run but no re-tokenisation.
    const MandarinBertTokenizer::Encoded encoded = tokenizer_.encode(characters, maxLength_);
    for (const std::int64_t p : targets) {
        // Skips positions outside the characters, and also positions the encoding does not cover,
        // such as characters cut off by maxLength_.
        if (p < 0 || p >= static_cast<std::int64_t>(characters.size()) ||
            p >= static_cast<std::int64_t>(encoded.tokenPositionForChar.size())) {
            continue;
        }
        const std::vector<std::int64_t>* candidates = catalog_.candidates(characters[static_cast<std::size_t>(p)]);
        if (!candidates || candidates->empty()) continue;
        const std::vector<float> scores = runOne(encoded, encoded.tokenPositionForChar[static_cast<std::size_t>(p)]);
        // An argmax over the candidate indices only. Indices outside the logits are ignored, and
        // on a tie the earlier candidate is kept. If no candidate is in range, the first candidate
        // is used.
        std::int64_t best = candidates->front();
        float bestScore = -std::numeric_limits<float>::infinity();
        for (const std::int64_t c : *candidates) {
            if (c < 0 || c >= static_cast<std::int64_t>(scores.size())) continue;
            if (scores[static_cast<std::size_t>(c)] > bestScore) {
                bestScore = scores[static_cast<std::size_t>(c)];
                best = c;
            }
        }
        // An index the catalog cannot label leaves that position out of the result.
        if (const auto label = catalog_.bopomofo(best)) chosen[p] = *label;
    }
    return chosen;
}

}  // namespace sonavera
