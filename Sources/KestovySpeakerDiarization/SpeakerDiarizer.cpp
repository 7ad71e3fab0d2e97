/*
 * Turns one audio file into speaker turns. It checks that both model files exist, reads the audio
 * as 16 kHz frames in pieces planned by DiarizationChunkPlanner, and runs the manager over each
 * piece, either window by window or whole, collecting turns with absolute times. Progress is
 * reported after each piece and finally at 1.0. The collected turns are normalised by
 * SpeakerKeyRemapper, and the result carries them with the speaker count, elapsed wall-clock
 * seconds and the model version.
 */
#include "KestovySpeakerDiarization/SpeakerDiarizer.hpp"

#include "KestovySpeakerDiarization/ChunkedAudioReader.hpp"
#include "KestovySpeakerDiarization/DiarizationChunkPlanner.hpp"
#include "KestovySpeakerDiarization/SpeakerKeyRemapper.hpp"
#include "Sonavera/Diarizer/Core/DiarizerManager.hpp"
#include "Sonavera/Diarizer/Core/DiarizerModels.hpp"
#include "Sonavera/Shared/ModelNames.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>
#include <system_error>
#include <utility>

namespace kestovy {

namespace {

// Samples per second fed to the manager; it also converts sample offsets to seconds.
constexpr std::int64_t sampleRate = 16000;

// Without overlap the manager's windows are independent of each other: handing it one
// window at a time, a piece's short last window included, yields the very turns of
// handing it the whole piece (same offsets, same zero padding), while holding 10 s of
// samples instead of 900 s. With overlap a piece goes in whole (0).
std::int64_t independentWindowSamples(const sonavera::DiarizerConfig& config) {
    // Values are rounded first. Example: a 10 s window with zero overlap gives 160000 samples. A
    // window under 1 s, above maxChunkSeconds, or NaN gives 0.
    const double window = std::round(static_cast<double>(config.chunkDuration));
    const double overlap = std::round(static_cast<double>(config.chunkOverlap));
    if (overlap != 0 || !(window >= 1) || window > SpeakerDiarizer::maxChunkSeconds) return 0;
    return static_cast<std::int64_t>(window) * sampleRate;
}

}  // namespace

SpeakerDiarizer::SpeakerDiarizer(std::filesystem::path modelsDirectory, std::string modelVersion)
    : modelsDirectory_(std::move(modelsDirectory)), modelVersion_(std::move(modelVersion)) {}

SpeakerDiarizationResult SpeakerDiarizer::diarize(const std::filesystem::path& audioFile,
                                                  const ProgressHandler& progressHandler) {
    const auto started = std::chrono::steady_clock::now();
    namespace names = sonavera::ModelNames::Diarizer;
    const auto segmentation = modelsDirectory_ / std::string(names::segmentationFile);
    const auto embedding = modelsDirectory_ / std::string(names::embeddingFile);
    std::error_code ignored;
    // Filesystem errors are ignored here, so an unreadable path counts as missing, and this is
    // checked before the audio is opened.
    if (!std::filesystem::exists(segmentation, ignored) || !std::filesystem::exists(embedding, ignored)) {
        throw SpeakerDiarizationError::modelsNotInstalled(modelsDirectory_.string());
    }

    ChunkedAudioReader reader(audioFile.string());
    const std::int64_t totalFrames = reader.totalTargetFrames();
    // Empty audio is rejected before the models are loaded.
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
    // Read from the manager's own config after initialisation.
    const std::int64_t window = independentWindowSamples(manager.config());
    std::vector<float> pending;
    if (window > 0) pending.reserve(static_cast<std::size_t>(window));
    // Runs the manager over the pending samples, which start `offset` samples into the piece.
    auto feed = [&](double pieceStart, std::int64_t offset) {
        sonavera::DiarizationResult result;
        try {
            result = manager.performCompleteDiarization(
                pending, sampleRate, pieceStart + static_cast<double>(offset) / static_cast<double>(sampleRate));
        } catch (const std::exception& error) {
            throw SpeakerDiarizationError::processingFailed(error.what());
        }
        for (const auto& segment : result.segments) {
            collected.push_back({static_cast<double>(segment.startTimeSeconds),
                                 static_cast<double>(segment.endTimeSeconds), segment.speakerId});
        }
        pending.clear();
    };
    for (const auto& chunk : chunks) {
        std::int64_t fed = 0;
        const std::int64_t count = reader.readChunk(chunk.frameCount, [&](std::span<const float> samples) {
            while (!samples.empty()) {
                // With a window, takes only enough samples to fill exactly one window. Without
                // one, takes everything, so the whole piece accumulates and is fed once after
                // reading.
                const std::size_t room = window > 0 ? static_cast<std::size_t>(window) - pending.size() : samples.size();
                const std::size_t take = std::min(room, samples.size());
                pending.insert(pending.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
                samples = samples.subspan(take);
                if (window > 0 && static_cast<std::int64_t>(pending.size()) == window) {
                    feed(chunk.startTimeSeconds, fed);
                    // fed advances by one window, so the next window's offset is correct.
                    fed += window;
                }
            }
        });
        // Feeds the short last window or the whole piece; pending is empty afterwards, so no
        // window spans two pieces.
        if (!pending.empty()) feed(chunk.startTimeSeconds, fed);
        // A piece that read no frames reports no progress.
        if (count == 0) continue;
        processed += static_cast<double>(count) / 16000.0;
        // The max() guards the division, and clamp keeps progress within 0 to 1.
        if (progressHandler) progressHandler(std::clamp(processed / std::max(totalSeconds, 0.000001), 0.0, 1.0));
    }
    // 1.0 is sent even when the frames read fell short of the planned total.
    if (progressHandler) progressHandler(1.0);

    auto normalized = SpeakerKeyRemapper::normalize(collected);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    return {std::move(normalized.segments), normalized.speakerCount, elapsed.count(), modelVersion_};
}

}  // namespace kestovy
