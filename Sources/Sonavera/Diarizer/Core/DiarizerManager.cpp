/*
 * Runs the online diarizer over a buffer of mono samples. performCompleteDiarization cuts the
 * samples into chunks of chunkLength samples with a stride of chunkLength minus the overlap, and
 * hands each chunk to processChunk with a reused buffer and ChunkResult. processChunk zero-pads
 * the chunk to chunkLength and segments it into per-frame activity for each slot. It embeds each
 * slot over the frames where it speaks alone, matches the embedding against speakerManager, whose
 * database outlives the run, and turns runs of active frames into timed segments. Per-chunk stage
 * times are summed, and in debug mode they are returned with a copy of the database.
 */
#include "Sonavera/Diarizer/Core/DiarizerManager.hpp"

#include "Host/DSP/VectorOps.hpp"
#include "Sonavera/Shared/DiarizerError.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace sonavera {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A duration in seconds rounded half away from zero, times the rate, in samples.
std::int64_t samplesOf(float seconds, std::int64_t sampleRate, const char* what) {
    // Rounds to whole seconds before scaling. At 16000 Hz, 10.4 s gives 10 × 16000 = 160000
    // samples, and 0.4 s gives 0 samples. The 9.2e18 bound keeps the product below the int64 limit
    // before the integer multiply below is done.
    const double rounded = std::round(static_cast<double>(seconds));
    const double samples = rounded * static_cast<double>(sampleRate);
    if (!std::isfinite(rounded) || std::fabs(samples) >= 9.2e18)
        throw DiarizerError::processingFailed(std::string(what) + " cannot be cut into chunks");
    return static_cast<std::int64_t>(rounded) * sampleRate;
}

// A segment's end as a float, never after `limit` (the chunk's audio end), not even by rounding.
float endWithin(double end, double limit) {
    // Narrowing a double to float can round upward past the limit. In that case the value steps
    // down one float toward minus infinity, so a segment never ends after the chunk's audio.
    const auto narrowed = static_cast<float>(std::min(end, limit));
    return static_cast<double>(narrowed) > limit ? std::nextafter(narrowed, -std::numeric_limits<float>::infinity())
                                                 : narrowed;
}

}  // namespace

// Reused across chunks: processChunk overwrites every field on each call, and the caller moves
// segments out before the next chunk.
struct DiarizerManager::ChunkResult {
    SpeakerActivity activity;
    std::vector<std::vector<float>> masks;
    std::vector<std::vector<float>> embeddings;
    std::vector<float> slotActivity;
    std::vector<std::string> labels;
    std::vector<TimedSpeakerSegment> segments;
    double segmentationSeconds = 0;
    double embeddingSeconds = 0;
    double clusteringSeconds = 0;
};

// Reads the constructor's parameter rather than config_, because config_ is declared after
// speakerManager and is not yet built here. A clustering threshold of 0.7 gives 0.84 and 0.56.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : speakerManager(1.2f * config.clusteringThreshold, 0.8f * config.clusteringThreshold, config.minSpeechDuration,
                     config.minEmbeddingUpdateDuration),
      config_(config) {}

std::shared_ptr<host::ml::Model> DiarizerManager::segmentationModel() const {
    return models_ ? models_->segmentationModel : nullptr;
}

void DiarizerManager::initialize(DiarizerModels models) {
    logger.info("Initializing diarization system");
    // The extractor is built from the embedding model alone. cleanup leaves it in place, and runs
    // are refused through models_ instead.
    embeddingExtractor = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
    logger.info("EmbeddingExtractor initialized with embedding model");
    models_ = std::move(models);
}

void DiarizerManager::cleanup() {
    models_.reset();
    logger.info("Diarization resources cleaned up");
}

void DiarizerManager::initializeKnownSpeakers(std::span<const Speaker> speakers) {
    speakerManager.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> clip) {
    if (!embeddingExtractor || !models_) throw DiarizerError::notInitialized();
    // The frame count is read from dimension 1 of the segmentation model's "segments" output
    // shape, so a whole-clip mask has one value per model frame.
    const auto& outputs = models_->segmentationModel->modelDescription().outputDescriptionsByName;
    const auto segments = outputs.find("segments");
    if (segments == outputs.end() || !segments->second.multiArrayConstraint ||
        segments->second.multiArrayConstraint->shape.size() < 2)
        throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    const std::int64_t frames = segments->second.multiArrayConstraint->shape[1];
    // The bundle's description is outside input: a frame count no model could have is refused.
    if (frames < 1 || frames > 10'000'000)
        throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    // A single all-ones mask, so the whole clip counts as one speaker and only the first embedding
    // is returned.
    const std::vector<std::vector<float>> masks{std::vector<float>(static_cast<std::size_t>(frames), 1.0f)};
    auto embeddings = embeddingExtractor->getEmbeddings(clip, masks, 10.0f);
    if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
    return std::move(embeddings.front());
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples,
                                                              std::int64_t sampleRate, double atTime) {
    if (!models_) throw DiarizerError::notInitialized();
    if (sampleRate <= 0) throw DiarizerError::processingFailed("Sample rate must be positive");
    if (!std::isfinite(atTime)) throw DiarizerError::processingFailed("Start time must be finite");
    // With a 10 s chunk and 0 s overlap at 16000 Hz, the chunk is 160000 samples and so is the
    // step. An overlap larger than the chunk gives a negative step, and the loop below is skipped,
    // leaving no segments.
    const std::int64_t chunkLength = samplesOf(config_.chunkDuration, sampleRate, "Chunk duration");
    const std::int64_t overlap = samplesOf(config_.chunkOverlap, sampleRate, "Chunk overlap");
    if (chunkLength < 1) throw DiarizerError::processingFailed("Chunk duration must round to at least one second");
    const std::int64_t step = chunkLength - overlap;
    if (step == 0) throw DiarizerError::processingFailed("Chunk overlap equals the chunk duration");

    const DiarizerModels& models = *models_;
    std::vector<float> buffer(static_cast<std::size_t>(std::max<std::int64_t>(chunkLength, 1)), 0.0f);
    std::vector<TimedSpeakerSegment> segments;
    double segmentationSeconds = 0, embeddingSeconds = 0, clusteringSeconds = 0;
    ChunkResult chunkResult;
    const auto total = static_cast<std::int64_t>(samples.size());
    if (step > 0) {
        // For 250000 samples and a step of 160000: the first chunk covers 0 to 160000. The second
        // starts at 160000 with 90000 samples, its audioEnd is 15.625 s after atTime, and the
        // break follows because 160000 > 90000.
        for (std::int64_t s = 0; s < total; s += step) {
            const std::int64_t size = std::min(chunkLength, total - s);
            const double offset = atTime + static_cast<double>(s) / static_cast<double>(sampleRate);
            const double audioEnd = atTime + static_cast<double>(s + size) / static_cast<double>(sampleRate);
            processChunk(samples.subspan(static_cast<std::size_t>(s), static_cast<std::size_t>(size)), offset, audioEnd,
                         models, chunkLength, buffer, chunkResult);
            // Segments are moved out because chunkResult is reused by the next chunk.
            std::move(chunkResult.segments.begin(), chunkResult.segments.end(), std::back_inserter(segments));
            segmentationSeconds += chunkResult.segmentationSeconds;
            embeddingSeconds += chunkResult.embeddingSeconds;
            clusteringSeconds += chunkResult.clusteringSeconds;
            if (step > total - s) break;  // the next start would pass the end (or overflow)
        }
    }
    const auto postStart = Clock::now();
    const double postProcessingSeconds = secondsSince(postStart);

    DiarizationResult result;
    result.segments = std::move(segments);
    // The database copy and timings are filled only in debug mode. The audio-loading stage is
    // reported as 0.
    if (config_.debugMode) {
        std::map<std::string, std::vector<float>> database;
        for (const auto& [id, speaker] : speakerManager.speakerDatabase) database[id] = speaker.currentEmbedding;
        result.speakerDatabase = std::move(database);
        result.timings = PipelineTimings(models.compilationDuration, 0, segmentationSeconds, embeddingSeconds,
                                         clusteringSeconds, postProcessingSeconds);
    }
    return result;
}

void DiarizerManager::processChunk(std::span<const float> chunk, double timeOffset, double audioEnd,
                                   const DiarizerModels& models, std::int64_t chunkLength, std::vector<float>& buffer,
                                   ChunkResult& r) {
    const auto segmentationStart = Clock::now();
    // The buffer is cleared before copying, so a short last chunk is followed by zeros up to
    // chunkLength.
    if (static_cast<std::int64_t>(buffer.size()) != chunkLength) buffer.assign(static_cast<std::size_t>(chunkLength), 0.0f);
    host::dsp::clear(buffer.data(), buffer.size());
    std::copy_n(chunk.begin(), std::min<std::size_t>(chunk.size(), buffer.size()), buffer.begin());
    r.activity = segmentationProcessor_.getSegments(buffer, *models.segmentationModel, segmentationInputLength).segments;
    // Frame times are derived from frameStepSeconds, so any other frame count from the network is
    // refused rather than misplaced.
    if (r.activity.frames != segmentationFrameCount)
        throw DiarizerError::processingFailed(
            "Segmentation model " + models.segmentationModel->bundlePath().string() + " gives " +
            std::to_string(r.activity.frames) + " frames for " + std::to_string(segmentationInputLength) +
            " samples; expected " + std::to_string(segmentationFrameCount) + " (one frame every 270 samples)");
    r.segmentationSeconds = secondsSince(segmentationStart);

    const auto embeddingStart = Clock::now();
    if (!embeddingExtractor) throw DiarizerError::notInitialized();
    const SpeakerActivity& activity = r.activity;
    const std::int64_t frames = activity.frames;
    constexpr std::int64_t slots = SpeakerActivity::slots;
    r.masks.resize(slots);
    for (std::int64_t i = 0; i < slots; ++i) r.masks[static_cast<std::size_t>(i)].assign(static_cast<std::size_t>(frames), 0.0f);
    for (std::int64_t f = 0; f < frames; ++f) {
        // Frames where the slots' activities sum to 2 or more count as overlapped speech and are
        // zeroed in every mask. For example, 0.9 + 0.8 + 0.4 = 2.1 clears that frame, so each
        // embedding draws only on frames where a slot speaks mostly alone.
        const float frameSum = activity.at(f, 0) + activity.at(f, 1) + activity.at(f, 2);
        const float alone = frameSum < 2 ? 1.0f : 0.0f;
        for (std::int64_t i = 0; i < slots; ++i)
            r.masks[static_cast<std::size_t>(i)][static_cast<std::size_t>(f)] = activity.at(f, i) * alone;
    }
    r.embeddings = embeddingExtractor->getEmbeddings(buffer, r.masks, config_.minActiveFramesCount);
    r.embeddingSeconds = secondsSince(embeddingStart);

    const auto clusteringStart = Clock::now();
    r.slotActivity.assign(slots, 0.0f);
    // slotActivity is a soft count of active frames: the sum of the slot's activity over the
    // chunk.
    for (std::int64_t f = 0; f < frames; ++f)
        for (std::int64_t i = 0; i < slots; ++i) r.slotActivity[static_cast<std::size_t>(i)] += activity.at(f, i);
    r.labels.assign(slots, std::string());
    for (std::size_t i = 0; i < static_cast<std::size_t>(slots) && i < r.embeddings.size(); ++i) {
        // The negated comparison also rejects a NaN activity. Slots without enough activity or
        // with an invalid embedding keep an empty label.
        if (!(r.slotActivity[i] > config_.minActiveFramesCount) || !audioValidation_.validateEmbedding(r.embeddings[i]))
            continue;
        // Speech time is the soft frame count times the frame step: 100 frames give 1.6875 s.
        const float speech = r.slotActivity[i] * static_cast<float>(frameStepSeconds);
        if (const Speaker* speaker = speakerManager.assignSpeaker(r.embeddings[i], speech)) r.labels[i] = speaker->id;
    }
    r.clusteringSeconds = secondsSince(clusteringStart);

    // Timed segments: runs of active frames per labelled slot. A short last chunk is
    // zero-padded to the model's input; a run reaching into the padding ends with the audio.
    r.segments.clear();
    // Emits the half-open frame run [a, b) for one slot. Slots with no assigned speaker are
    // dropped here.
    auto emit = [&](std::size_t slot, std::int64_t a, std::int64_t b) {
        if (slot >= r.labels.size() || r.labels[slot].empty() || slot >= r.embeddings.size()) return;
        const double start = timeOffset + frameStepSeconds * static_cast<double>(a);
        // A run that starts in the zero padding lies beyond the audio and is dropped.
        if (!(start < audioEnd)) return;
        const double end = std::min(timeOffset + frameStepSeconds * static_cast<double>(b), audioEnd);
        if (!(static_cast<float>(end - start) >= config_.minSpeechDuration)) return;
        const std::vector<float>& embedding = r.embeddings[slot];
        // The embedding norm over 10, capped at 1, scales the quality: a norm of 8 gives 0.8, and
        // a NaN norm counts as 1.
        const float norm = std::sqrt(host::dsp::dot(embedding.data(), embedding.data(), embedding.size()));
        const float scaled = norm / 10;
        const float factor = std::isnan(scaled) ? 1.0f : std::min(scaled, 1.0f);
        // Divides the slot's whole-chunk activity by this run's length. With 120 activity and a
        // 60-frame run at factor 0.8, the quality is 1.6, so the value is not bounded by 1.
        const float quality = r.slotActivity[slot] / static_cast<float>(b - a) * factor;
        r.segments.emplace_back(r.labels[slot], embedding, static_cast<float>(start), endWithin(end, audioEnd), quality);
    };
    for (std::int64_t i = 0; i < slots; ++i) {
        const auto slot = static_cast<std::size_t>(i);
        if (r.slotActivity[slot] < config_.minActiveFramesCount) continue;
        bool open = false;
        std::int64_t u = 0;
        for (std::int64_t f = 0; f < frames; ++f) {
            const float v = activity.at(f, i);
            bool otherLoud = false;
            for (std::int64_t j = 0; j < slots; ++j)
                if (j != i && activity.at(f, j) > 0.3f) otherLoud = true;
            // While another slot is above 0.3, this slot's threshold drops to 0.15, so quieter
            // overlapping speech still counts as active.
            const float threshold = otherLoud ? 0.15f : 0.3f;
            if (v > threshold) {
                if (!open) {
                    open = true;
                    u = f;
                }
            } else if (v <= threshold) {
                if (open) {
                    open = false;
                    emit(slot, u, f);
                }
            }
        }
        // A run still open at the last frame closes at the chunk's end and is then clipped to
        // audioEnd by emit.
        if (open) emit(slot, u, frames);
    }
    // The sort is stable, so segments with equal start times keep their slot order.
    std::stable_sort(r.segments.begin(), r.segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
}

}  // namespace sonavera
