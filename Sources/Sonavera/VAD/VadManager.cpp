/*
 * Runs a recurrent voice-activity network over 16 kHz audio one fixed-size chunk at a time,
 * producing a speech probability and a new recurrent state per chunk. The constructors either load
 * the model through the download store or accept one, and bindInputs creates the input arrays once
 * and wraps them in a reusable feature provider. processAudioSamples walks the audio in chunks,
 * feeding each result's state into the next. processChunk writes context and samples straight into
 * the shared audio array, and runModel fills the state rows, runs the prediction and reads the
 * outputs back. Those shared arrays, the output backings, outputs_ and the non-finite warning flag
 * are all used under callLock_.
 */
#include "Sonavera/VAD/VadManager.hpp"

#include "Host/ML/MLError.hpp"
#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/Shared/ModelNames.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace sonavera {

namespace {

constexpr std::int64_t contextLength = static_cast<std::int64_t>(VadState::contextLength);
constexpr std::int64_t stateLength = static_cast<std::int64_t>(VadState::stateLength);
// The model's audio row holds the previous chunk's context followed by one chunk: 64 + 4,096 =
// 4,160 samples.
constexpr std::int64_t audioInputLength = contextLength + VadManager::chunkSize;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string lowercased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// An output by its exact name, else the first output (in the provider's order) whose
// lower-cased name contains the lower-cased wanted name.
MultiArrayPtr findOutput(const host::ml::OutputFeatures& outputs, std::string_view wanted) {
    // An exact name match wins, so the substring search below runs only for models that name their
    // outputs differently.
    if (const auto& exact = outputs.multiArray(wanted)) {
        return exact;
    }
    const std::string needle = lowercased(wanted);
    for (const auto& name : outputs.featureNames()) {
        // Case-insensitive substring match. "vad_output" would find, for example, "VAD_Output_0".
        // The first match in the provider's order is used.
        if (lowercased(name).find(needle) != std::string::npos) {
            return outputs.multiArray(name);
        }
    }
    return nullptr;
}

// Copies min(count, 128) values into an input row, zero-filling the rest.
void fillRow(MultiArray& array, std::span<const float> values, std::int64_t length) {
    float* row = array.data<float>();
    // Longer state vectors are cut to the row length and shorter ones padded with zeros. This
    // matters because the pooled array still holds the previous chunk's values.
    const auto copied = std::min<std::int64_t>(static_cast<std::int64_t>(values.size()), length);
    std::copy_n(values.data(), copied, row);
    std::fill(row + copied, row + length, 0.0f);
}

}  // namespace

// Delegates with a null model so the input arrays are bound first, then loads from the default
// directory and logs the elapsed time to two decimals.
VadManager::VadManager(VadConfig config, const DownloadUtils::ProgressHandler& progress)
    : VadManager(config, std::shared_ptr<host::ml::Model>{}) {
    const auto start = std::chrono::steady_clock::now();
    loadModel(MLModelConfigurationUtils::defaultModelsDirectory(), progress);
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.2f", secondsSince(start));
    logger_.info(std::string("VAD system initialized in ") + seconds + "s");
}

VadManager::VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
                       const DownloadUtils::ProgressHandler& progress)
    : VadManager(config, std::shared_ptr<host::ml::Model>{}) {
    const auto start = std::chrono::steady_clock::now();
    // The given directory is a cache root; models are looked up beneath its "Models" subfolder.
    loadModel(modelDirectory / "Models", progress);
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.2f", secondsSince(start));
    logger_.info(std::string("VAD system initialized in ") + seconds + "s");
}

VadManager::VadManager(VadConfig config, std::shared_ptr<host::ml::Model> model)
    : config_(config), model_(std::move(model)) {
    // Runs even without a model, so the input arrays exist before any model is attached.
    bindInputs();
    if (model_) {
        logger_.info("VAD initialized with provided model");
    }
}

void VadManager::bindInputs() {
    // Pooled buffers named per role, shaped {1, 4160} for audio and {1, stateLength} for each
    // state. The feature map below refers to these same arrays, so writing into them is enough to
    // feed the next prediction.
    audioInput_ = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, audioInputLength}, MultiArrayDataType::float32);
    hiddenInput_ = memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, stateLength}, MultiArrayDataType::float32);
    cellInput_ = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, stateLength}, MultiArrayDataType::float32);
    inputs_.emplace(host::ml::FeatureMap{{"audio_input", host::ml::FeatureValue(audioInput_)},
                                         {"hidden_state", host::ml::FeatureValue(hiddenInput_)},
                                         {"cell_state", host::ml::FeatureValue(cellInput_)}});
    // Outputs of fixed shape get arrays of their own, written in place on every chunk, so
    // a chunk allocates nothing beyond its result's state.
    if (!model_) {
        return;
    }
    for (const auto& [name, description] : model_->modelDescription().outputDescriptionsByName) {
        const auto& constraint = description.multiArrayConstraint;
        // Flexible outputs get no backing and are left for the prediction to allocate.
        if (constraint && !constraint->isFlexible()) {
            outputBackings_.outputBackings[name] = MultiArray::make(constraint->shape, constraint->dataType);
        }
    }
}

void VadManager::loadModel(const std::filesystem::path& modelsDirectory,
                           const DownloadUtils::ProgressHandler& progress) {
    const std::string file(ModelNames::VAD::sileroVadFile);
    auto models = DownloadUtils::loadModels(Repo::vad, {file}, modelsDirectory, config_.computeUnits, std::nullopt,
                                            progress);
    const auto found = models.find(file);
    // A missing entry and a null model are both treated as a load failure.
    if (found == models.end() || !found->second) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError(VadError::Case::modelLoadingFailed);
    }
    model_ = found->second;
    logger_.info("VAD model loaded successfully");
}

std::vector<VadResult> VadManager::process(const std::filesystem::path& audioFile) {
    const auto samples = audioConverter_.resampleAudioFile(audioFile);
    return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::process(const AudioPCMBuffer& buffer) {
    const auto samples = audioConverter_.resampleBuffer(buffer);
    return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) { return processAudioSamples(samples); }

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
    std::vector<VadResult> results;
    if (samples.empty()) {
        return results;
    }
    // Rounds up, so 10,000 samples give 3 results: 4,096, 4,096 and 1,808 samples.
    results.reserve((samples.size() + chunkSize - 1) / chunkSize);
    // Each call starts from a fresh state, so separate calls never share continuity.
    VadState state = VadState::initial();
    for (std::size_t offset = 0; offset < samples.size(); offset += chunkSize) {
        const auto count = std::min<std::size_t>(chunkSize, samples.size() - offset);
        results.push_back(processChunk(samples.subspan(offset, count), state));
        // Threads the recurrent state and context into the next chunk.
        state = results.back().outputState;
    }
    return results;
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    if (!model_) {
        throw VadError(VadError::Case::notInitialized);
    }
    const auto start = std::chrono::steady_clock::now();
    // Held through runModel, because the input arrays, output backings and outputs_ are shared by
    // every call.
    std::lock_guard lock(callLock_);

    // The fitted chunk is written straight into the model's audio input behind the
    // context, so no fitted copy is made.
    static const VadState initialState = VadState::initial();
    const VadState& state = inputState ? *inputState : initialState;
    float* audio = audioInput_->data<float>();
    // Clearing the whole row leaves zeros wherever the state's context is short and wherever no
    // samples are copied.
    std::fill(audio, audio + audioInputLength, 0.0f);
    std::copy_n(state.context.data(), std::min<std::size_t>(state.context.size(), contextLength), audio);
    float* samples = audio + contextLength;
    const auto copied = std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), chunkSize);
    std::copy_n(chunk.data(), copied, samples);
    // A short chunk is padded with its last sample. A 1,808-sample chunk fills positions
    // 1,808–4,095 with chunk[1807], and an empty chunk stays all zeros.
    if (copied > 0) {
        std::fill(samples + copied, samples + chunkSize, chunk[static_cast<std::size_t>(copied - 1)]);
    }

    VadResult result;
    // The next context is the last 64 samples of the fitted chunk, padding included. It is taken
    // before the model runs, while the row still holds this chunk.
    result.outputState.context.assign(samples + chunkSize - contextLength, samples + chunkSize);
    runModel(state, result.probability, result.outputState.hiddenState, result.outputState.cellState);
    result.processingTime = secondsSince(start);
    // A NaN probability compares false, so it reads as not active.
    result.isVoiceActive = result.probability >= config_.defaultThreshold;
    return result;
}

void VadManager::runModel(const VadState& state, float& probability, std::vector<float>& hidden,
                          std::vector<float>& cell) {
    // A private exception type for missing or short outputs, so those cases log two lines while
    // other failures log one. Every path ends in modelProcessingFailed.
    struct MissingOutput {
        const char* log;
        const char* message;
    };
    try {
        fillRow(*hiddenInput_, state.hiddenState, stateLength);
        fillRow(*cellInput_, state.cellState, stateLength);
        // The prediction writes into outputs_, using the preallocated backings wherever a
        // fixed-shape output has one.
        model_->prediction(*inputs_, outputBackings_, outputs_);

        const auto output = findOutput(outputs_, "vad_output");
        if (!output || output->count() < 1) {
            throw MissingOutput{"No vad output found", "No VAD output"};
        }
        const auto newHidden = findOutput(outputs_, "new_hidden_state");
        if (!newHidden || newHidden->count() < stateLength) {
            throw MissingOutput{"No new hidden state output found", "No new hidden state output"};
        }
        const auto newCell = findOutput(outputs_, "new_cell_state");
        if (!newCell || newCell->count() < stateLength) {
            throw MissingOutput{"No new cell state output found", "No new cell state output"};
        }
        // Read through the arrays' own strides and element types (a float16 network
        // gives its values converted).
        probability = static_cast<float>(output->number(0));
        // The warning is logged at most once per detector; later non-finite chunks pass silently.
        if (!std::isfinite(probability) && !warnedNonFinite_) {
            // Every comparison with NaN is false, so a broken network would pass as
            // silence, unnoticed.
            warnedNonFinite_ = true;
            logger_.warning(std::string("The VAD model gave a speech probability of ") +
                            (std::isnan(probability) ? "NaN" : probability > 0 ? "+inf" : "-inf") +
                            " for a chunk: not a finite number, so no decision on that chunk holds");
        }
        // Exactly stateLength values are read even when an output holds more, so the returned
        // state always has a fixed size.
        hidden.resize(stateLength);
        cell.resize(stateLength);
        for (std::int64_t i = 0; i < stateLength; ++i) {
            hidden[static_cast<std::size_t>(i)] = static_cast<float>(newHidden->number(i));
            cell[static_cast<std::size_t>(i)] = static_cast<float>(newCell->number(i));
        }
    } catch (const MissingOutput& missing) {
        logger_.error(missing.log);
        logger_.error(std::string("Model processing failed: ") + missing.message);
        throw VadError::modelProcessingFailed(missing.message);
    } catch (const std::exception& error) {
        logger_.error(std::string("Model processing failed: ") + error.what());
        throw VadError::modelProcessingFailed(error.what());
    }
}

}  // namespace sonavera
