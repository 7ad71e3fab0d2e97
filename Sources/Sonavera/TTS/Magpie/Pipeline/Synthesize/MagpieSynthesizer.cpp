/*
 * Turns text, phonemes or tokenized input into audio samples. synthesizeFrames produces codebook
 * rows, and MagpieNanocodec decodes those rows into samples. Text that the chunker splits into two
 * or more chunks is pipelined. While one chunk's frames are generated on the calling thread, the
 * previous chunk's codec decode runs on codecPool_, and each result goes into a slot chosen by its
 * chunk index. The decoded chunks are then joined with silent pauses and peak-normalized once.
 * Timings and code counts from each stage are summed into the result.
 */
#include "Sonavera/TTS/Magpie/Pipeline/Synthesize/MagpieSynthesizer.hpp"

#include "Host/Concurrency/Task.hpp"
#include "Host/Text/Text.hpp"
#include "Sonavera/TTS/Magpie/MagpieConstants.hpp"
#include "Sonavera/TTS/Magpie/Pipeline/Preprocess/MagpieChunker.hpp"
#include "Sonavera/TTS/Magpie/Pipeline/Synthesize/MagpieNanocodec.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>

namespace sonavera {

namespace {

using Clock = std::chrono::steady_clock;

// chunkIndex places the samples back into their slot, whatever job delivers them.
struct NanocodecJobResult {
    std::size_t chunkIndex = 0;
    std::vector<float> samples;
    double seconds = 0;
};

// snprintf cuts off output that does not fit in 64 bytes and always ends the buffer with a null
// character.
std::string formatted(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Only the frame-stage times are summed here. nanocodecSeconds is set by the callers.
void addTimings(MagpieSynthesisTimings& sums, const MagpieChunkFrames& frames) {
    sums.textEncoderSeconds += frames.textEncoderSeconds;
    sums.prefillSeconds += frames.prefillSeconds;
    sums.arLoopSeconds += frames.arLoopSeconds;
    sums.decoderStepSeconds += frames.decoderStepSeconds;
    sums.samplerSeconds += frames.samplerSeconds;
}

// Decodes one chunk on the codec pool; the task is owned by the request and joined with it.
host::Task<NanocodecJobResult> startNanoChunkTask(host::ThreadPool& pool, std::shared_ptr<host::ml::Model> model,
                                                  int numCodebooks, std::vector<std::vector<std::int32_t>> rows,
                                                  std::size_t chunkIndex) {
    // The model and the rows are moved into the task, and the codec is built inside it. The stop
    // token is ignored, so a started decode always runs to completion.
    return host::Task<NanocodecJobResult>::start(
        pool, [model = std::move(model), numCodebooks, rows = std::move(rows), chunkIndex](std::stop_token) {
            const MagpieNanocodec codec(model, numCodebooks, MagpieConstants::codecSamplesPerFrame);
            const auto start = Clock::now();
            NanocodecJobResult result;
            result.chunkIndex = chunkIndex;
            result.samples = codec.decode(rows);
            result.seconds = secondsSince(start);
            return result;
        });
}

}  // namespace

MagpieSynthesizer::MagpieSynthesizer(std::shared_ptr<const MagpieModelSource> store,
                                     std::shared_ptr<MagpieTokenizer> tokenizer)
    : store_(std::move(store)), tokenizer_(std::move(tokenizer)) {}

MagpieSynthesizer::~MagpieSynthesizer() = default;

void MagpieSynthesizer::warmup() {
    // Runs the full chain once on a single "." so that every model has been called before the
    // first real request. The decoded audio is thrown away.
    const MagpieSynthesisOptions options{1.0F, 1, 16, 32, 1.0F, 0, false, false};
    const auto tokenized = tokenizer_->tokenize(".", MagpieLanguage::english, options);
    const auto frames = synthesizeFrames(tokenized, MagpieSpeaker::john, options);
    const auto bundle = store_->constants();
    const MagpieNanocodec codec(store_->nanocodecDecoder(), bundle->config.numCodebooks,
                                MagpieConstants::codecSamplesPerFrame);
    (void)codec.decode(frames.codebookRows);
    logger_.info("Warmup complete (text_encoder + prefill + decoder_step + nanocodec)");
}

MagpieSynthesisResult MagpieSynthesizer::synthesize(const MagpieTokenizedText& tokenized, MagpieSpeaker speaker,
                                                    const MagpieSynthesisOptions& options) {
    const auto frames = synthesizeFrames(tokenized, speaker, options);
    const auto model = store_->nanocodecDecoder();
    const auto bundle = store_->constants();
    const MagpieNanocodec codec(model, bundle->config.numCodebooks, MagpieConstants::codecSamplesPerFrame);
    const auto start = Clock::now();
    MagpieSynthesisResult result;
    result.samples = codec.decode(frames.codebookRows);
    const double codecSeconds = secondsSince(start);
    logger_.info("nanocodec done in " + formatted("%.0f", codecSeconds * 1000) + "ms");
    // Normalization comes after decoding because it works on the final samples.
    if (options.peakNormalize) peakNormalize(result.samples);
    result.sampleRate = MagpieConstants::audioSampleRate;
    result.codeCount = frames.numFrames;
    result.finishedOnEos = frames.finishedOnEos;
    addTimings(result.timings, frames);
    result.timings.nanocodecSeconds = codecSeconds;
    return result;
}

MagpieSynthesisResult MagpieSynthesizer::synthesize(const MagpiePhonemeTokens& phonemes, MagpieSpeaker speaker,
                                                    const MagpieSynthesisOptions& options) {
    // Padding turns raw phoneme tokens into tokenized text, so both overloads share one path.
    return synthesize(tokenizer_->pad(phonemes), speaker, options);
}

MagpieSynthesisResult MagpieSynthesizer::synthesize(std::string_view text, MagpieSpeaker speaker,
                                                    MagpieLanguage language, const MagpieSynthesisOptions& options) {
    const auto chunks = MagpieChunker::chunk(text, language);
    logger_.info("Chunker produced " + std::to_string(chunks.size()) + " chunk(s) from " +
                 std::to_string(host::Text::graphemeCount(text)) + "-char input (lang=" +
                 std::string(MagpieLanguages::rawValue(language)) + ")");
    // Zero or one chunk skips the pipeline. The whole text is tokenized with the caller's own
    // options, and normalization is then applied by the tokenized overload.
    if (chunks.size() < 2) {
        return synthesize(tokenizer_->tokenize(text, language, options), speaker, options);
    }
    const auto model = store_->nanocodecDecoder();
    const int numCodebooks = store_->constants()->config.numCodebooks;

    const std::size_t n = chunks.size();
    std::vector<std::vector<float>> samples(n);
    MagpieSynthesisResult result;
    // Chunks are not normalized one by one. The joined audio is normalized once at the end, so the
    // loudness of one chunk relative to another is kept.
    MagpieSynthesisOptions chunkOptions = options;
    chunkOptions.peakNormalize = false;
    double codecSeconds = 0;
    // Declared after everything a job's result goes into: on an error the jobs still
    // running are joined here before the request returns.
    host::Task<NanocodecJobResult> pending;
    // get() waits for the job, so collecting the pending job blocks until the earlier decode has
    // finished.
    const auto collect = [&](host::Task<NanocodecJobResult>& job) {
        auto done = job.get();
        codecSeconds += done.seconds;
        samples[done.chunkIndex] = std::move(done.samples);
    };
    // With n = 3 the loop runs as follows. At i=0 job0 starts and becomes pending. At i=1 the
    // frames for chunk 1 are generated, job1 starts, job0 is collected and job1 becomes pending.
    // At i=2 job2 starts, job1 is collected and job2 is collected directly. At most two decodes
    // run at once.
    for (std::size_t i = 0; i < n; ++i) {
        const MagpieTextChunk& chunk = chunks[i];
        logger_.info("Synthesizing chunk " + std::to_string(i + 1) + "/" + std::to_string(n) + " (" +
                     std::to_string(host::Text::graphemeCount(chunk.text)) + " chars, est " +
                     std::to_string(chunk.estimatedCodes) + " codes)");
        const auto tokenized = tokenizer_->tokenize(chunk.text, language, chunkOptions);
        auto frames = synthesizeFrames(tokenized, speaker, chunkOptions);
        result.codeCount += frames.numFrames;
        auto job = startNanoChunkTask(codecPool_, model, numCodebooks, std::move(frames.codebookRows), i);
        // The new job is started before the old one is collected, so chunk i's decode overlaps the
        // wait for chunk i-1.
        if (pending.valid()) collect(pending);
        addTimings(result.timings, frames);
        // finishedOnEos reports only the last chunk. codeCount, by contrast, sums over every
        // chunk.
        if (i + 1 == n) {
            result.finishedOnEos = frames.finishedOnEos;
            collect(job);
        } else {
            pending = std::move(job);
        }
    }
    std::vector<int> pauses;
    pauses.reserve(n);
    // One pause is kept per chunk, but joinChunks ignores the pause after the final chunk.
    for (const auto& chunk : chunks) pauses.push_back(chunk.pauseAfterMs);
    result.samples = joinChunks(samples, pauses);
    if (options.peakNormalize) peakNormalize(result.samples);
    result.sampleRate = MagpieConstants::audioSampleRate;
    result.timings.nanocodecSeconds = codecSeconds;
    return result;
}

// Inserts pausesMs[i] of silence after each chunk except the last. The silence is ms x sampleRate
// / 1000 samples, rounded down, so 250 ms gives a quarter of the rate. A negative pause, or one
// shorter than a single sample, adds nothing, and a missing pause entry counts as 0. The total is
// summed first so that joined is allocated only once.
std::vector<float> MagpieSynthesizer::joinChunks(const std::vector<std::vector<float>>& chunks,
                                                 const std::vector<int>& pausesMs) {
    const auto pauseSamples = [&](std::size_t i) -> std::size_t {
        if (i + 1 >= chunks.size() || i >= pausesMs.size()) return 0;
        const std::int64_t scaled = static_cast<std::int64_t>(pausesMs[i]) * MagpieConstants::audioSampleRate;
        return scaled >= 1000 ? static_cast<std::size_t>(scaled / 1000) : 0;
    };
    std::size_t total = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) total += chunks[i].size() + pauseSamples(i);
    std::vector<float> joined;
    joined.reserve(total);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        joined.insert(joined.end(), chunks[i].begin(), chunks[i].end());
        joined.resize(joined.size() + pauseSamples(i), 0.0F);
    }
    return joined;
}

// Scales every sample so that the largest absolute value becomes peakTarget, which can raise quiet
// audio as well as lower loud audio. Empty or all-zero input is returned unchanged, which avoids a
// division by zero.
void MagpieSynthesizer::peakNormalize(std::vector<float>& samples) {
    float peak = 0;
    for (const float value : samples) peak = std::max(peak, std::fabs(value));
    if (samples.empty() || !(peak > 0)) return;
    const float scale = MagpieConstants::peakTarget / peak;
    for (float& value : samples) value *= scale;
}

}  // namespace sonavera
