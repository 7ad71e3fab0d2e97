#pragma once

// Puts on disk what a PocketTTS synthesis needs before the model store loads it: one
// language pack at one precision, the Mimi encoder for cloning, the constant a cloned
// voice's prefill needs (backfilled into packs cached without it) and single voices.
// Looks in the synthesis cache first and fetches only what is missing.

#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonavera/TTS/PocketTTS/PocketTtsConstants.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace sonavera {

struct PocketTtsResourceDownloader {
    // Single files are refused once their answer passes these sizes (a 24-layer voice
    // with a 512-position cache is about 100 MB; the prefill constant is 4 KB).
    static constexpr std::int64_t maxVoiceFileBytes = 512LL * 1024 * 1024;
    static constexpr std::int64_t maxBosBeforeVoiceBytes = 64LL * 1024;

    // root / "Models" / "pocket-tts", root being `directory` or the synthesis cache.
    static std::filesystem::path repositoryDirectory(const std::optional<std::filesystem::path>& directory);

    // Returns the language root (repository folder / "v2.1/<language>"). A pack found
    // complete gets its missing prefill constant backfilled (a failure is only a
    // warning); a pack with anything missing is downloaded whole, then the FlowLM step
    // variant of the other precision is removed.
    static std::filesystem::path ensureModels(PocketTtsLanguage language,
                                              const std::optional<std::filesystem::path>& directory,
                                              PocketTtsPrecision precision,
                                              const DownloadUtils::ProgressHandler& progressHandler = {});
    // The location of "mimi_encoderv2.mlmodelc" at the repository folder's top.
    static std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory);
    // The voice, fetched into languageRoot / "constants_bin" when missing, then loaded.
    // Throws PocketTTSError::processingFailed for a name without letters, numbers or "_",
    // AssetDownloader::Error for an answer outside 200-299.
    static PocketTtsVoiceData ensureVoice(const std::string& name, PocketTtsLanguage language,
                                          const std::filesystem::path& languageRoot);

    static void ensureBosBeforeVoice(PocketTtsLanguage language, const std::filesystem::path& languageRoot);
    // Never throws; a failure is logged.
    static void removeUnusedFlowlmVariant(const std::filesystem::path& languageRoot, PocketTtsPrecision keeping);
    // True for paths the pack download leaves out: .DS_Store and verify.wav, model
    // packages (".mlpackage") and everything inside them, and any "constants" folder.
    static bool shouldSkipAsset(const std::string& repositoryPath);
};

}  // namespace sonavera
