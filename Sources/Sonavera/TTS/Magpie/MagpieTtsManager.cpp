/*
 * Owns the engine's shared pieces and builds them in order: a loaded MagpieModelStore, then a
 * tokenizer from the store's folder and text end id, then a synthesizer over both, which is warmed
 * up and published last. initializing_ serialises whole initialize calls, while mutex_ guards only
 * the three shared pointers, so synthesis and unloading run on copied pointers outside it. Because
 * store_ is set before synthesizer_, prepareLanguage works while initialize is still running.
 */
#include "Sonavera/TTS/Magpie/MagpieTtsManager.hpp"

#include "Sonavera/TTS/Magpie/Assets/MagpieResourceDownloader.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace sonavera {

MagpieTtsManager::MagpieTtsManager(std::optional<std::filesystem::path> directory, host::ml::ComputeUnits computeUnits,
                                   std::set<MagpieLanguage> preferredLanguages,
                                   MagpieNanocodecPrecision nanocodecPrecision)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      preferredLanguages_(std::move(preferredLanguages)),
      nanocodecPrecision_(nanocodecPrecision) {}

std::unique_ptr<MagpieTtsManager> MagpieTtsManager::downloadAndCreate(
    std::set<MagpieLanguage> languages, std::optional<std::filesystem::path> cacheDirectory,
    host::ml::ComputeUnits computeUnits, MagpieNanocodecPrecision nanocodecPrecision) {
    auto manager = std::make_unique<MagpieTtsManager>(std::move(cacheDirectory), computeUnits, std::move(languages),
                                                      nanocodecPrecision);
    // If initialize throws, the exception leaves before return and the unique_ptr frees the
    // manager, so no half-built one reaches the caller.
    manager->initialize();
    return manager;
}

bool MagpieTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

void MagpieTtsManager::initialize() {
    // Overlapping calls: the second waits and then finds the engine ready.
    std::lock_guard initializing(initializing_);
    // isAvailable locks mutex_, a different mutex from initializing_, so this nested locking
    // cannot deadlock on itself.
    if (isAvailable()) return;
    logger_.warning("Magpie TTS is experimental / beta. Synthesis is below real-time (agg-RTFx ~0.41\u00d7 on M2 for "
                    "the MiniMax-English corpus) \u2014 see Documentation/TTS/Magpie.md.");
    auto store = std::make_shared<MagpieModelStore>(directory_, computeUnits_, preferredLanguages_, nanocodecPrecision_);
    // Loaded before it is published, so store_ never holds an unloaded store.
    store->loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        store_ = store;
    }
    std::shared_ptr<const MagpieConstantsBundle> bundle;
    std::filesystem::path repo;
    try {
        bundle = store->constants();
        repo = store->repoDir();
    } catch (const MagpieError&) {
        throw MagpieError::notInitialized();
    }
    auto tokenizer =
        std::make_shared<MagpieTokenizer>(MagpieResourceDownloader::tokenizerDirectory(repo), bundle->textEosId);
    {
        std::lock_guard lock(mutex_);
        tokenizer_ = tokenizer;
    }
    auto synthesizer = std::make_shared<MagpieSynthesizer>(store, tokenizer);
    const auto start = std::chrono::steady_clock::now();
    // Any std::exception from warm-up is logged and swallowed; other thrown types still escape
    // initialize.
    try {
        synthesizer->warmup();
        char seconds[32];
        // Two decimals: 1.234 s elapsed logs as "1.23".
        std::snprintf(seconds, sizeof seconds, "%.2f",
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        logger_.info(std::string("Magpie warmup took ") + seconds + "s");
    } catch (const std::exception& error) {
        logger_.warning(std::string("Magpie warmup failed (non-fatal): ") + error.what());
    }
    {
        std::lock_guard lock(mutex_);
        // Set last: this is what turns isAvailable true and lets synthesize and warmup proceed.
        synthesizer_ = synthesizer;
    }
    // Codes are sorted as text, not in enum order: english and german log as ["de", "en"].
    std::vector<std::string> codes;
    for (const auto language : preferredLanguages_) codes.emplace_back(MagpieLanguages::rawValue(language));
    std::sort(codes.begin(), codes.end());
    std::string list = "[";
    for (std::size_t i = 0; i < codes.size(); ++i) list += (i ? ", \"" : "\"") + codes[i] + "\"";
    logger_.info("Magpie TTS ready (languages: " + list + "])");
}

void MagpieTtsManager::prepareLanguage(MagpieLanguage language) {
    std::shared_ptr<MagpieModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = store_;
    }
    if (!store) throw MagpieError::notInitialized();
    MagpieResourceDownloader::ensureTokenizer(language, store->repoDir());
}

// Returns a copy of the shared pointer, so a synthesis keeps its synthesizer alive even if cleanup
// resets synthesizer_ in the meantime.
std::shared_ptr<MagpieSynthesizer> MagpieTtsManager::readySynthesizer() const {
    std::lock_guard lock(mutex_);
    if (!synthesizer_) throw MagpieError::notInitialized();
    return synthesizer_;
}

MagpieSynthesisResult MagpieTtsManager::synthesize(std::string_view text, MagpieSpeaker speaker,
                                                   MagpieLanguage language, const MagpieSynthesisOptions& options) {
    return readySynthesizer()->synthesize(text, speaker, language, options);
}

MagpieSynthesisResult MagpieTtsManager::synthesize(const MagpiePhonemeTokens& phonemes, MagpieSpeaker speaker,
                                                   const MagpieSynthesisOptions& options) {
    return readySynthesizer()->synthesize(phonemes, speaker, options);
}

void MagpieTtsManager::warmup() { readySynthesizer()->warmup(); }

void MagpieTtsManager::cleanup() {
    std::shared_ptr<MagpieModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = std::move(store_);
        store_.reset();
        tokenizer_.reset();
        synthesizer_.reset();
    }
    // Unloading runs after mutex_ is released, so callers waiting on the lock are not held up by
    // it.
    if (store) store->unload();
}

}  // namespace sonavera
