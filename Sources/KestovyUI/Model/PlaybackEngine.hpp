#pragma once

#include "Host/AudioDevice/AudioPlaybackSink.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host {
class MainExecutor;
}

namespace kestovy {

struct PlaybackEngineState;

// Plays one or two files at once through one sink: each voice decodes on a task of its
// own into a bounded ring at the sink's rate in stereo (mono on both sides); the sink's
// thread sums the rings at equal level. Nothing is read into memory beyond the rings.
// Controlled from the main executor; its events are posted there.
class PlaybackEngine {
public:
    struct Events {
        // Every voice decoded to its end and played out of its ring, since start number
        // `start` (a later start makes the notice stale).
        std::function<void(std::uint64_t start)> ended;
        // The sink lost its device or server.
        std::function<void(const std::string& reason)> failed;
        // One voice's ring filled (or its decoding ended) after start number `start`.
        std::function<void(std::uint64_t start)> buffered;
    };

    // Opens every file and starts the (corked) sink at the first file's rate. Throws
    // host::MediaError for a file that cannot be read, host::AudioDeviceError for a sink
    // that does not start.
    PlaybackEngine(host::MainExecutor& executor, std::unique_ptr<host::AudioPlaybackSink> sink,
                   const std::vector<std::filesystem::path>& files, Events events);
    ~PlaybackEngine();
    PlaybackEngine(const PlaybackEngine&) = delete;
    PlaybackEngine& operator=(const PlaybackEngine&) = delete;

    std::size_t voiceCount() const;
    // Length of voice i in seconds: frames over the larger of its rate and 1.
    double voiceDuration(std::size_t index) const;
    std::string voiceFormat(std::size_t index) const;
    std::string outputFormat() const;
    double sampleRate() const;

    // Drops what is queued and restarts every decoder at ⌊seconds × its rate⌋; a voice
    // shorter than that stays silent. Keeps the corked state.
    void startFrom(double seconds);
    void setPaused(bool paused);
    // Frames heard since the last start: the sink's clock, never ahead of what was
    // rendered since then nor further behind it than an output can buffer. Stands still while
    // paused; never steps back.
    std::int64_t playedFrames() const;
    bool hasEnded() const;
    // Starts made so far; the first is number 1.
    std::uint64_t startCount() const;
    // The frame voice i decodes from since the last start; nullopt when it is silent.
    std::optional<std::int64_t> voiceStartFrame(std::size_t index) const;

private:
    std::shared_ptr<PlaybackEngineState> state_;
};

}  // namespace kestovy
