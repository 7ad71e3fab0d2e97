// Shared model sets: loading one folder for many recognisers, fetching a variant from
// the hub, and readying a recogniser from a set.

#include "Host/FileSystem/FileSystem.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManagerImpl.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"
#include "Sonavera/Shared/Repo.hpp"

#include <cctype>
#include <system_error>

namespace sonavera {

namespace fs = std::filesystem;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;

namespace {

// The default for shared sets is CPU plus Neural Engine, with low-precision GPU accumulation
// allowed.
host::ml::ModelConfiguration defaultSharedConfiguration() {
    host::ml::ModelConfiguration configuration;
    configuration.computeUnits = host::ml::ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

// Loads the compiled entry, else prepares the package into the private temporary folder,
// loads it and deletes the prepared copy (the set keeps nothing on disk). Null when
// neither is there.
NemotronModelPtr loadEntry(const fs::path& folder, const std::string& compiled, const std::string& package,
                           const host::ml::ModelConfiguration& configuration, const AppLogger* logger) {
    // A compiled .mlmodelc is preferred and loaded directly, with no preparation step.
    if (entryExists(folder / compiled)) {
        auto model = host::ml::Model::load(folder / compiled, configuration);
        if (logger) logger->info("Loaded shared " + compiled);
        return model;
    }
    if (!entryExists(folder / package)) return nullptr;
    // The prepared model's parent folder is removed whether loading succeeds or throws.
    const fs::path prepared = host::ml::compileModel(folder / package);
    NemotronModelPtr model;
    try {
        model = host::ml::Model::load(prepared, configuration);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(prepared.parent_path(), ignored);
        throw;
    }
    std::error_code ignored;
    fs::remove_all(prepared.parent_path(), ignored);
    if (logger) logger->info("Compiled + loaded shared " + package);
    return model;
}

// Required entries: unlike loadEntry, a folder with neither form throws instead of returning null.
NemotronModelPtr loadShared(const fs::path& folder, const std::string& compiled, const std::string& package,
                            const host::ml::ModelConfiguration& configuration) {
    auto model = loadEntry(folder, compiled, package, configuration, nullptr);
    if (!model)
        throw ASRError::processingFailed("Neither " + compiled + " nor " + package + " found in " + folder.string());
    return model;
}

}  // namespace

// Reads and validates metadata.json, loads the required preprocessor and encoder, then the
// optional decode models. It checks that at least one decode path exists and builds the tokenizer.
// The set is meant to be handed to many recognisers through loadFromShared.
SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::preloadShared(
    const fs::path& folder, std::optional<host::ml::ModelConfiguration> configuration) {
    const AppLogger logger("NemotronMultilingualStreaming");
    const auto base = configuration.value_or(defaultSharedConfiguration());
    logger.info("Preloading shared Nemotron multilingual models from " + folder.string() + "...");
    const fs::path metadata = folder / "metadata.json";
    if (!entryExists(metadata)) throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
    SharedNemotronMultilingualModels set;
    set.config = NemotronMultilingualStreamingConfig::fromFile(metadata);
    validateNemotronMultilingualConfig(set.config);
    logger.info("Loaded multilingual config: " + std::to_string(set.config.chunkMs) + "ms chunks, vocab=" +
                std::to_string(set.config.vocabSize) + ", " + std::to_string(set.config.numPrompts) + " prompts");

    set.preprocessor = loadShared(folder, "preprocessor.mlmodelc", "preprocessor.mlpackage", base);
    set.encoder = loadShared(folder, "encoder.mlmodelc", "encoder.mlpackage", base);
    // The encoder counts as stateful only when the platform supports model states and the model
    // declares some. The state itself is made per recogniser in loadFromShared.
    if (modelStatesSupported() && !set.encoder->modelDescription().stateNames.empty()) {
        set.encoderIsStateful = true;
        logger.info("Encoder has MLState \u2014 per-stream state will be allocated on consumer init");
    }
    const auto optional = [&](const std::string& name, const host::ml::ModelConfiguration& configuration) {
        return loadEntry(folder, name + ".mlmodelc", name + ".mlpackage", configuration, &logger);
    };
    set.decoder = optional("decoder", base);
    set.joint = optional("joint", base);
    // Fused decoders are tried in order: decoder_joint_argmax, then decoder_joint_noencproj, then
    // decoder_joint. At most one of the three is loaded.
    set.decoderJointArgmax = optional("decoder_joint_argmax", base);
    if (!set.decoderJointArgmax) set.decoderJointNoEncProj = optional("decoder_joint_noencproj", base);
    if (!set.decoderJointArgmax && !set.decoderJointNoEncProj) set.decoderJoint = optional("decoder_joint", base);
    // This one model may get a different compute-unit configuration, taken from
    // computeUnitOverride with the SONAVERA_JOINT_BATCHED_CU variable.
    set.jointNoEncProjBatched =
        optional("joint_noencproj_batched", computeUnitOverride("SONAVERA_JOINT_BATCHED_CU", base, logger));

    const bool fused = set.decoderJointArgmax || set.decoderJointNoEncProj || set.decoderJoint;
    const bool bare = set.decoder && set.joint;
    // A set needs a fused decoder or both bare decoder and joint.
    if (!fused && !bare)
        throw ASRError::processingFailed("No decode path in " + folder.string() +
                                         ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + "
                                         "joint.mlmodelc.");
    // The batched joint is usable only together with both bare models, so a set with it but
    // without them is refused.
    if (set.jointNoEncProjBatched && !bare)
        throw ASRError::processingFailed(
            "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 needs both. "
            "Either add them or remove the smart-spec asset.");
    if (!set.jointNoEncProjBatched && !set.decoder && !set.joint)
        logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");

    set.tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(folder / "tokenizer.json",
                                                                          set.config.langTagTokenIds);
    logger.info("Shared models preload complete \u2014 ready for N consumers");
    set.mlConfiguration = base;
    return set;
}

// Rebinds this recogniser to a shared set under operation_: the models are shared, while token
// state, encoder state, options and buffers are made fresh.
void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& shared) {
    const std::lock_guard operation(operation_);
    // A set is validated when it is preloaded; checked again so a recogniser never holds
    // 32-bit fields it cannot represent.
    const auto blank = nemotronInt32(shared.config.blankIdx, "blank_idx");
    const auto prompt = nemotronInt32(shared.config.defaultPromptId, "default_prompt_id");
    {
        // These fields are read elsewhere under mutex_, so they are swapped together while it is
        // held.
        const std::lock_guard guard(mutex_);
        mlConfiguration_ = shared.mlConfiguration;
        config_ = shared.config;
        currentPromptId_ = prompt;
        tokenizer_ = shared.tokenizer;
    }
    // Decoding of the new stream starts from the blank token.
    lastToken_ = blank;
    preprocessor_ = shared.preprocessor;
    encoder_ = shared.encoder;
    decoder_ = shared.decoder;
    joint_ = shared.joint;
    decoderJoint_ = shared.decoderJoint;
    decoderJointArgmax_ = shared.decoderJointArgmax;
    decoderJointNoEncProj_ = shared.decoderJointNoEncProj;
    jointNoEncProjBatched_ = shared.jointNoEncProjBatched;
    // K is read from dimension 1 of the model's encoder_proj input. For example, a shape of [1, 4,
    // …] gives K = 4. With no such input or a non-positive size, the previous value stays.
    if (jointNoEncProjBatched_) {
        const auto& inputs = jointNoEncProjBatched_->modelDescription().inputDescriptionsByName;
        const auto input = inputs.find("encoder_proj");
        if (input != inputs.end() && input->second.multiArrayConstraint &&
            input->second.multiArrayConstraint->shape.size() >= 2 && input->second.multiArrayConstraint->shape[1] > 0)
            jointNoEncProjBatchedK_ = input->second.multiArrayConstraint->shape[1];
    }
    // A state left by an earlier set's stateful encoder would otherwise send this set's
    // stateless encoder down the stateful path.
    if (shared.encoderIsStateful && modelStatesSupported())
        encoderState_ = std::shared_ptr<host::ml::State>(encoder_->makeState());
    else
        encoderState_.reset();
    resetStatesLocked();
    makeOptionsAndBuffers(false);
    logger_.info("Nemotron multilingual manager initialized from shared models (" + std::to_string(config_.chunkMs) +
                 "ms chunks).");
}

// Case-insensitive prefix match on the code. For example, "PT-br" lowers to "pt-br" and maps to
// "latin"; any code without one of these prefixes, the empty one included, maps to "multilingual".
std::string StreamingNemotronMultilingualAsrManager::languageDirectory(std::string_view languageCode) {
    std::string lowered(languageCode);
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string_view prefix : {"en", "es", "fr", "it", "pt", "de"}) {
        if (lowered.starts_with(prefix)) return "latin";
    }
    return "multilingual";
}

fs::path StreamingNemotronMultilingualAsrManager::downloadVariant(std::string_view languageCode, std::int64_t chunkMs,
                                                                 std::optional<fs::path> base,
                                                                 const DownloadUtils::ProgressHandler& progress) {
    const AppLogger logger("NemotronMultilingualStreaming");
    // For example, ("fr", 160) gives the variant "latin/160ms" under the repository folder.
    const std::string variant = languageDirectory(languageCode) + "/" + std::to_string(chunkMs) + "ms";
    const fs::path root = base.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const fs::path repository = root / Repo(Repo::nemotronMultilingual).folderName();
    const fs::path folder = repository / variant;
    // A folder counts as cached only by whether its metadata.json exists.
    if (entryExists(folder / "metadata.json")) {
        logger.info("Using cached multilingual variant at " + folder.string());
        return folder;
    }
    logger.info("Downloading multilingual variant " + variant + " (.mlmodelc only)...");
    // The predicate flags every path containing ".mlpackage"; the log line above states that only
    // .mlmodelc entries are fetched.
    DownloadUtils::downloadSubdirectory(Repo::nemotronMultilingual, variant, repository, progress,
                                        [](const std::string& path) { return path.find(".mlpackage") != std::string::npos; });
    // The folder is returned without a further check; preloadShared throws if metadata.json is
    // still absent.
    return folder;
}

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared(
    std::string_view languageCode, std::int64_t chunkMs, std::optional<fs::path> base,
    std::optional<host::ml::ModelConfiguration> configuration, const DownloadUtils::ProgressHandler& progress) {
    // Download or cache lookup comes first, then the folder is loaded as a shared set with the
    // given or default configuration.
    const auto folder = downloadVariant(languageCode, chunkMs, std::move(base), progress);
    return preloadShared(folder, configuration);
}

}  // namespace sonavera
