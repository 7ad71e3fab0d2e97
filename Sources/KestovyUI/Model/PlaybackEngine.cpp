#include "KestovyUI/Model/PlaybackEngine.hpp"

#include "Host/Concurrency/MainExecutor.hpp"
#include "Host/Concurrency/Task.hpp"
#include "Host/Concurrency/ThreadPool.hpp"
#include "Host/Media/AudioDecoder.hpp"
#include "Host/Media/AudioResampler.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stop_token>

namespace kestovy {
namespace {

constexpr std::int64_t decodeChunkFrames = 2048;
// The most a sink may hold between render and the ear: the stream's buffer and the
// device's own.
constexpr double maximumOutputBufferSeconds = 0.5;
// How much more than before the output may hold from one reading to the next: a server
// asks for its buffer in parts of at most that much.
constexpr double clockJitterSeconds = 0.1;

std::size_t roundUpToPowerOfTwo(std::size_t value) {
    std::size_t result = 1;
    while (result < value) result <<= 1;
    return result;
}

std::string describe(const host::AudioStreamInfo& info) {
    return std::to_string(static_cast<long long>(info.sampleRate)) + " Hz, " + std::to_string(info.channelCount) +
           " ch, " + info.codecName;
}

}  // namespace

// One track: its decoder, its ring of interleaved stereo frames at the sink's rate, and
// the task that fills the ring. The render side only reads the ring and moves readPos.
struct PlaybackVoice {
    std::unique_ptr<host::AudioDecoder> decoder;
    host::AudioStreamInfo info;
    std::unique_ptr<host::AudioResampler> resampler;
    std::vector<std::vector<float>> input;
    std::vector<float*> inputPointers;
    std::vector<float> outputLeft;
    std::vector<float> outputRight;
    std::vector<float> ring;
    std::size_t capacity = 0;  // frames, a power of two
    std::atomic<std::uint64_t> readPos{0};
    std::atomic<std::uint64_t> writePos{0};
    std::atomic<std::uint32_t> signal{0};  // bumped whenever the ring drains or a stop is asked
    std::atomic<bool> decodeDone{false};
    std::optional<std::int64_t> startFrame;
    host::Task<void> task;

    void wake() {
        signal.fetch_add(1, std::memory_order_release);
        signal.notify_all();
    }
};

struct PlaybackEngineState {
    host::MainExecutor* executor = nullptr;
    std::unique_ptr<host::AudioPlaybackSink> sink;
    PlaybackEngine::Events events;
    std::vector<std::unique_ptr<PlaybackVoice>> voices;
    std::unique_ptr<host::ThreadPool> pool;
    double rate = 0;
    // While set, render plays silence and leaves the rings alone: they are being reset
    // and refilled for a new position.
    std::atomic<bool> holding{true};
    std::uint64_t starts = 0;
    // Frames render has taken from the rings since the last start's flush: nothing can
    // have been heard beyond them.
    std::atomic<std::int64_t> rendered{0};
    // The sink's clock since the last start, kept within what was rendered (main executor).
    std::int64_t clockBase = 0;
    std::int64_t clockOffset = 0;
    std::optional<std::int64_t> clockLag;  // rendered − heard when the clock last agreed
    std::int64_t lastHeard = 0;

    // The sink's thread: never blocks or allocates; a ring that runs dry plays silence.
    void render(float* out, std::size_t frames) {
        std::fill(out, out + frames * 2, 0.0f);
        if (holding.load(std::memory_order_acquire)) return;
        for (auto& voicePointer : voices) {
            PlaybackVoice& voice = *voicePointer;
            const std::uint64_t write = voice.writePos.load(std::memory_order_acquire);
            const std::uint64_t read = voice.readPos.load(std::memory_order_relaxed);
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(write - read, frames));
            const std::size_t mask = voice.capacity - 1;
            const float* ring = voice.ring.data();
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t index = static_cast<std::size_t>((read + i) & mask) * 2;
                out[i * 2] += ring[index];
                out[i * 2 + 1] += ring[index + 1];
            }
            if (count > 0) {
                voice.readPos.store(read + count, std::memory_order_release);
                voice.wake();
            }
        }
        rendered.fetch_add(static_cast<std::int64_t>(frames), std::memory_order_release);
    }

    // Waits for room; false when a stop was asked first.
    template <class OnFull>
    static bool push(PlaybackVoice& voice, std::int64_t frames, const std::stop_token& token, OnFull onFull) {
        std::int64_t done = 0;
        const std::size_t mask = voice.capacity - 1;
        while (done < frames) {
            const std::uint32_t seen = voice.signal.load(std::memory_order_acquire);
            if (token.stop_requested()) return false;
            const std::uint64_t write = voice.writePos.load(std::memory_order_relaxed);
            const std::uint64_t read = voice.readPos.load(std::memory_order_acquire);
            const std::uint64_t room = voice.capacity - (write - read);
            if (room == 0) {
                onFull();
                voice.signal.wait(seen, std::memory_order_acquire);
                continue;
            }
            const auto count = static_cast<std::int64_t>(std::min<std::uint64_t>(room, static_cast<std::uint64_t>(frames - done)));
            for (std::int64_t i = 0; i < count; ++i) {
                const std::size_t index = static_cast<std::size_t>((write + static_cast<std::uint64_t>(i)) & mask) * 2;
                voice.ring[index] = voice.outputLeft[static_cast<std::size_t>(done + i)];
                voice.ring[index + 1] = voice.outputRight[static_cast<std::size_t>(done + i)];
            }
            voice.writePos.store(write + static_cast<std::uint64_t>(count), std::memory_order_release);
            voice.wake();
            done += count;
        }
        return true;
    }

    void decode(PlaybackVoice& voice, std::uint64_t start, const std::stop_token& token) {
        std::stop_callback wakeOnStop(token, [&voice] { voice.wake(); });
        bool reportedFull = false;
        const auto reportBuffered = [&] {
            if (reportedFull) return;
            reportedFull = true;
            if (events.buffered) executor->post([buffered = events.buffered, start] { buffered(start); });
        };
        try {
            if (voice.startFrame) {
                voice.decoder->seek(*voice.startFrame);
                float* output[2] = {voice.outputLeft.data(), voice.outputRight.data()};
                bool flushed = false;
                while (!token.stop_requested() && !flushed) {
                    const std::int64_t read = voice.decoder->read(voice.inputPointers, decodeChunkFrames);
                    std::int64_t converted = 0;
                    if (read > 0) {
                        converted = voice.resampler->convert(
                            std::span<const float* const>(voice.inputPointers.data(), voice.inputPointers.size()), read,
                            output);
                    } else {
                        converted = voice.resampler->convert({}, 0, output);  // the filter's tail
                        flushed = true;
                    }
                    if (!push(voice, converted, token, reportBuffered)) return;
                }
            }
        } catch (const std::exception&) {
            // A file that turns unreadable part way ends its voice early.
        }
        if (token.stop_requested()) return;
        voice.decodeDone.store(true, std::memory_order_release);
        voice.wake();
        reportBuffered();
        if (!events.ended) return;
        for (;;) {
            const std::uint32_t seen = voice.signal.load(std::memory_order_acquire);
            if (token.stop_requested()) return;
            if (voice.readPos.load(std::memory_order_acquire) == voice.writePos.load(std::memory_order_acquire)) break;
            voice.signal.wait(seen, std::memory_order_acquire);
        }
        if (ended()) executor->post([ended = events.ended, start] { ended(start); });
    }

    bool ended() const {
        return std::all_of(voices.begin(), voices.end(), [](const auto& voice) {
            return voice->decodeDone.load(std::memory_order_acquire) &&
                   voice->readPos.load(std::memory_order_acquire) == voice->writePos.load(std::memory_order_acquire);
        });
    }

    void stopTasks() {
        for (auto& voice : voices) voice->task.cancel();
        for (auto& voice : voices) voice->task = {};
    }
};

PlaybackEngine::PlaybackEngine(host::MainExecutor& executor, std::unique_ptr<host::AudioPlaybackSink> sink,
                               const std::vector<std::filesystem::path>& files, Events events)
    : state_(std::make_shared<PlaybackEngineState>()) {
    state_->executor = &executor;
    state_->sink = std::move(sink);
    state_->events = std::move(events);
    for (const auto& file : files) {
        auto voice = std::make_unique<PlaybackVoice>();
        voice->decoder = std::make_unique<host::AudioDecoder>(file);
        voice->info = voice->decoder->info();
        if (!(voice->info.sampleRate > 0) || voice->info.channelCount <= 0) {
            throw host::MediaError(host::MediaError::Kind::decodeFailed, "The file has no playable audio: " + file.string());
        }
        state_->voices.push_back(std::move(voice));
    }
    state_->rate = state_->voices.empty() ? 48000.0 : state_->voices.front()->info.sampleRate;
    for (auto& voice : state_->voices) {
        // Half a second per voice: enough to ride out a slow read, small enough for any length.
        voice->capacity = roundUpToPowerOfTwo(static_cast<std::size_t>(state_->rate / 2));
        voice->ring.assign(voice->capacity * 2, 0.0f);
        const auto channels = static_cast<std::size_t>(voice->info.channelCount);
        voice->input.assign(channels, std::vector<float>(static_cast<std::size_t>(decodeChunkFrames)));
        for (auto& channel : voice->input) voice->inputPointers.push_back(channel.data());
    }
    state_->pool = std::make_unique<host::ThreadPool>(std::max<std::size_t>(state_->voices.size(), 1));
    std::weak_ptr<PlaybackEngineState> weak = state_;
    PlaybackEngineState* raw = state_.get();
    state_->sink->start(
        state_->rate, [raw](float* out, std::size_t frames) { raw->render(out, frames); },
        [weak, &executor](const std::string& reason) {
            auto state = weak.lock();
            if (!state || !state->events.failed) return;
            executor.post([failed = state->events.failed, reason] { failed(reason); });
        });
    state_->sink->setCorked(true);
}

PlaybackEngine::~PlaybackEngine() {
    state_->stopTasks();
    state_->sink->stop();
    state_->pool.reset();
}

std::size_t PlaybackEngine::voiceCount() const { return state_->voices.size(); }

double PlaybackEngine::voiceDuration(std::size_t index) const {
    const auto& info = state_->voices.at(index)->info;
    return static_cast<double>(info.frameCount) / std::max(info.sampleRate, 1.0);
}

std::string PlaybackEngine::voiceFormat(std::size_t index) const { return describe(state_->voices.at(index)->info); }

std::string PlaybackEngine::outputFormat() const {
    return std::to_string(static_cast<long long>(state_->rate)) + " Hz, 2 ch, float32";
}

double PlaybackEngine::sampleRate() const { return state_->rate; }

void PlaybackEngine::startFrom(double seconds) {
    PlaybackEngineState& state = *state_;
    state.holding.store(true, std::memory_order_release);
    state.stopTasks();
    state.sink->lockRender();
    for (auto& voice : state.voices) {
        voice->readPos.store(0);
        voice->writePos.store(0);
        voice->decodeDone.store(false);
    }
    state.sink->unlockRender();
    const std::uint64_t start = ++state.starts;
    const double from = std::isfinite(seconds) ? std::max(seconds, 0.0) : 0.0;
    for (auto& voicePointer : state.voices) {
        PlaybackVoice& voice = *voicePointer;
        const double frame = std::floor(from * voice.info.sampleRate);
        voice.startFrame.reset();
        if (frame < static_cast<double>(voice.info.frameCount)) voice.startFrame = static_cast<std::int64_t>(frame);
        voice.resampler = std::make_unique<host::AudioResampler>(voice.info.sampleRate, voice.info.channelCount,
                                                                  state.rate, 2);
        const auto room = static_cast<std::size_t>(
            std::max(voice.resampler->maxOutputFrames(decodeChunkFrames), voice.resampler->maxOutputFrames(0)));
        voice.outputLeft.assign(room, 0.0f);
        voice.outputRight.assign(room, 0.0f);
        voice.task = host::Task<void>::start(*state.pool, [&state, &voice, start](std::stop_token token) {
            state.decode(voice, start, token);
        });
    }
    // The sink's buffer is refilled in one request after the flush: waiting for the first
    // part of each ring (a moment at decoding speed) keeps a gap out of the new audio.
    const auto prime = static_cast<std::uint64_t>(state.rate / 10);
    for (auto& voicePointer : state.voices) {
        PlaybackVoice& voice = *voicePointer;
        for (;;) {
            const std::uint32_t seen = voice.signal.load(std::memory_order_acquire);
            if (voice.decodeDone.load(std::memory_order_acquire) ||
                voice.writePos.load(std::memory_order_acquire) >= std::min<std::uint64_t>(prime, voice.capacity)) {
                break;
            }
            voice.signal.wait(seen, std::memory_order_acquire);
        }
    }
    state.sink->flush([&state] {
        state.rendered.store(0, std::memory_order_relaxed);
        state.holding.store(false, std::memory_order_release);
    });
    // Corked here (every caller corks first), so the sink's clock stands still.
    state.clockBase = state.sink->playedFrames();
    state.clockOffset = 0;
    state.clockLag.reset();
    state.lastHeard = 0;
}

void PlaybackEngine::setPaused(bool paused) {
    state_->sink->setCorked(paused);
}

std::int64_t PlaybackEngine::playedFrames() const {
    // A sound server's clock is an estimate: it has stepped back by more than a second
    // (the position froze for as long) and ran on over a stream the server had stopped
    // asking data of (the position moved over silence, and a mix ended early). Heard lies
    // between what was rendered less the output's buffering and what was rendered;
    // outside that, the clock is taken up again at the lag where it last agreed.
    PlaybackEngineState& state = *state_;
    const std::int64_t rendered = state.rendered.load(std::memory_order_acquire);
    const auto frames = [&](double seconds) { return static_cast<std::int64_t>(state.rate * seconds); };
    std::int64_t heard = state.sink->playedFrames() - state.clockBase + state.clockOffset;
    const std::int64_t lag = rendered - heard;
    const bool agrees = lag >= 0 && lag <= frames(maximumOutputBufferSeconds) &&
                        (!state.clockLag || lag <= *state.clockLag + frames(clockJitterSeconds));
    if (agrees) {
        state.clockLag = lag;
    } else {
        const std::int64_t resumed = std::max<std::int64_t>(rendered - state.clockLag.value_or(0), 0);
        state.clockOffset += resumed - heard;
        heard = resumed;
    }
    state.lastHeard = std::max(state.lastHeard, heard);
    return state.lastHeard;
}

bool PlaybackEngine::hasEnded() const { return state_->ended(); }

std::uint64_t PlaybackEngine::startCount() const { return state_->starts; }

std::optional<std::int64_t> PlaybackEngine::voiceStartFrame(std::size_t index) const {
    return state_->voices.at(index)->startFrame;
}

}  // namespace kestovy
