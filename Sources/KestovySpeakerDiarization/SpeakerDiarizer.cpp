#include "KestovySpeakerDiarization/SpeakerDiarizer.hpp"

#include "KestovySpeakerDiarization/ChunkedAudioReader.hpp"
#include "KestovySpeakerDiarization/DiarizationChunkPlanner.hpp"
#include "KestovySpeakerDiarization/SpeakerKeyRemapper.hpp"
#include "Sonavera/Diarizer/Core/DiarizerManager.hpp"
#include "Sonavera/Diarizer/Core/DiarizerModels.hpp"
#include "Sonavera/Shared/ModelNames.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace kestovy {

SpeakerDiarizer::SpeakerDiarizer(std::filesystem::path modelsDirectory, std::string modelVersion)
    : modelsDirectory_(std::move(modelsDirectory)), modelVersion_(std::move(modelVersion)) {}

SpeakerDiarizationResult SpeakerDiarizer::diarize(const std::filesystem::path& audioFile,
                                                  const ProgressHandler& progressHandler) {
    const auto started = std::chrono::steady_clock::now();
    namespace names = sonavera::ModelNames::Diarizer;
    const auto segmentation = modelsDirectory_ / std::string(names::segmentationFile);
    const auto embedding = modelsDirectory_ / std::string(names::embeddingFile);
    std::error_code ignored;
    if (!std::filesystem::exists(segmentation, ignored) || !std::filesystem::exists(embedding, ignored)) {
        throw SpeakerDiarizationError::modelsNotInstalled(modelsDirectory_.string());
    }

    ChunkedAudioReader reader(audioFile.string());
    const std::int64_t totalFrames = reader.totalTargetFrames();
    if (totalFrames == 0) {
        throw SpeakerDiarizationError::audioUnreadable(audioFile.string(), "Audio file contains no decodable frames");
    }
    const auto chunks = DiarizationChunkPlanner::plan(totalFrames, 16000, maxChunkSeconds);

    sonavera::DiarizerModels models;
    try {
        models = sonavera::DiarizerModels::load(segmentation, embedding);
    } catch (const std::exception& error) {
        throw SpeakerDiarizationError::modelLoadFailed(error.what());
    }
    sonavera::DiarizerManager manager(sonavera::DiarizerConfig::defaultConfig());
    manager.initialize(std::move(models));

    const double totalSeconds = static_cast<double>(totalFrames) / 16000.0;
    double processed = 0;
    std::vector<RawDiarizationSegment> collected;
    for (const auto& chunk : chunks) {
        const std::vector<float> samples = reader.readChunk(chunk.frameCount);
        if (samples.empty()) continue;
        sonavera::DiarizationResult result;
        try {
            result = manager.performCompleteDiarization(samples, 16000, chunk.startTimeSeconds);
        } catch (const std::exception& error) {
            throw SpeakerDiarizationError::processingFailed(error.what());
        }
        for (const auto& segment : result.segments) {
            collected.push_back({static_cast<double>(segment.startTimeSeconds),
                                 static_cast<double>(segment.endTimeSeconds), segment.speakerId});
        }
        processed += static_cast<double>(samples.size()) / 16000.0;
        if (progressHandler) progressHandler(std::clamp(processed / std::max(totalSeconds, 0.000001), 0.0, 1.0));
    }
    if (progressHandler) progressHandler(1.0);

    auto normalized = SpeakerKeyRemapper::normalize(collected);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    return {std::move(normalized.segments), normalized.speakerCount, elapsed.count(), modelVersion_};
}

}  // namespace kestovy
