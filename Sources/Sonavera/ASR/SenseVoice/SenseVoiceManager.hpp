#pragma once

#include "Host/ML/Model.hpp"
#include "Sonavera/ASR/Parakeet/ASRConfig.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {
class ParallelTeam;
}

namespace sonavera {

namespace SenseVoiceConfig {
inline constexpr int sampleRate = 16000;
inline constexpr float waveformScale = 32768.0F;
inline constexpr int featureDim = 560;
inline constexpr std::array<int, 5> buckets = {128, 256, 512, 1024, 1800};
inline constexpr int maxFrames = 1800;
inline constexpr int numQueryTokens = 4;  // query frames the encoder puts before the speech frames
inline constexpr int blankId = 0;
inline constexpr std::int32_t defaultLanguage = 0;
inline constexpr std::int32_t defaultTextNorm = 15;

constexpr int pickBucket(int frames) {
    for (const int bucket : buckets) {
        if (bucket >= frames) return bucket;
    }
    return buckets.back();
}
}  // namespace SenseVoiceConfig

enum class SenseVoiceEncoderPrecision { fp16, int8, fp32 };
std::string_view rawValue(SenseVoiceEncoderPrecision precision);
std::optional<SenseVoiceEncoderPrecision> senseVoicePrecisionFromRawValue(std::string_view raw);

struct SenseVoiceModels {
    std::shared_ptr<host::ml::Model> preprocessor;
    std::shared_ptr<host::ml::Model> encoder;
    TokenVocabulary vocabulary;

    static std::filesystem::path modelFolder();
    static bool modelsExist(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);
    static std::filesystem::path download(SenseVoiceEncoderPrecision precision, bool force,
                                          const DownloadUtils::ProgressHandler& progress = {});
    static SenseVoiceModels load(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);
    static SenseVoiceModels downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                            const DownloadUtils::ProgressHandler& progress = {});
};

// Greedy CTC recognition with the model's tag tokens removed.
class SenseVoiceManager {
public:
    SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm);
    static SenseVoiceManager load(SenseVoiceEncoderPrecision precision,
                                  const DownloadUtils::ProgressHandler& progress = {});

    std::string transcribe(const std::vector<float>& audio) const;
    std::string transcribe(const std::filesystem::path& audioFile) const;

    // Best id per frame over the first min(frames, validFrames) rows of [1, frames, V],
    // blanks and repeats (not across a blank) dropped. A team shares the rows out; the
    // ids are the same with or without one.
    static std::vector<int> greedyIds(const host::ml::MultiArray& logits, int validFrames,
                                      host::ParallelTeam* team = nullptr);
    // The ids' texts joined, tags "<|...|>" removed, trimmed.
    static std::string text(const std::vector<int>& ids, const TokenVocabulary& vocabulary);

private:
    SenseVoiceModels models_;
    std::int32_t language_;
    std::int32_t textNorm_;
    std::shared_ptr<host::ParallelTeam> scoreTeam_;
};

}  // namespace sonavera
