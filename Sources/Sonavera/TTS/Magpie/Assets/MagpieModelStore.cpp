/*
 * Loads the Magpie engine's models and tables and hands them out. loadIfNeeded gets the repository
 * folder from the resource downloader, then, under the store's mutex, loads the text encoder and
 * decoder step as required models. It then picks a codec decoder by walking the precision
 * candidates, loads the prefill if present, and finally reads the constants and builds the
 * local-transformer weights from the constants' config. Each accessor copies its shared pointer
 * under the same mutex and throws notInitialized while it is empty, so a caller keeps its model
 * alive even across unload.
 */
#include "Sonavera/TTS/Magpie/Assets/MagpieModelStore.hpp"

#include "Sonavera/TTS/Magpie/Assets/MagpieResourceDownloader.hpp"
#include "Sonavera/TTS/Magpie/MagpieConstants.hpp"

#include <chrono>
#include <cstdio>

namespace sonavera {

using host::ml::ComputeUnits;
using host::ml::Model;

// Any value no case matches, fp32Pal included, falls through to "fp32Pal".
std::string_view MagpieNanocodecPrecisions::rawValue(MagpieNanocodecPrecision precision) {
    switch (precision) {
    case MagpieNanocodecPrecision::fp16:
        return "fp16";
    case MagpieNanocodecPrecision::fp32:
        return "fp32";
    case MagpieNanocodecPrecision::fp32Pal:
        break;
    }
    return "fp32Pal";
}

// Each candidate is compared against its rawValue, so the match is exact and case-sensitive; any
// other string gives nullopt.
std::optional<MagpieNanocodecPrecision> MagpieNanocodecPrecisions::fromRawValue(std::string_view raw) {
    for (const auto precision :
         {MagpieNanocodecPrecision::fp16, MagpieNanocodecPrecision::fp32, MagpieNanocodecPrecision::fp32Pal}) {
        if (rawValue(precision) == raw) return precision;
    }
    return std::nullopt;
}

std::string MagpieNanocodecPrecisions::modelFile(MagpieNanocodecPrecision precision) {
    switch (precision) {
    case MagpieNanocodecPrecision::fp16:
        return "nanocodec_decoder_v2.mlmodelc";
    case MagpieNanocodecPrecision::fp32:
        return "nanocodec_decoder_v3.mlmodelc";
    case MagpieNanocodecPrecision::fp32Pal:
        break;
    }
    return "nanocodec_decoder_v4.mlmodelc";
}

// loadIfNeeded tries this list first to last; for example fp16 gives v2, then v4, then v3.
std::vector<MagpieNanocodecPrecision> MagpieNanocodecPrecisions::candidates(MagpieNanocodecPrecision requested) {
    using P = MagpieNanocodecPrecision;
    switch (requested) {
    case P::fp16:
        return {P::fp16, P::fp32Pal, P::fp32};
    case P::fp32:
        return {P::fp32, P::fp32Pal, P::fp16};
    case P::fp32Pal:
        break;
    }
    return {P::fp32Pal, P::fp32, P::fp16};
}

MagpieModelStore::MagpieModelStore(std::optional<std::filesystem::path> directory, ComputeUnits computeUnits,
                                   std::set<MagpieLanguage> preferredLanguages,
                                   MagpieNanocodecPrecision nanocodecPrecision)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      preferredLanguages_(std::move(preferredLanguages)),
      nanocodecPrecision_(nanocodecPrecision) {}

// The error_code overload of exists reports a failed check as absent instead of throwing. An
// optional model gives nullptr on absence or load failure, so the caller can try another; a
// required one throws, and a load failure carries the loader's message.
std::shared_ptr<Model> MagpieModelStore::loadModel(const std::filesystem::path& repo, const std::string& file,
                                                   ComputeUnits units, bool required) const {
    const auto bundle = repo / file;
    std::error_code ec;
    if (!std::filesystem::exists(bundle, ec)) {
        if (required) throw MagpieError::modelFileNotFound(file);
        logger_.notice("Optional model " + file + " not present; skipping");
        return nullptr;
    }
    host::ml::ModelConfiguration configuration;
    configuration.computeUnits = units;
    try {
        auto model = Model::load(bundle, configuration);
        logger_.info("Loaded " + file);
        return model;
    } catch (const std::exception& error) {
        if (required) throw MagpieError::corruptedModel(file, error.what());
        logger_.warning("Failed to load optional " + file + ": " + error.what());
        return nullptr;
    }
}

// Directory and languages are copied under the lock, so the download works from one consistent set
// while the mutex stays free for the accessors.
void MagpieModelStore::loadIfNeeded() {
    std::optional<std::filesystem::path> directory;
    std::set<MagpieLanguage> languages;
    {
        std::lock_guard lock(mutex_);
        if (textEncoder_) return;
        directory = directory_;
        languages = preferredLanguages_;
    }
    // The download waits on the network outside the store.
    const auto repo = MagpieResourceDownloader::ensureAssets(languages, directory, true);

    std::lock_guard lock(mutex_);
    repoDirectory_ = repo;
    logger_.info("Loading Magpie CoreML models from " + repo.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    // Only cpuOnly is kept as is; any other setting runs the step model and the fp16 codec on CPU
    // plus the neural engine.
    const ComputeUnits stepUnits =
        computeUnits_ == ComputeUnits::cpuOnly ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndNeuralEngine;
    textEncoder_ = loadModel(repo, std::string(MagpieConstants::Files::textEncoder), computeUnits_, true);
    decoderStep_ = loadModel(repo, std::string(MagpieConstants::Files::decoderStep), stepUnits, true);

    // Each candidate is optional, so an absent or broken folder yields nullptr and the next one is
    // tried; the loop stops at the first that loads. Only the fp16 variant uses stepUnits, the
    // others load CPU-only.
    const auto candidates = MagpieNanocodecPrecisions::candidates(nanocodecPrecision_);
    std::shared_ptr<Model> codec;
    for (std::size_t i = 0; i < candidates.size() && !codec; ++i) {
        const auto candidate = candidates[i];
        const std::string file = MagpieNanocodecPrecisions::modelFile(candidate);
        if (i > 0) {
            logger_.warning("Requested " + std::string(MagpieNanocodecPrecisions::rawValue(nanocodecPrecision_)) +
                            " nanocodec absent; trying " + std::string(MagpieNanocodecPrecisions::rawValue(candidate)) +
                            " (" + file + ")");
        }
        const ComputeUnits units = candidate == MagpieNanocodecPrecision::fp16 ? stepUnits : ComputeUnits::cpuOnly;
        codec = loadModel(repo, file, units, false);
    }
    nanocodecDecoder_ = codec;
    // The legacy codec is required: with no candidate loaded and it absent, the load throws
    // modelFileNotFound.
    if (!codec) {
        logger_.notice("No chunked nanocodec (v2/v3/v4) present; falling back to legacy monolithic CPU-only "
                       "nanocodec_decoder.mlmodelc (audibly noisy)");
        nanocodecDecoder_ =
            loadModel(repo, std::string(MagpieConstants::Files::nanocodecDecoder), ComputeUnits::cpuOnly, true);
    }
    // The prefill loads as optional and last; if it is null, hasDecoderPrefill is false and
    // decoderPrefill() throws notInitialized.
    decoderPrefill_ = loadModel(repo, std::string(MagpieConstants::Files::decoderPrefill), computeUnits_, false);

    // Elapsed seconds with two decimals, for example 3.14159 becomes "3.14".
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    logger_.info(std::string("Magpie models loaded in ") + seconds + "s (prefill " +
                 (decoderPrefill_ ? "present" : "absent") + ")");

    // The constants must come first because the weights loader is sized from bundle->config. If
    // either loader throws, the models stay assigned while constants_ and weights_ stay unset.
    const auto constantsDir = MagpieResourceDownloader::constantsDirectory(repo);
    auto bundle = std::make_shared<const MagpieConstantsBundle>(MagpieConstantsLoader::load(constantsDir));
    constants_ = bundle;
    weights_ = std::make_shared<const MagpieLocalTransformerWeights>(
        MagpieLocalTransformerLoader::load(constantsDir, bundle->config));
}

namespace {

// The pointer is returned by value, so the copy is made under the lock and keeps the item alive
// after the lock is released and after unload.
template <class T>
T present(std::mutex& mutex, const T& item) {
    std::lock_guard lock(mutex);
    if (!item) throw MagpieError::notInitialized();
    return item;
}

}  // namespace

std::shared_ptr<const MagpieConstantsBundle> MagpieModelStore::constants() const { return present(mutex_, constants_); }
std::shared_ptr<const MagpieLocalTransformerWeights> MagpieModelStore::localTransformer() const {
    return present(mutex_, weights_);
}
std::shared_ptr<Model> MagpieModelStore::textEncoder() const { return present(mutex_, textEncoder_); }
std::shared_ptr<Model> MagpieModelStore::decoderStep() const { return present(mutex_, decoderStep_); }
std::shared_ptr<Model> MagpieModelStore::nanocodecDecoder() const { return present(mutex_, nanocodecDecoder_); }
std::shared_ptr<Model> MagpieModelStore::decoderPrefill() const { return present(mutex_, decoderPrefill_); }

// Unlike decoderPrefill(), this never throws, so it can be asked before choosing between batched
// and step-by-step prefill.
bool MagpieModelStore::hasDecoderPrefill() const {
    std::lock_guard lock(mutex_);
    return decoderPrefill_ != nullptr;
}

std::filesystem::path MagpieModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw MagpieError::notInitialized();
    return *repoDirectory_;
}

// Once textEncoder_ is empty, the next loadIfNeeded runs the whole sequence again, including the
// downloader's presence check; pointers handed out earlier stay valid.
void MagpieModelStore::unload() {
    std::lock_guard lock(mutex_);
    textEncoder_.reset();
    decoderPrefill_.reset();
    decoderStep_.reset();
    nanocodecDecoder_.reset();
    constants_.reset();
    weights_.reset();
}

}  // namespace sonavera
