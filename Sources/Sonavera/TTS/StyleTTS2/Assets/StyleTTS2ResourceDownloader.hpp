#pragma once

// Makes the StyleTTS2 engine's files present on disk, fetching from the hub only what
// is missing: the eight default models, a bucket's two models on first use, and the
// G2P files and English lexicon shared with the Kokoro front end. Presence is a name
// check only; nothing is verified, refreshed or rolled back. Keeps no state.

#include "Sonavera/Shared/DownloadUtils.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace sonavera::StyleTTS2ResourceDownloader {

// The largest lexicon answer accepted.
inline constexpr std::size_t maximumLexiconBytes = 64ull * 1024 * 1024;

// directory (default: "Models" in the speech-synthesis cache) + "styletts2", after
// fetching the repository when one of the eight default models is missing. Download
// failures: StyleTTS2Error::downloadFailed; cache folder errors pass unwrapped.
std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory,
                                          const DownloadUtils::ProgressHandler& progress = {});
// The two models of bucket T (64, 128 or 256; otherwise noBucketAvailable) in the
// repository folder, fetching each missing one.
void ensureBucket(int T, const std::filesystem::path& repoDirectory);
// The three G2P files in directory (as above) + "kokoro".
void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                     const DownloadUtils::ProgressHandler& progress = {});
// The default cache root's "kokoro" folder, holding "us_lexicon_cache.json". An answer
// above `maximumBytes` is refused before anything is written.
std::filesystem::path ensureLexiconCache(std::size_t maximumBytes = maximumLexiconBytes);

}  // namespace sonavera::StyleTTS2ResourceDownloader
