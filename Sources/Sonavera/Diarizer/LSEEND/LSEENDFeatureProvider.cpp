/*
 * Turns a stream of audio into mel feature windows for the LS-EEND model. Audio is resampled to
 * the model rate when another source rate is given, then goes into audioQueue_. processAudioQueue
 * turns every complete audio window into mel frames, subtracts a running per-band mean, and
 * appends the frames to melQueue_. emitNextChunk pops one mel window with its context, loads it
 * into input_ with a slice of the decoder mask, and returns input_. Public entry points take
 * lock_; appendAudio, processAudioQueue and flushResampler take none and are called only with it
 * held.
 */
#include "Sonavera/Diarizer/LSEEND/LSEENDFeatureProvider.hpp"

#include "Host/Media/AudioResampler.hpp"

#include <algorithm>

namespace sonavera {

namespace {

// Applied to every mel value before the running mean.
constexpr float log10Scale = 0.43429446f;

}  // namespace

// A float buffer with a read position head. A window is left context, chunk and right context;
// each pop advances head by one chunk, so consecutive windows overlap by the context. E.g. chunk
// 4, left 2, right 1, stride 1 gives 7-float windows 4 apart. The leading zeros act as the first
// window's left context.
StreamingChunkQueue::StreamingChunkQueue(std::int64_t chunkItems, std::int64_t leftContextItems,
                                         std::int64_t rightContextItems, std::int64_t stride_)
    : stride(stride_),
      contextFloats((leftContextItems + rightContextItems) * stride_),
      chunkFloats(chunkItems * stride_),
      paddedChunkFloats(chunkItems * stride_ + (leftContextItems + rightContextItems) * stride_),
      leftContextFloats(leftContextItems * stride_) {
    buffer.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, 2 * paddedChunkFloats)));
    buffer.assign(static_cast<std::size_t>(std::max<std::int64_t>(0, leftContextFloats)), 0.0f);
}

// Consumed floats are dropped only when the append would outgrow capacity. Spans from earlier pops
// point into buffer and do not stay valid across a later append.
void StreamingChunkQueue::makeRoom(std::size_t count) {
    if (buffer.capacity() < buffer.size() + count && head > 0) {
        buffer.erase(buffer.begin(), buffer.begin() + head);
        head = 0;
    }
}

void StreamingChunkQueue::append(std::span<const float> values) {
    makeRoom(values.size());
    buffer.insert(buffer.end(), values.begin(), values.end());
}

void StreamingChunkQueue::appendRepeating(float value, std::int64_t count) {
    if (count <= 0) return;
    makeRoom(static_cast<std::size_t>(count));
    buffer.insert(buffer.end(), static_cast<std::size_t>(count), value);
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
    if (unreadFloats() < paddedChunkFloats) return std::nullopt;
    const std::span<const float> window(buffer.data() + head, static_cast<std::size_t>(paddedChunkFloats));
    head += chunkFloats;
    return window;
}

std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
    if (unreadFloats() < paddedChunkFloats) return std::nullopt;
    // Every whole chunk at once, with one shared context; e.g. 30 unread, context 3, chunk 4 gives
    // n = 6 and a 27-float span, leaving 6 floats unread.
    const std::int64_t n = (unreadFloats() - contextFloats) / chunkFloats;
    const std::span<const float> windows(buffer.data() + head, static_cast<std::size_t>(n * chunkFloats + contextFloats));
    head += n * chunkFloats;
    return windows;
}

std::int64_t StreamingChunkQueue::readyChunks() const {
    // Unread floats can be fewer than the context, so the count is held at 0.
    return std::max<std::int64_t>(0, (unreadFloats() - contextFloats) / chunkFloats);
}

void StreamingChunkQueue::reset() {
    head = 0;
    buffer.clear();
    // The leading zeros come back, so a fresh stream again starts with silent left context.
    buffer.assign(static_cast<std::size_t>(std::max<std::int64_t>(0, leftContextFloats)), 0.0f);
}

// Either a fresh stream or one resumed from a snapshot, whose state, queues, mean and counters are
// moved in. The audio queue's contexts of nFFT/2 and nFFT/2 - hop samples surround each audio
// window for the pre-padded spectrogram.
LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& m, std::optional<Snapshot> snapshot)
    : metadata_(m),
      melSpectrogram_(std::make_unique<AudioMelSpectrogram>(
          static_cast<int>(m.sampleRate), static_cast<int>(m.nMels), static_cast<int>(m.nFFT()),
          static_cast<int>(m.hopLength), static_cast<int>(m.winLength), 0.0f, 1, 1e-10f,
          AudioMelSpectrogram::LogFloorMode::clamped, true)),
      converter_(static_cast<double>(m.sampleRate)),
      input_(m, snapshot ? std::optional(std::move(snapshot->state)) : std::nullopt),
      melQueue_(snapshot ? std::move(snapshot->melQueue)
                         : StreamingChunkQueue(m.chunkSize * m.subsampling, m.contextSize,
                                               m.contextSize - m.subsampling + 1, m.nMels)),
      audioQueue_(snapshot ? std::move(snapshot->audioQueue)
                           : StreamingChunkQueue(m.chunkSize * m.subsampling * m.hopLength, m.nFFT() / 2,
                                                 m.nFFT() / 2 - m.hopLength, 1)),
      cmnMean_(snapshot ? std::move(snapshot->cmnMean) : std::vector<float>(static_cast<std::size_t>(m.nMels), 0.0f)),
      cmnCount_(snapshot ? snapshot->cmnCount : 0),
      decoderMaskEnd_(snapshot ? snapshot->decoderMaskEnd : 0),
      audioSampleCount_(snapshot ? snapshot->audioSampleCount : 0),
      flushSampleCount_(m.hopLength * (m.contextSize + m.convDelay * m.subsampling) + m.nFFT() / 2) {
    // convDelay zeros followed by chunkSize ones; emitNextChunk slides through it.
    decoderMask_.assign(static_cast<std::size_t>(m.convDelay), 0.0f);
    decoderMask_.insert(decoderMask_.end(), static_cast<std::size_t>(m.chunkSize), 1.0f);
}

LSEENDFeatureProvider::~LSEENDFeatureProvider() = default;

std::int64_t LSEENDFeatureProvider::readyChunks() const {
    std::lock_guard lock(lock_);
    return melQueue_.readyChunks();
}

std::int64_t LSEENDFeatureProvider::audioSampleCount() const {
    std::lock_guard lock(lock_);
    return audioSampleCount_;
}

void LSEENDFeatureProvider::appendAudio(std::span<const float> samples) {
    audioQueue_.append(samples);
    // Only real audio is counted; the drain's silence goes straight to the queue and is not
    // counted.
    audioSampleCount_ += static_cast<std::int64_t>(samples.size());
}

std::int64_t LSEENDFeatureProvider::decoderMaskEnd() const {
    std::lock_guard lock(lock_);
    return decoderMaskEnd_;
}

void LSEENDFeatureProvider::processAudioQueue() {
    const auto windows = audioQueue_.popAllChunks();
    if (!windows) return;
    melSpectrogram_->computeFlatTransposed(*windows, 0, AudioMelSpectrogram::PaddingMode::prePadded, std::nullopt,
                                           mel_);
    const auto bands = static_cast<std::size_t>(metadata_.nMels);
    // Incremental mean: mean += (x - mean) / n over every frame of the stream, and each frame is
    // normalised by the mean that includes itself. E.g. the first frame comes out as zeros, and
    // values 2 then 4 in a band give 1 for the second frame.
    for (int frame = 0; frame < mel_.numFrames; ++frame) {
        float* values = mel_.mel.data() + static_cast<std::size_t>(frame) * bands;
        ++cmnCount_;
        const float count = static_cast<float>(cmnCount_);
        for (std::size_t b = 0; b < bands; ++b) {
            const float value = values[b] * log10Scale;
            cmnMean_[b] += (value - cmnMean_[b]) / count;
            values[b] = value - cmnMean_[b];
        }
    }
    melQueue_.append(std::span<const float>(mel_.mel.data(), static_cast<std::size_t>(mel_.numFrames) * bands));
}

void LSEENDFeatureProvider::flushResampler() {
    // Feeding no input releases the resampler's pending output, which is appended before the
    // resampler is dropped.
    if (!resampler_) return;
    resampled_.resize(static_cast<std::size_t>(resampler_->maxOutputFrames(0)));
    float* output[] = {resampled_.data()};
    const auto written = resampler_->convert({}, 0, output);
    appendAudio(std::span<const float>(resampled_.data(), static_cast<std::size_t>(written)));
    resampler_.reset();
    resamplerRate_ = 0;
}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
    std::lock_guard lock(lock_);
    if (sampleRate && *sampleRate != static_cast<double>(metadata_.sampleRate)) {
        if (!samples.empty()) {
            // A new source rate flushes the old resampler first, so its pending samples come
            // before the new audio.
            if (!resampler_ || resamplerRate_ != *sampleRate) {
                flushResampler();
                resampler_ = std::make_unique<host::AudioResampler>(*sampleRate, 1,
                                                                    static_cast<double>(metadata_.sampleRate), 1);
                resamplerRate_ = *sampleRate;
            }
            const auto frames = static_cast<std::int64_t>(samples.size());
            resampled_.resize(static_cast<std::size_t>(resampler_->maxOutputFrames(frames)));
            const float* input[] = {samples.data()};
            float* output[] = {resampled_.data()};
            const auto written = resampler_->convert(input, frames, output);
            appendAudio(std::span<const float>(resampled_.data(), static_cast<std::size_t>(written)));
        }
    } else {
        // Pending resampled audio is flushed first to keep the order of the samples.
        flushResampler();
        appendAudio(samples);
    }
    // Without eager preprocessing, audio waits in audioQueue_ until emitNextChunk or a flushing
    // drain processes it.
    if (eagerPreprocessing) processAudioQueue();
}

std::int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& file) {
    // The file is decoded and resampled outside the lock.
    const auto samples = converter_.resampleAudioFile(file);
    std::lock_guard lock(lock_);
    flushResampler();
    appendAudio(samples);
    processAudioQueue();
    return static_cast<std::int64_t>(samples.size());
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
    std::lock_guard lock(lock_);
    flushResampler();
    audioQueue_.appendRepeating(0.0f, flushSampleCount_);
    const std::int64_t chunk = audioQueue_.chunkFloats;
    // After flushSampleCount_ zeros, more zeros make the unread audio beyond the context a whole
    // number of chunks, so every real sample lands in a complete window. E.g. chunk 1,600, context
    // 500 and 4,000 unread give r = 300; 1,300 more zeros leave 5,300 = 500 + 3 × 1,600.
    const std::int64_t r = std::max<std::int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats) % chunk;
    audioQueue_.appendRepeating(0.0f, (chunk - r) % chunk);
    if (flush) processAudioQueue();
}

LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
    std::lock_guard lock(lock_);
    processAudioQueue();
    const auto features = melQueue_.popNextChunk();
    if (!features) return nullptr;
    const auto chunkFrames = metadata_.chunkSize;
    const auto maskLength = static_cast<std::int64_t>(decoderMask_.size());
    // The mask slice ends at decoderMaskEnd_, which moves one chunk per call and stops at the
    // mask's length. E.g. convDelay 12 and chunk 10 give slices [0,10), [10,20) and [12,22), then
    // [12,22) again. The last argument is then 10, 2, 0, 0.
    const std::int64_t end = std::min(maskLength, decoderMaskEnd_ + chunkFrames);
    decoderMaskEnd_ = end;
    const std::span<const float> mask(decoderMask_.data() + (end - chunkFrames), static_cast<std::size_t>(chunkFrames));
    input_.loadInputs(*features, mask, std::min(chunkFrames, maskLength - end));
    // The returned pointer is the member input_, which the next call loads again.
    return &input_;
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
    std::lock_guard lock(lock_);
    // The model state is copied explicitly; the queues and mean are copied by value.
    return Snapshot{input_.state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_, audioSampleCount_};
}

void LSEENDFeatureProvider::rollback(Snapshot snapshot, bool keepingState) {
    std::lock_guard lock(lock_);
    // With keepingState the model state stays as it is; everything else returns to the snapshot.
    if (!keepingState) input_.setState(std::move(snapshot.state));
    melQueue_ = std::move(snapshot.melQueue);
    audioQueue_ = std::move(snapshot.audioQueue);
    cmnMean_ = std::move(snapshot.cmnMean);
    cmnCount_ = snapshot.cmnCount;
    decoderMaskEnd_ = snapshot.decoderMaskEnd;
    audioSampleCount_ = snapshot.audioSampleCount;
    resampler_.reset();  // its pending samples belong to the audio rolled back
    resamplerRate_ = 0;
}

void LSEENDFeatureProvider::reset() {
    std::lock_guard lock(lock_);
    // Everything returns to the stream's start, model state included; metadata and the decoder
    // mask stay.
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    decoderMaskEnd_ = 0;
    audioSampleCount_ = 0;
    melQueue_.reset();
    audioQueue_.reset();
    input_.resetState();
    resampler_.reset();
    resamplerRate_ = 0;
}

}  // namespace sonavera
