#pragma once

// Makes the Kokoro engine's files present in the local model cache, fetching from the
// hub only what is missing. A file counts as present when anything exists at its path;
// nothing is ever deleted or refreshed here.

#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurConstants.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sonavera::ZuradiDurResourceDownloader {

inline constexpr std::string_view modelsSubdirectory = "Models";
// Single files are refused above these sizes before anything is written.
inline constexpr std::uintmax_t voicePackBytes = 522'240;
inline constexpr std::uintmax_t maximumAssetBytes = 64ull * 1024 * 1024;

// The variant's repository folder under `directory` (default: "Models" in the
// speech-synthesis cache), downloading the repository unless all its required files exist.
std::filesystem::path ensureModels(ZuradiDurVariant variant, const std::optional<std::filesystem::path>& directory,
                                   const DownloadUtils::ProgressHandler& progress = {});
// The shared English G2P model ("kokoro" under the root).
void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                     const DownloadUtils::ProgressHandler& progress = {});
// Letters, numbers and "_" of the name, then ".bin" (under "voices/" for Mandarin).
// ZuradiDurError::downloadFailed("Invalid voice name: " + name) when nothing is left.
std::filesystem::path ensureVoicePack(std::string_view voice, const std::filesystem::path& repoDirectory,
                                      ZuradiDurVariant variant);
// The "g2p" folder holding both pinyin dictionaries; errors propagate.
std::filesystem::path ensureMandarinG2P(const std::filesystem::path& repoDirectory);
// The "g2p" folder holding the three jieba tables, or nothing (logged); never throws.
std::optional<std::filesystem::path> ensureMandarinJiebaHmm(const std::filesystem::path& repoDirectory) noexcept;
// The "g2pw" folder holding the side files and the model bundle, or nothing (logged);
// never throws.
std::optional<std::filesystem::path> ensureMandarinG2pw(const std::filesystem::path& repoDirectory) noexcept;

// The voice name as it is stored: letters and numbers of any script and "_".
std::string sanitizedVoiceName(std::string_view voice);

}  // namespace sonavera::ZuradiDurResourceDownloader
