#pragma once

#include "Host/AudioDevice/AudioPlaybackSink.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace host {

// A sink that plays only when the test says so: play(frames) pulls that many frames
// through render (unless corked) and keeps them; played position counts them. Failures
// are scripted: failNextStart() makes start throw, loseDevice() reports a lost server.
class FakeAudioPlaybackSink final : public AudioPlaybackSink {
public:
    struct Shared {
        std::mutex mutex;
        std::vector<float> heard;  // interleaved stereo, everything played
        bool keepsHeard = true;    // false: play into `scratch` and keep nothing
        std::vector<float> scratch;
        double startedRate = 0;
        bool started = false;
        bool corked = false;
        int flushCount = 0;
        int drainCount = 0;
        std::int64_t played = 0;
        // Added to what playedFrames() reports: a server's clock that steps back or leaps.
        std::int64_t clockSkew = 0;
        bool failNextStart = false;
        Render render;
        Failure failure;
    };

    explicit FakeAudioPlaybackSink(std::shared_ptr<Shared> shared);

    void start(double sampleRate, Render render, Failure failure) override;
    void setCorked(bool corked) override;
    void flush(std::function<void()> afterDrop) override;
    void drain() override;
    void stop() override;
    std::int64_t playedFrames() const override;
    double sampleRate() const override;
    void lockRender() override;
    void unlockRender() override;

    // Test side, through the shared state (the sink itself belongs to the player).
    static void play(Shared& shared, std::size_t frames);
    // A sound server fills a stream's buffer, corked or not: render is asked for
    // `frames` that are not heard yet (and not kept), and the played position stays.
    static void fill(Shared& shared, std::size_t frames);
    static void loseDevice(Shared& shared, const std::string& reason);

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace host
