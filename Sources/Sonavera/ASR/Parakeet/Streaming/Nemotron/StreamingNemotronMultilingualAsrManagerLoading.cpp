// Model loading, bundle location, compute units, prediction options and warm-up.

#include "Host/FileSystem/FileSystem.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManagerImpl.hpp"
#include "Sonavera/Shared/ASRError.hpp"

#include <cctype>
#include <cstdlib>
#include <system_error>

namespace sonavera {

namespace fs = std::filesystem;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;

namespace {

// Each byte is cast to unsigned char before toupper, so bytes above 127 are not passed as negative
// values.
std::string upperAscii(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string lowerAscii(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Puts the prepared bundle at `destination` without following a link there: a rename,
// or across file systems a copy (links left out) beside it renamed into place.
void moveBundle(const fs::path& from, const fs::path& destination) {
    // A file or link already at the destination is removed without following it, so the rename
    // below replaces that item itself rather than a link's target.
    if (host::fileStatusNoFollow(destination)) host::removeItemNoFollow(destination);
    std::error_code error;
    fs::rename(from, destination, error);
    if (!error) return;
    // Only a cross-device failure falls back to copying; any other rename error is thrown.
    if (error != std::errc::cross_device_link) throw fs::filesystem_error("cannot move the compiled model", from, destination, error);
    // The staging copy sits in the destination's own folder so the final rename stays on one file
    // system. For example, /m/encoder.mlmodelc is staged as /m/.encoder.mlmodelc.partial.
    const fs::path staging = destination.parent_path() / ("." + destination.filename().string() + ".partial");
    if (host::fileStatusNoFollow(staging)) host::removeItemNoFollow(staging);
    try {
        fs::copy(from, staging, fs::copy_options::recursive | fs::copy_options::skip_symlinks);
        fs::rename(staging, destination);
    } catch (...) {
        // A failed copy or rename removes the partial staging folder before rethrowing; errors
        // from that cleanup are ignored.
        fs::remove_all(staging, error);
        throw;
    }
    // The source is removed only after the destination is in place, and errors from that removal
    // are ignored.
    fs::remove_all(from, error);
}

}  // namespace

// Every failure throws processingFailed with a "metadata.json: " prefix. Each shape must pass
// checkedElementCount, and ids and the blank index must fit in a signed 32-bit integer.
void validateNemotronMultilingualConfig(const NemotronMultilingualStreamingConfig& c) {
    const auto fail = [](const std::string& what) { throw ASRError::processingFailed("metadata.json: " + what); };
    const auto checkShape = [&](const std::vector<std::int64_t>& shape, const std::string& name) {
        if (!NemotronMetadata::checkedElementCount(shape))
            fail(name + " " + host::ml::shapeText(shape) + " is not a usable shape");
    };
    // 0-sample chunks would loop for ever; oversized ones would allocate without bound.
    checkShape({c.chunkMelFrames, 160}, "chunk_mel_frames x 160 samples");
    // pre_encode_cache must lie between 0 and total_mel_frames inclusive.
    if (c.preEncodeCache < 0 || c.totalMelFrames < c.preEncodeCache)
        fail("total_mel_frames " + std::to_string(c.totalMelFrames) + " does not hold pre_encode_cache " +
             std::to_string(c.preEncodeCache));
    checkShape(c.cacheChannelShape, "cache_channel_shape");
    checkShape(c.cacheTimeShape, "cache_time_shape");
    checkShape({c.melFeatures, c.totalMelFrames}, "mel_features x total_mel_frames");
    checkShape({c.decoderLayers, c.decoderHidden}, "decoder_layers x decoder_hidden");
    checkShape({c.encoderDim}, "encoder_dim");
    nemotronInt32(c.blankIdx, "blank_idx");
    nemotronInt32(c.defaultPromptId, "default_prompt_id");
    for (const auto& [language, id] : c.promptDictionary) nemotronInt32(id, "The prompt id of " + language);
    for (const auto id : c.langTagTokenIds) nemotronInt32(id, "Language tag id");
}

// Only "0", "false" or "no", in any letter case, turn the path off. An unset variable or any other
// value, such as "off", leaves it on.
bool smartSpeculativeDisabled() {
    const char* value = std::getenv("SONAVERA_ENABLE_SMART_SPECULATIVE");
    if (value == nullptr) return false;
    const auto lowered = lowerAscii(value);
    return lowered == "0" || lowered == "false" || lowered == "no";
}

// Outputs that are passed back in as the next call's inputs; makePredictionOptions gives them no
// preallocated backing.
const std::set<std::string, std::less<>>& StreamingNemotronMultilingualAsrManager::loopbackOutputNames() {
    static const std::set<std::string, std::less<>> names{"h_out",         "c_out",         "cache_channel_out",
                                                         "cache_time_out", "cache_len_out", "mel_cache_out"};
    return names;
}

// Values are matched case-insensitively, so "cpu_and_ne" selects cpuAndNeuralEngine. An unset
// variable returns base unchanged. An unknown value logs a warning and returns base. A recognised
// value returns a fresh configuration with only computeUnits set, so other fields of base are not
// carried over.
host::ml::ModelConfiguration StreamingNemotronMultilingualAsrManager::computeUnitOverride(
    const std::string& name, const host::ml::ModelConfiguration& base, const AppLogger& logger) {
    const char* raw = std::getenv(name.c_str());
    if (raw == nullptr) return base;
    const std::string value = upperAscii(raw);
    std::optional<host::ml::ComputeUnits> units;
    if (value == "CPU" || value == "CPU_ONLY") units = host::ml::ComputeUnits::cpuOnly;
    else if (value == "CPU_AND_NE") units = host::ml::ComputeUnits::cpuAndNeuralEngine;
    else if (value == "CPU_AND_GPU") units = host::ml::ComputeUnits::cpuAndGPU;
    else if (value == "ALL") units = host::ml::ComputeUnits::all;
    if (!units) {
        logger.warning("Unknown value for " + name + ": " + value + "; ignoring");
        return base;
    }
    host::ml::ModelConfiguration configuration;
    configuration.computeUnits = *units;
    // The compute unit is logged as its integer enum value.
    logger.info(name + "=" + value + " \u2192 MLComputeUnits." + std::to_string(static_cast<int>(*units)));
    return configuration;
}

// Preallocates one backing array per fixed-shape output whose dimensions are all at least 1,
// skipping loopback outputs and any that fail to allocate. A null model, or one with no backed
// outputs, gives nullopt, and optionsOrDefault then supplies defaults.
std::optional<host::ml::PredictionOptions> StreamingNemotronMultilingualAsrManager::makePredictionOptions(
    const NemotronModelPtr& model) {
    if (!model) return std::nullopt;
    host::ml::PredictionOptions options;
    for (const auto& [name, description] : model->modelDescription().outputDescriptionsByName) {
        if (loopbackOutputNames().contains(name)) continue;
        const auto& constraint = description.multiArrayConstraint;
        // Only fixed shapes: a flexible output's result may not fit a preallocated array.
        if (!constraint || constraint->isFlexible()) continue;
        bool usable = true;
        for (const auto d : constraint->shape) usable = usable && d >= 1;
        if (!usable) continue;
        try {
            options.outputBackings[name] = MultiArray::make(constraint->shape, constraint->dataType);
        } catch (...) {
            // That output goes without a backing.
        }
    }
    if (options.outputBackings.empty()) return std::nullopt;
    return options;
}

// Lookup order: the compiled bundle, then the package (its absence throws), then a cached compile
// beside it, and finally a fresh compile moved into that cache. If the move fails, the temporary
// compiled path is used instead.
fs::path StreamingNemotronMultilingualAsrManager::locateModelBundle(const fs::path& folder, const std::string& compiled,
                                                                   const std::string& uncompiled) {
    const fs::path compiledPath = folder / compiled;
    if (entryExists(compiledPath)) return compiledPath;
    const fs::path package = folder / uncompiled;
    if (!entryExists(package))
        throw ASRError::processingFailed("Could not find " + compiled + " or " + uncompiled + " in " + folder.string());
    const fs::path cache = folder / fs::path(compiled).replace_extension(".mlmodelc");
    if (entryExists(cache)) return cache;
    logger_.info("Compiling " + uncompiled + " to .mlmodelc (first run only)...");
    const fs::path temporary = host::ml::compileModel(package);
    try {
        moveBundle(temporary, cache);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Could not cache compiled model next to .mlpackage (") + error.what() +
                        "); using temp path.");
        return temporary;
    }
    std::error_code ignored;
    // fs::remove deletes only an empty folder; any error is ignored.
    fs::remove(temporary.parent_path(), ignored);  // the now empty folder of the preparation
    return cache;
}

// Returns nullptr when neither bundle exists. A null environment key skips the compute-unit
// override and uses the manager's configuration.
NemotronModelPtr StreamingNemotronMultilingualAsrManager::loadOptional(const fs::path& folder, const std::string& name,
                                                                      const char* environmentKey) {
    const std::string compiled = name + ".mlmodelc";
    const std::string package = name + ".mlpackage";
    if (!entryExists(folder / compiled) && !entryExists(folder / package)) return nullptr;
    const auto bundle = locateModelBundle(folder, compiled, package);
    const auto configuration =
        environmentKey ? computeUnitOverride(environmentKey, mlConfiguration_, logger_) : mlConfiguration_;
    return host::ml::Model::load(bundle, configuration);
}

// Runs under operation_. Config and tokenizer are published under mutex_ because other threads
// read them. Preprocessor and encoder are required, while the step models are optional.
void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& folder) {
    const std::lock_guard operation(operation_);
    logger_.info("Loading Nemotron multilingual CoreML models from " + folder.string() + "...");
    const fs::path metadata = folder / "metadata.json";
    if (!entryExists(metadata))
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                         ". The multilingual variant requires it for prompt_dictionary and "
                                         "lang_tag_token_ids.");
    auto config = NemotronMultilingualStreamingConfig::fromFile(metadata);
    validateNemotronMultilingualConfig(config);
    {
        const std::lock_guard guard(mutex_);
        config_ = config;
        currentPromptId_ = static_cast<std::int32_t>(config.defaultPromptId);
    }
    lastToken_ = static_cast<std::int32_t>(config.blankIdx);
    logger_.info("Loaded multilingual config: " + std::to_string(config.chunkMs) + "ms chunks, vocab=" +
                 std::to_string(config.vocabSize) + ", " + std::to_string(config.numPrompts) +
                 " prompts, default=" + std::to_string(config.defaultPromptId));

    const auto loadRequired = [&](const std::string& name, const char* key) {
        const auto bundle = locateModelBundle(folder, name + ".mlmodelc", name + ".mlpackage");
        return host::ml::Model::load(bundle, computeUnitOverride(key, mlConfiguration_, logger_));
    };
    preprocessor_ = loadRequired("preprocessor", "SONAVERA_PREPROCESSOR_CU");
    encoder_ = loadRequired("encoder", "SONAVERA_ENCODER_CU");
    // The stateful path is taken only when the platform supports model states and the encoder
    // declares state names.
    if (modelStatesSupported() && !encoder_->modelDescription().stateNames.empty()) {
        encoderState_ = std::shared_ptr<host::ml::State>(encoder_->makeState());
        logger_.info("Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path");
    } else {
        // A state left by an earlier folder's encoder would send this stateless one down
        // the stateful path.
        encoderState_.reset();
    }
    if (auto model = loadOptional(folder, "decoder", "SONAVERA_DECODER_CU")) decoder_ = std::move(model);
    if (auto model = loadOptional(folder, "joint", "SONAVERA_JOINT_CU")) joint_ = std::move(model);
    // Fused models take precedence in this order: triple-fused argmax, then B3+B1, then merged. A
    // lower one is loaded only when no higher one was.
    if (auto model = loadOptional(folder, "decoder_joint_argmax", "SONAVERA_DECODERJOINT_CU")) {
        decoderJointArgmax_ = std::move(model);
        logger_.info("Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path");
    }
    if (!decoderJointArgmax_) {
        if (auto model = loadOptional(folder, "decoder_joint_noencproj", nullptr)) {
            decoderJointNoEncProj_ = std::move(model);
            logger_.info("Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path");
        }
    }
    if (!decoderJointArgmax_ && !decoderJointNoEncProj_) {
        if (auto model = loadOptional(folder, "decoder_joint", nullptr)) {
            decoderJoint_ = std::move(model);
            logger_.info("Loaded decoder_joint \u2014 using merged inner-loop path");
        }
    }
    if (auto model = loadOptional(folder, "joint_noencproj_batched", "SONAVERA_JOINT_BATCHED_CU")) {
        jointNoEncProjBatched_ = std::move(model);
        logger_.info("Loaded joint_noencproj_batched \u2014 smart speculative-blank path available");
    }

    // K comes from axis 1 of the batched joint's encoder_proj input. When the shape lacks that
    // axis or it is below 1, K keeps its previous value.
    if (jointNoEncProjBatched_) {
        const auto& inputs = jointNoEncProjBatched_->modelDescription().inputDescriptionsByName;
        const auto input = inputs.find("encoder_proj");
        if (input != inputs.end() && input->second.multiArrayConstraint &&
            input->second.multiArrayConstraint->shape.size() >= 2 && input->second.multiArrayConstraint->shape[1] >= 1) {
            jointNoEncProjBatchedK_ = input->second.multiArrayConstraint->shape[1];
            logger_.info("Smart-spec K = " + std::to_string(jointNoEncProjBatchedK_) +
                         " (from joint_noencproj_batched encoder_proj input shape)");
        }
    }
    const char* speculative = std::getenv("SONAVERA_ENABLE_SMART_SPECULATIVE");
    if (smartSpeculativeDisabled()) {
        logger_.info(std::string("Smart-spec: explicitly disabled via SONAVERA_ENABLE_SMART_SPECULATIVE=") + speculative);
    } else if (!jointNoEncProjBatched_) {
        const std::string line =
            "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
        // Missing assets produce a warning only when the variable was set explicitly; otherwise
        // the same line is logged at info level.
        if (speculative != nullptr) logger_.warning(line);
        else logger_.info(line);
    } else {
        logger_.info("Smart-spec: enabled (default-on; assets present; K=" + std::to_string(jointNoEncProjBatchedK_) + ")");
    }

    auto tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(folder / "tokenizer.json", config.langTagTokenIds);
    {
        const std::lock_guard guard(mutex_);
        tokenizer_ = std::move(tokenizer);
    }
    // States are reset before options, buffers and warm-up, because warm-up reads the caches and h
    // and c that the reset sets up.
    resetStatesLocked();
    makeOptionsAndBuffers(true);
    warmupModels();
    logger_.info("Nemotron multilingual models loaded successfully (" + std::to_string(config.chunkMs) + "ms chunks).");
}

// Allocation failures are swallowed by `make`. A null frame buffer sends encoderFrame and
// projectedFrame to fresh arrays, while a failed token or length allocation keeps the previous
// buffer. Audio buffers are sized to one chunk only when requested.
void StreamingNemotronMultilingualAsrManager::makeOptionsAndBuffers(bool withAudioBuffers) {
    encoderOptions_ = makePredictionOptions(encoder_);
    decoderOptions_ = makePredictionOptions(decoder_);
    jointOptions_ = makePredictionOptions(joint_);
    decoderJointOptions_ = makePredictionOptions(decoderJoint_);
    decoderJointArgmaxOptions_ = makePredictionOptions(decoderJointArgmax_);
    decoderJointNoEncProjOptions_ = makePredictionOptions(decoderJointNoEncProj_);
    jointNoEncProjBatchedOptions_ = makePredictionOptions(jointNoEncProjBatched_);

    const auto make = [](const host::ml::Shape& shape, MultiArrayDataType type) -> ArrayPtr {
        try {
            return MultiArray::make(shape, type);
        } catch (...) {
            return nullptr;
        }
    };
    encoderStepBuf_ = make({1, config_.encoderDim, 1}, MultiArrayDataType::float32);
    // Sized to the 640-wide projected rows that projectedFrame fills.
    encoderProjStepBuf_ = make({1, 1, 640}, MultiArrayDataType::float32);
    if (auto token = make({1, 1}, MultiArrayDataType::int32)) tokenInputBuf_ = std::move(token);
    if (auto length = make({1}, MultiArrayDataType::int32)) {
        // Preset to 1 once, because tokenInputs never rewrites the length buffer.
        length->data<std::int32_t>()[0] = 1;
        tokenLenBuf_ = std::move(length);
    }
    if (!withAudioBuffers) return;
    const std::int64_t samples = config_.chunkSamples();
    if (auto audio = make({1, samples}, MultiArrayDataType::float32)) audioInputBuf_ = std::move(audio);
    if (auto length = make({1}, MultiArrayDataType::int32)) {
        length->data<std::int32_t>()[0] = static_cast<std::int32_t>(samples);
        audioLenBuf_ = std::move(length);
    }
}

void StreamingNemotronMultilingualAsrManager::warmupModels() {
    // Neutral inputs through every model once; nothing of the manager changes and no
    // failure escapes.
    const auto preprocessor = preprocessor_;
    const auto encoder = encoder_;
    const auto cacheChannel = cacheChannel_, cacheTime = cacheTime_, cacheLen = cacheLen_;
    const auto h = hState_, c = cState_;
    // Warm-up is skipped entirely unless both required models and all five state arrays exist.
    if (!preprocessor || !encoder || !cacheChannel || !cacheTime || !cacheLen || !h || !c) return;
    std::int32_t promptId = 0;
    {
        const std::lock_guard guard(mutex_);
        promptId = currentPromptId_;
    }
    using host::ml::DictionaryFeatureProvider;
    using host::ml::FeatureValue;
    const auto runQuietly = [](const host::ml::Model& model, const host::ml::FeatureProvider& input,
                               const host::ml::PredictionOptions& options) {
        try {
            (void)model.prediction(input, options);
        } catch (...) {
        }
    };
    const auto intArray = [](const host::ml::Shape& shape, std::int64_t value) {
        auto array = MultiArray::make(shape, MultiArrayDataType::int32);
        array->setNumber(0, static_cast<double>(value));
        return array;
    };
    try {
        // One second of zero samples, 16000, with a matching length.
        const DictionaryFeatureProvider input({{"audio", FeatureValue(MultiArray::make({1, 16000}, MultiArrayDataType::float32))},
                                               {"audio_length", FeatureValue(intArray({1}, 16000))}});
        runQuietly(*preprocessor, input, {});
    } catch (...) {
    }
    try {
        const DictionaryFeatureProvider input(
            {{"mel", FeatureValue(MultiArray::make({1, config_.melFeatures, config_.totalMelFrames}, MultiArrayDataType::float32))},
             {"mel_length", FeatureValue(intArray({1}, config_.totalMelFrames))},
             {"cache_channel", FeatureValue(cacheChannel)},
             {"cache_time", FeatureValue(cacheTime)},
             {"cache_len", FeatureValue(cacheLen)},
             {"prompt_id", FeatureValue(intArray({1}, promptId))}});
        // Always through explicit caches, never the stream's state.
        if (encoder->modelDescription().stateNames.empty()) runQuietly(*encoder, input, {});
        else {
            // A stateful encoder runs with a throwaway state, so the stream's encoderState_ is not
            // touched.
            try {
                auto scratch = encoder->makeState();
                (void)encoder->prediction(input, *scratch, {});
            } catch (...) {
            }
        }
    } catch (...) {
    }
    // If building the step inputs fails, the rest of the warm-up is abandoned.
    ArrayPtr token, length, frame;
    try {
        token = intArray({1, 1}, config_.blankIdx);
        length = intArray({1}, 1);
        frame = MultiArray::make({1, config_.encoderDim, 1}, MultiArrayDataType::float32);
    } catch (...) {
        return;
    }
    const host::ml::FeatureMap decodeInputs{{"token", FeatureValue(token)},
                                            {"token_length", FeatureValue(length)},
                                            {"h_in", FeatureValue(h)},
                                            {"c_in", FeatureValue(c)}};
    auto withEncoder = decodeInputs;
    withEncoder["encoder"] = FeatureValue(frame);
    // Only one inner-loop path is warmed, chosen in the order argmax, merged, separate decoder and
    // joint.
    if (decoderJointArgmax_) {
        runQuietly(*decoderJointArgmax_, DictionaryFeatureProvider(withEncoder), {});
    } else if (decoderJoint_) {
        runQuietly(*decoderJoint_, DictionaryFeatureProvider(withEncoder), {});
    } else if (decoder_ && joint_) {
        runQuietly(*decoder_, DictionaryFeatureProvider(decodeInputs), {});
        try {
            const DictionaryFeatureProvider jointInput(
                {{"encoder", FeatureValue(frame)},
                 {"decoder", FeatureValue(MultiArray::make({1, 640, 1}, MultiArrayDataType::float32))}});
            runQuietly(*joint_, jointInput, {});
        } catch (...) {
        }
    }
    if (jointNoEncProjBatched_) {
        try {
            const DictionaryFeatureProvider input(
                {{"encoder_proj", FeatureValue(MultiArray::make({1, jointNoEncProjBatchedK_, 640}, MultiArrayDataType::float32))},
                 {"decoder", FeatureValue(MultiArray::make({1, 640, 1}, MultiArrayDataType::float32))}});
            // The batched joint runs with its stored options, so the preallocated backings are
            // used once as well.
            runQuietly(*jointNoEncProjBatched_, input, jointNoEncProjBatchedOptions_.value_or(host::ml::PredictionOptions{}));
        } catch (...) {
        }
    }
    logger_.info("Model warm-up complete");
}

}  // namespace sonavera

namespace sonavera {
bool entryExists(const std::filesystem::path& path) {
    std::error_code ignored;
    // symlink_status does not follow links, so a dangling link still counts as present. A failed
    // lookup yields a not-found status and therefore false.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}
}  // namespace sonavera
