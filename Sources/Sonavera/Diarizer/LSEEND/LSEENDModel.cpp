/*
 * Implements the per-stream network input and the model wrapper that runs it. LSEENDInput owns the
 * mel features, the decoder mask and an aligned probs tensor, and exposes the six state tensors
 * twice: as named inputs through featureValue and as output backings. A prediction therefore reads
 * the state and overwrites it in the same tensors. A stream calls loadInputs, then
 * LSEENDModel::predict, which runs one locked step and copies the probabilities after the warm-up
 * rows into a dense row-major vector, refusing NaN or infinity.
 */
#include "Sonavera/Diarizer/LSEEND/LSEENDModel.hpp"

#include "Host/ML/MLError.hpp"
#include "Sonavera/Shared/ANEMemory.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/ModelOutputChecks.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"
#include "Sonavera/Shared/Repo.hpp"

#include <algorithm>
#include <cstring>

namespace sonavera {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("LS-EEND Model");
    return instance;
}

// Always throws invalidInputSize, naming the offered element count and the tensor's count.
[[noreturn]] void sizeMismatch(std::size_t offered, std::int64_t expected) {
    throw LSEENDError(LSEENDError::Case::invalidInputSize, "Input size mismatch: new=" + std::to_string(offered) +
                                                               " expected=" + std::to_string(expected));
}

}  // namespace

// Features are 1 x melFrames x nMels and the mask is 1 x chunkSize. Probs are 1 x chunkSize x
// maxSpeakers in an aligned array whose rows may be padded, which predict handles through its
// strides.
LSEENDInput::LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state)
    : chunkSize_(metadata.chunkSize),
      state_(state ? std::move(*state) : LSEENDState::make(metadata)),
      melFeatures_(MultiArray::make({1, metadata.melFrames(), metadata.nMels}, MultiArrayDataType::float32)),
      decoderMask_(MultiArray::make({1, metadata.chunkSize}, MultiArrayDataType::float32)),
      outputProbs_(ANEMemoryUtils::createAlignedArray({1, metadata.chunkSize, metadata.maxSpeakers},
                                                      MultiArrayDataType::float32, false)) {
    // The backings point at state_'s tensors, so they can only be bound once state_ has been
    // built.
    refreshOutputBackings();
}

// Without the refresh, the network would read the new tensors but go on writing its new state into
// the previous ones, and the stream's state would stop advancing.
void LSEENDInput::setState(LSEENDState state) {
    state_ = std::move(state);
    refreshOutputBackings();
}

// For example, with chunkSize 100, 130 becomes 100 and -3 becomes 0.
void LSEENDInput::setWarmupFrames(std::int64_t frames) { warmupFrames_ = std::clamp<std::int64_t>(frames, 0, chunkSize_); }

void LSEENDInput::refreshOutputBackings() {
    // Each "_new" output is bound to the same tensor that featureValue hands out under the name
    // without "_new", which makes the step update the state in place.
    options_.outputBackings = {{"probs", outputProbs_},
                               {"enc_kv_new", state_.encRetKv},
                               {"enc_scale_new", state_.encRetScale},
                               {"enc_conv_cache_new", state_.encConvCache},
                               {"cnn_window_new", state_.cnnWindow},
                               {"dec_kv_new", state_.decRetKv},
                               {"dec_scale_new", state_.decRetScale}};
}

void LSEENDInput::loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                             std::optional<std::int64_t> warmupFrames) {
    if (static_cast<std::int64_t>(decoderMask.size()) != decoderMask_->count()) {
        sizeMismatch(decoderMask.size(), decoderMask_->count());
    }
    std::copy(decoderMask.begin(), decoderMask.end(), decoderMask_->data<float>());
    if (static_cast<std::int64_t>(melFeatures.size()) != melFeatures_->count()) {
        sizeMismatch(melFeatures.size(), melFeatures_->count());
    }
    std::copy(melFeatures.begin(), melFeatures.end(), melFeatures_->data<float>());
    // Zeros are counted anywhere in the mask, not only at its start. For example, the mask [0, 0,
    // 1, 1] gives 2 warm-up frames.
    if (!warmupFrames) {
        // == 0 holds for negative zero too.
        warmupFrames = std::count_if(decoderMask.begin(), decoderMask.end(), [](float v) { return v == 0.0f; });
    }
    setWarmupFrames(*warmupFrames);
}

// These must match the names featureValue answers, or the model would see an input it cannot
// fetch.
std::vector<std::string> LSEENDInput::featureNames() const {
    return {"cnn_window", "dec_kv", "dec_scale", "enc_conv_cache", "enc_kv", "enc_scale", "features", "valid_mask"};
}

std::optional<host::ml::FeatureValue> LSEENDInput::featureValue(std::string_view name) const {
    const MultiArrayPtr* array = nullptr;
    if (name == "features") array = &melFeatures_;
    else if (name == "valid_mask") array = &decoderMask_;
    else if (name == "enc_kv") array = &state_.encRetKv;
    else if (name == "enc_scale") array = &state_.encRetScale;
    else if (name == "enc_conv_cache") array = &state_.encConvCache;
    else if (name == "cnn_window") array = &state_.cnnWindow;
    else if (name == "dec_kv") array = &state_.decRetKv;
    else if (name == "dec_scale") array = &state_.decRetScale;
    // An unknown name yields no value rather than an error.
    if (!array) return std::nullopt;
    return host::ml::FeatureValue(*array);
}

LSEENDModel::LSEENDModel(const std::filesystem::path& bundle, host::ml::ComputeUnits computeUnits)
    : LSEENDModel(host::ml::Model::load(bundle, host::ml::ModelConfiguration{computeUnits, false})) {}

LSEENDModel::LSEENDModel(std::shared_ptr<host::ml::Model> model) : model_(std::move(model)) {
    // The configuration is a JSON string stored under "config" in the bundle's metadata. It is
    // validated before any LSEENDInput is sized from it.
    const auto& metadata = model_->modelDescription().metadata;
    const auto config = metadata.find("config");
    if (config == metadata.end()) {
        throw LSEENDError(LSEENDError::Case::initializationFailed, "No `config` found in model metadata");
    }
    metadata_ = LSEENDMetadata::decode(config->second);
    metadata_.validate();
}

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHub(ModelNames::LSEEND::Variant variant,
                                                      ModelNames::LSEEND::StepSize step,
                                                      std::optional<std::filesystem::path> cacheDirectory,
                                                      host::ml::ComputeUnits computeUnits,
                                                      const DownloadUtils::ProgressHandler&) {
    // When a cache folder is passed, it is used as it stands; the default folder is created like
    // any other.
    const std::filesystem::path root =
        cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    std::filesystem::create_directories(root);
    const Repo repo = ModelNames::LSEEND::repo(variant);
    const std::filesystem::path repoFolder = root / repo.folderName();
    const std::string fileName = ModelNames::LSEEND::fileName(variant, step);
    const std::string relative = repo.subPath() ? std::string(*repo.subPath()) + "/" + fileName : fileName;
    const std::filesystem::path modelFolder = repoFolder / relative;
    std::error_code error;
    // symlink_status with an error code reports a missing path as not existing instead of
    // throwing. A symlink counts as present even if its target is gone.
    if (!std::filesystem::exists(std::filesystem::symlink_status(modelFolder, error))) {
        logger().info("Models not found in cache at " + modelFolder.string() + "; downloading " + relative + "\u2026");
        DownloadUtils::downloadSubdirectory(repo, relative, repoFolder);
    }
    // The download can return without producing the folder, so presence is checked again before
    // loading.
    if (!std::filesystem::exists(std::filesystem::symlink_status(modelFolder, error))) {
        throw LSEENDError(LSEENDError::Case::initializationFailed,
                          "HF download completed but mlmodelc missing at " + modelFolder.string() +
                              ". Expected HF path: " + relative);
    }
    return std::make_shared<LSEENDModel>(modelFolder, computeUnits);
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
    // One lock per model, so streams sharing a model take turns. Each stream's outputs_ and
    // options_ are reused inside the lock.
    std::lock_guard lock(lock_);
    model_->prediction(input, input.options_, input.outputs_);
    const std::int64_t chunk = metadata_.chunkSize;
    const std::int64_t speakers = metadata_.maxSpeakers;
    // The warm-up is clamped again here because predict reads the field directly.
    const std::int64_t warmup = std::clamp<std::int64_t>(input.warmupFrames_, 0, chunk);
    const std::int64_t valid = chunk - warmup;
    // When every row is warm-up, the result is empty, but the state has still advanced.
    if (valid < 1 || speakers < 1) return {};
    const auto& probs = *input.outputProbs_;
    const auto& strides = probs.strides();
    // Rows are copied with memcpy, which needs each row's speaker values to be contiguous.
    if (strides.back() != 1) {
        throw LSEENDError(LSEENDError::Case::inferenceFailed,
                          "Probs innermost stride must be 1. CoreML model produced strides: " +
                              host::ml::shapeText(strides) + ".");
    }
    // The row stride may exceed maxSpeakers because of alignment padding. For example, with chunk
    // 8, warm-up 3, 4 speakers and row stride 16, it copies 5 rows of 4 floats from offsets 48,
    // 64, 80, 96 and 112 into a 20-float vector.
    const std::int64_t rowStride = strides[1];
    std::vector<float> rows(static_cast<std::size_t>(valid * speakers));
    const float* source = probs.data<float>() + warmup * rowStride;
    for (std::int64_t r = 0; r < valid; ++r) {
        std::memcpy(rows.data() + r * speakers, source + r * rowStride, static_cast<std::size_t>(speakers) * sizeof(float));
    }
    // A NaN passes no threshold: the speech would vanish from the timeline unnoticed.
    if (auto text = nonFiniteOutputText("LS-EEND model", *model_, "probs", rows))
        throw LSEENDError(LSEENDError::Case::inferenceFailed, *text);
    return rows;
}

}  // namespace sonavera
