#pragma once

// Makes the Supertonic-3 files available on disk: the models with "tts.json" and
// "unicode_indexer.json" for one vector-estimator variant, and single voice-style
// documents. Presence of a name is all that is checked; transfers are the hub client's.

#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/TTS/Supertonic3/Assets/Supertonic3Voice.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace sonavera::Supertonic3ResourceDownloader {

// The cache root: `directory`, or the synthesis cache + "Models" (created when missing;
// its file-system error passes through). The repository folder is root + "supertonic-3".
std::filesystem::path cacheRoot(const std::optional<std::filesystem::path>& directory);

// Returns the repository folder once every file of the variant is there, fetching the
// repository when one is missing. Supertonic3Error::downloadFailed(the hub's text +
// " (missing in <repository folder>: <the files that were missing>)").
std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                   const std::optional<std::string>& veVariant,
                                   const DownloadUtils::ProgressHandler& progress = {});

// The voice's document (repository folder + fileName), fetched alone when missing.
// downloadFailed("voice F3: <hub text>") or ("voice F3 missing after download").
std::filesystem::path downloadVoiceStyle(Supertonic3Voice voice, const std::optional<std::filesystem::path>& directory,
                                         const DownloadUtils::ProgressHandler& progress = {});

// downloadVoiceStyle, then Supertonic3VoiceStyle::load.
Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const std::optional<std::filesystem::path>& directory,
                                     const DownloadUtils::ProgressHandler& progress = {});

}  // namespace sonavera::Supertonic3ResourceDownloader
