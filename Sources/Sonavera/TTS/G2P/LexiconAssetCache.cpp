/*
 * Keeps an English pronunciation lexicon in memory: two word tables from one JSON file, each
 * word's phonemes reduced to the caller's allowed symbols. ensureLoaded must run before lexicons
 * returns anything but empty tables, and both methods lock the same mutex.
 */
#include "Sonavera/TTS/G2P/LexiconAssetCache.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/Shared/TtsShared.hpp"
#include "Sonavera/Shared/ModelFile.hpp"

#include <nlohmann/json.hpp>

namespace sonavera {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("LexiconAssetCache");
    return instance;
}

// Throws nlohmann errors for a missing key or a value of the wrong type.
LexiconAssetCache::Table filtered(const nlohmann::json& object, const std::set<std::string, std::less<>>& allowed) {
    LexiconAssetCache::Table table;
    for (const auto& [word, list] : object.get_ref<const nlohmann::json::object_t&>()) {
        std::vector<std::string> kept;
        for (const auto& phoneme : list.get_ref<const nlohmann::json::array_t&>()) {
            const auto& symbol = phoneme.get_ref<const std::string&>();
            if (allowed.contains(symbol)) kept.push_back(symbol);
        }
        table.emplace(word, std::move(kept));
    }
    return table;
}

}  // namespace

void LexiconAssetCache::ensureLoaded(const std::filesystem::path& kokoroDirectory,
                                     const std::set<std::string, std::less<>>& allowedTokens) {
    std::lock_guard lock(mutex_);
    // Being loaded also requires a non-empty case-sensitive table, so a file whose "caseSensitive"
    // table filters to nothing is read again on every call.
    if (isLoaded_ && !caseSensitiveWordToPhonemes_.empty()) return;
    const std::filesystem::path file = kokoroDirectory / "us_lexicon_cache.json";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
    }
    try {
        const nlohmann::json payload = nlohmann::json::parse(ModelFile::readWhole(file, ModelFileLimits::tableBytes));
        Table lower = filtered(payload.at("lower"), allowedTokens);
        Table caseSensitive = filtered(payload.at("caseSensitive"), allowedTokens);
        // Only the "lower" table must keep at least one entry; an empty "caseSensitive" table is
        // accepted.
        if (lower.empty()) {
            throw TTSError::processingFailed("us_lexicon_cache.json had no entries within the allowed token set");
        }
        wordToPhonemes_ = std::move(lower);
        caseSensitiveWordToPhonemes_ = std::move(caseSensitive);
        isLoaded_ = true;
        logger().info("Loaded lexicon cache: " + std::to_string(wordToPhonemes_.size()) + " entries");
    } catch (const TTSError&) {
        throw;
    } catch (const std::exception& error) {
        wordToPhonemes_.clear();
        caseSensitiveWordToPhonemes_.clear();
        isLoaded_ = false;
        throw TTSError::processingFailed(std::string("Failed to load lexicon cache: ") + error.what());
    }
}

LexiconAssetCache::Lexicons LexiconAssetCache::lexicons() const {
    std::lock_guard lock(mutex_);
    // Both tables are copied out, so callers read them without holding the lock.
    return {wordToPhonemes_, caseSensitiveWordToPhonemes_};
}

}  // namespace sonavera
