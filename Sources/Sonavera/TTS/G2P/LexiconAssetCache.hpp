#pragma once

// An English pronunciation lexicon held in memory: "us_lexicon_cache.json" of the
// caller's folder, each word's phonemes restricted to the symbols the caller's model
// accepts. Calls are serialised.

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace sonavera {

class LexiconAssetCache {
public:
    using Table = std::unordered_map<std::string, std::vector<std::string>>;
    struct Lexicons {
        Table word;           // the "lower" table
        Table caseSensitive;  // the "caseSensitive" table
    };

    // Throws TTSError::processingFailed: a missing file or an empty "lower" table (state
    // kept), or a file that cannot be read or decoded (tables emptied).
    void ensureLoaded(const std::filesystem::path& kokoroDirectory, const std::set<std::string, std::less<>>& allowedTokens);
    Lexicons lexicons() const;

private:
    mutable std::mutex mutex_;
    Table wordToPhonemes_;
    Table caseSensitiveWordToPhonemes_;
    bool isLoaded_ = false;
};

}  // namespace sonavera
