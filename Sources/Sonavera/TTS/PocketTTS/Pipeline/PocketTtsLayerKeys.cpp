/*
 * Finds a model's per-layer output names from its description alone. Each multi-array output is
 * placed by its exact declared shape into the cache, position, transformer or EOS slot. Caches and
 * positions are then put into layer order by a number parsed from their names, and their counts
 * are checked against the expected layer count. Only the FlowLM kind also needs the transformer
 * and EOS outputs. Failures are thrown as DiscoveryError, whose factories build the message and
 * record the case and model name.
 */
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"

#include "Host/ML/Model.hpp"
#include "Host/Text/Text.hpp"

#include <algorithm>
#include <limits>

namespace sonavera {

namespace {

using Shape = std::vector<std::int64_t>;

// A decimal integer with an optional sign; none for anything else or an overflow.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone sign or empty text is not a number.
    if (text.empty()) return std::nullopt;
    constexpr std::int64_t maximum = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // The overflow test runs before multiplying: with value 922337203685477580, digit 8 fails
        // since (max − 8) / 10 is 922337203685477579, while 7 passes. So "9223372036854775807"
        // parses and one more is refused, and a negative value can never reach the int64 minimum.
        if (value > (maximum - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::shapeMismatch(std::string modelName,
                                                                                     std::int64_t expectedLayers,
                                                                                     std::int64_t actualCaches) {
    std::string text = "PocketTTS layer-key discovery on " + modelName + ": expected " +
                       std::to_string(expectedLayers) + " cache outputs, found " + std::to_string(actualCaches);
    return {Case::shapeMismatch, std::move(modelName), std::move(text)};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::positionMismatch(std::string modelName,
                                                                                        std::int64_t cacheCount,
                                                                                        std::int64_t positionCount) {
    std::string text = "PocketTTS layer-key discovery on " + modelName + ": " + std::to_string(cacheCount) +
                       " cache outputs but " + std::to_string(positionCount) + " position outputs";
    return {Case::positionMismatch, std::move(modelName), std::move(text)};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::missingFlowLMOutputs(std::string modelName,
                                                                                            bool hasTransformer,
                                                                                            bool hasEos) {
    std::string text = "PocketTTS " + modelName + " missing flowlm outputs (transformer=" + boolText(hasTransformer) +
                       ", eos=" + boolText(hasEos) + ")";
    return {Case::missingFlowLMOutputs, std::move(modelName), std::move(text)};
}

std::optional<std::int64_t> PocketTtsLayerKeys::cacheLayerIndex(std::string_view name) {
    constexpr std::string_view prefix = "new_cache_";
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    const auto underscore = rest.find('_');
    if (underscore == std::string_view::npos) return std::nullopt;
    const auto number = parseInteger(rest.substr(0, underscore));
    if (!number) return std::nullopt;
    // Integer division maps N = 1 and 2 to layer 0, 3 and 4 to layer 1, and so on; "new_cache_5_k"
    // gives 2. A name without '_' after the number gives none.
    return (*number - 1) / 2;
}

std::optional<std::int64_t> PocketTtsLayerKeys::trailingNumber(std::string_view name) {
    const std::vector<std::size_t> bounds = host::Text::graphemeBoundaries(name);
    std::size_t start = name.size();
    // Walks grapheme clusters backward while each one's first scalar is numeric, so start ends at
    // the first character of the trailing numeric run; "position12" puts start at the '1'.
    for (std::size_t i = bounds.size() - 1; i > 0; --i) {
        const std::string_view character = name.substr(bounds[i - 1], bounds[i] - bounds[i - 1]);
        const auto first = host::Text::firstScalar(character);
        if (!first || !host::Text::hasNumericType(*first)) break;
        start = bounds[i - 1];
    }
    if (start == name.size()) return std::nullopt;
    const std::string_view run = name.substr(start);
    // A run containing a non-ASCII numeric character, or a digit carrying a combining mark, is
    // refused instead of parsed.
    if (!std::all_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return parseInteger(run);
}

void PocketTtsLayerKeys::sortByKey(std::vector<std::string>& names,
                                   std::optional<std::int64_t> (*key)(std::string_view name)) {
    constexpr std::int64_t last = std::numeric_limits<std::int64_t>::max();
    std::vector<std::pair<std::int64_t, std::string>> keyed;
    keyed.reserve(names.size());
    for (std::string& name : names) {
        // A missing key becomes the int64 maximum so such names sort last; pairs compare the name
        // after the key, so equal keys fall in name order.
        const std::int64_t value = key(name).value_or(last);
        keyed.emplace_back(value, std::move(name));
    }
    std::stable_sort(keyed.begin(), keyed.end());
    names.clear();
    for (auto& entry : keyed) names.push_back(std::move(entry.second));
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const host::ml::ModelDescription& description, ModelKind kind,
                                                std::int64_t expectedLayers, const std::string& modelName) {
    static const Shape cacheShape = {2, 1, 512, 16, 64};
    static const Shape positionShape = {1};
    static const Shape transformerShape = {1, 1, 1024};
    static const Shape eosShape = {1, 1, 1};
    PocketTtsLayerKeys keys;
    std::optional<std::string> transformer;
    std::optional<std::string> eos;
    for (const std::string& name : description.outputNames) {
        // at throws std::out_of_range when a listed output has no description.
        const auto& feature = description.outputDescriptionsByName.at(name);
        if (!feature.multiArrayConstraint) continue;
        const Shape& shape = feature.multiArrayConstraint->shape;
        // Shapes must match exactly, and outputs of any other shape or without a multi-array
        // constraint are ignored. If several outputs share the transformer or EOS shape, the last
        // one listed wins.
        if (shape == cacheShape) {
            keys.cacheKeys.push_back(name);
        } else if (shape == positionShape) {
            keys.positionKeys.push_back(name);
        } else if (shape == transformerShape) {
            transformer = name;
        } else if (shape == eosShape) {
            eos = name;
        }
    }
    sortByKey(keys.cacheKeys, cacheLayerIndex);
    sortByKey(keys.positionKeys, trailingNumber);
    const auto caches = static_cast<std::int64_t>(keys.cacheKeys.size());
    const auto positions = static_cast<std::int64_t>(keys.positionKeys.size());
    // The cache count is checked first, so by the position check it already equals expectedLayers,
    // and passing expectedLayers as the cache count in that message is accurate.
    if (caches != expectedLayers) throw DiscoveryError::shapeMismatch(modelName, expectedLayers, caches);
    if (positions != expectedLayers) throw DiscoveryError::positionMismatch(modelName, expectedLayers, positions);
    // A conditioning model returns without transformer or EOS names even when such outputs were
    // found.
    if (kind == ModelKind::conditioning) return keys;
    if (!transformer || !eos) {
        throw DiscoveryError::missingFlowLMOutputs(modelName, transformer.has_value(), eos.has_value());
    }
    keys.transformerOut = std::move(transformer);
    keys.eosLogit = std::move(eos);
    return keys;
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const host::ml::Model& model, ModelKind kind,
                                                std::int64_t expectedLayers, const std::string& modelName) {
    return discover(model.modelDescription(), kind, expectedLayers, modelName);
}

}  // namespace sonavera
