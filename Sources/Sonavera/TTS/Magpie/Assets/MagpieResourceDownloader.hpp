#pragma once

// Makes sure the Magpie model folder holds the models, constants, optional prefill model
// and the tokenizer files of the requested languages. Presence of a name counts; nothing
// present is fetched again.

#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/TTS/Magpie/MagpieTypes.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>

namespace sonavera {

struct MagpieResourceDownloader {
    // A tokenizer file larger than this is refused; the largest real one is a few MB.
    static constexpr std::int64_t maxTokenizerFileBytes = 256LL * 1024 * 1024;

    // Returns root / "magpie-tts", root being `directory` or the synthesis cache's
    // "Models" folder. The repository download's errors pass through; a failed prefill
    // download is only a warning.
    static std::filesystem::path ensureAssets(const std::set<MagpieLanguage>& languages,
                                              const std::optional<std::filesystem::path>& directory = std::nullopt,
                                              bool includePrefill = true,
                                              const DownloadUtils::ProgressHandler& progressHandler = {});
    // Fetches the language's missing tokenizer files one by one; a failed fetch throws
    // tokenizerDataMissing(language code, file), keeping the files fetched before it.
    static void ensureTokenizer(MagpieLanguage language, const std::filesystem::path& repoDirectory);

    static std::filesystem::path constantsDirectory(const std::filesystem::path& repoDirectory);
    static std::filesystem::path tokenizerDirectory(const std::filesystem::path& repoDirectory);
};

}  // namespace sonavera
