/*
 * Pairs each state input of the Mimi decoder with the output whose value is fed back into it on
 * the next call, working from the model description alone. discover first finds the audio output
 * by its exact [1, 1, 1920] shape, then records every multi-array input but "latent" as state. It
 * then walks the fixed name list in order: an output with the input's own name wins, otherwise
 * outputs of the same shape are handed out one by one in trailing-number order. Every failure
 * throws a DiscoveryError, whose factories also build its message.
 */
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsMimiKeys.hpp"

#include "Host/ML/Model.hpp"
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"

namespace sonavera {

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::unmatchedStateInput(
    std::string name, std::vector<std::int64_t> shape) {
    // The text is built first because the return below moves name and shape into the error.
    std::string text = "PocketTTS Mimi decoder: no output of shape " + host::ml::shapeText(shape) +
                       " for state input '" + name + "'";
    return {Case::unmatchedStateInput, std::move(name), std::move(shape), std::move(text)};
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::missingAudioOutput() {
    return {Case::missingAudioOutput, {}, {}, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output"};
}

const std::array<std::string_view, 24>& PocketTtsMimiKeys::stateInputNames() {
    // Built once on first call. discover walks this order, so it decides which same-shaped output
    // each input gets and the order of stateMapping.
    static const std::array<std::string_view, 24> names = {
        "upsample_partial", "attn0_cache",      "attn0_offset",     "attn1_cache",      "attn1_offset",
        "conv0_prev",       "conv0_first",      "convtr0_partial",  "res0_conv0_prev",  "res0_conv0_first",
        "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial",  "res1_conv0_prev",  "res1_conv0_first",
        "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial",  "res2_conv0_prev",  "res2_conv0_first",
        "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev",  "conv_final_first"};
    return names;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const host::ml::ModelDescription& description) {
    static const std::vector<std::int64_t> audioShape = {1, 1, 1920};
    PocketTtsMimiKeys keys;
    bool foundAudio = false;
    for (const std::string& name : description.outputNames) {
        const auto& feature = description.outputDescriptionsByName.at(name);
        // Shapes must match element for element. The first such output in description order is
        // taken and any later one counts as an ordinary output.
        if (feature.multiArrayConstraint && feature.multiArrayConstraint->shape == audioShape) {
            keys.audioOutput = name;
            foundAudio = true;
            break;
        }
    }
    if (!foundAudio) throw DiscoveryError::missingAudioOutput();

    for (const std::string& name : description.inputNames) {
        const auto& feature = description.inputDescriptionsByName.at(name);
        // Inputs without a multi-array constraint are skipped. Inputs missing from stateInputNames
        // still land in stateShapes but get no pairing below.
        if (name != "latent" && feature.multiArrayConstraint) {
            keys.stateShapes.emplace(name, feature.multiArrayConstraint->shape);
        }
    }

    std::map<std::string, std::string, std::less<>> direct;
    std::map<std::vector<std::int64_t>, std::vector<std::string>> groups;
    for (const std::string& name : description.outputNames) {
        if (name == keys.audioOutput) continue;
        // A same-named output is kept out of the shape groups so it can never be handed to another
        // input.
        if (keys.stateShapes.contains(name)) {
            direct.emplace(name, name);
            continue;
        }
        const auto& feature = description.outputDescriptionsByName.at(name);
        if (feature.multiArrayConstraint) groups[feature.multiArrayConstraint->shape].push_back(name);
    }
    // Sorting each group gives a fixed order for handing out outputs of equal shape, whatever
    // order the description lists them in.
    for (auto& entry : groups) PocketTtsLayerKeys::sortByKey(entry.second, PocketTtsLayerKeys::trailingNumber);
    // Per shape, how many outputs of that group are already taken. operator[] starts a new shape
    // at 0.
    std::map<std::vector<std::int64_t>, std::size_t> nextFree;

    for (const std::string_view input : stateInputNames()) {
        const auto shape = keys.stateShapes.find(std::string(input));
        // Names the model lacks are skipped, so stateMapping can hold fewer than 24 pairs.
        if (shape == keys.stateShapes.end()) continue;
        if (direct.contains(input)) {
            keys.stateMapping.push_back({std::string(input), std::string(input)});
            continue;
        }
        const auto group = groups.find(shape->second);
        std::size_t& used = nextFree[shape->second];
        // Throws when no output has this shape, or when the group runs out: two state inputs of
        // one shape but a single free output of it fail on the second input.
        if (group == groups.end() || used >= group->second.size()) {
            throw DiscoveryError::unmatchedStateInput(std::string(input), shape->second);
        }
        keys.stateMapping.push_back({std::string(input), group->second[used++]});
    }
    return keys;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const host::ml::Model& model) {
    return discover(model.modelDescription());
}

}  // namespace sonavera
