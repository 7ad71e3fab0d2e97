/*
 * Checks LexiconAssetCache::ensureLoaded, which reads us_lexicon_cache.json from a folder into a
 * word table ("lower") and a case-sensitive table, filtering each phoneme list down to an allowed
 * token set. It also checks when the cache reloads. Once it has loaded a non-empty case-sensitive
 * table, later calls change nothing. Otherwise it reads the file again on each call.
 */
#include "Sonavera/TTS/G2P/LexiconAssetCache.hpp"
#include "Sonavera/TTS/Shared/TtsShared.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using kestovy::test::TempDirectory;
using kestovy::test::writeFile;

namespace {

// Returns the TTSError's message, or "no error" when nothing throws, so that the callers' find
// checks fail.
std::string failure(LexiconAssetCache& cache, const std::filesystem::path& folder,
                    const std::set<std::string, std::less<>>& allowed) {
    try {
        cache.ensureLoaded(folder, allowed);
    } catch (const TTSError& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace

TEST(LexiconAssetCache, FiltersListsAndKeepsKeys) {
    TempDirectory dir;
    writeFile(dir / "us_lexicon_cache.json",
              R"({"lower": {"cat": ["k", "æ", "t", "k"], "zzz": ["ʒ"]}, "caseSensitive": {"US": ["j", "ʒ"]}})");
    LexiconAssetCache cache;
    cache.ensureLoaded(dir.path(), {"k", "æ", "t", "j"});
    auto tables = cache.lexicons();
    // Keys stay even when filtering empties their list, as happens to "zzz", and repeated tokens
    // are kept.
    EXPECT_EQ(tables.word, (LexiconAssetCache::Table{{"cat", {"k", "æ", "t", "k"}}, {"zzz", {}}}));
    EXPECT_EQ(tables.caseSensitive, (LexiconAssetCache::Table{{"US", {"j"}}}));

    // Loaded with a case-sensitive table: another folder changes nothing.
    TempDirectory empty;
    cache.ensureLoaded(empty.path(), {});
    EXPECT_EQ(cache.lexicons().word.size(), 2u);
}

TEST(LexiconAssetCache, Failures) {
    TempDirectory dir;
    LexiconAssetCache cache;
    EXPECT_NE(failure(cache, dir.path(), {}).find("Missing lexicon cache (expected us_lexicon_cache.json)"),
              std::string::npos);

    writeFile(dir / "us_lexicon_cache.json", R"({"lower": {}, "caseSensitive": {"A": ["a"]}})");
    // The case-sensitive table has an entry, yet the empty word table is still reported as having
    // no entries.
    EXPECT_NE(failure(cache, dir.path(), {"a"}).find("us_lexicon_cache.json had no entries within the allowed token set"),
              std::string::npos);

    // Loaded with an empty case-sensitive table, the file is read again each time: a
    // broken file then empties the tables.
    writeFile(dir / "us_lexicon_cache.json", R"({"lower": {"a": ["a"]}, "caseSensitive": {}})");
    cache.ensureLoaded(dir.path(), {"a"});
    EXPECT_EQ(cache.lexicons().word.size(), 1u);
    std::filesystem::remove(dir / "us_lexicon_cache.json");
    EXPECT_NE(failure(cache, dir.path(), {"a"}).find("Missing lexicon cache"), std::string::npos);
    // A missing file throws but leaves the earlier tables in place.
    EXPECT_EQ(cache.lexicons().word.size(), 1u);
    writeFile(dir / "us_lexicon_cache.json", R"({"lower": {"a": ["a"]}})");
    EXPECT_NE(failure(cache, dir.path(), {"a"}).find("Failed to load lexicon cache: "), std::string::npos);
    // A file without "caseSensitive" throws and leaves the word table empty.
    EXPECT_TRUE(cache.lexicons().word.empty());
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
