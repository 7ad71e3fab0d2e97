/*
 * The sink methods the player calls record into state shared with the test, and the test's static
 * play, fill and loseDevice drive the player's callbacks through that same state. Every access
 * takes the shared mutex, so render runs with it held, and lockRender and unlockRender take that
 * same mutex directly. play and fill do nothing until start has stored a render callback, and stop
 * clears it again.
 */
#include "Host/AudioDevice/FakeAudioPlaybackSink.hpp"

#include <utility>

namespace host {

FakeAudioPlaybackSink::FakeAudioPlaybackSink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

void FakeAudioPlaybackSink::start(double sampleRate, Render render, Failure failure) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->failNextStart) {
        // The flag is cleared before the throw, so only one start fails and the next succeeds.
        shared_->failNextStart = false;
        throw AudioDeviceError("Could not open the audio output: scripted failure");
    }
    shared_->startedRate = sampleRate;
    shared_->started = true;
    shared_->corked = false;
    shared_->render = std::move(render);
    shared_->failure = std::move(failure);
}

void FakeAudioPlaybackSink::setCorked(bool corked) {
    std::lock_guard lock(shared_->mutex);
    shared_->corked = corked;
}

void FakeAudioPlaybackSink::flush(std::function<void()> afterDrop) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->flushCount;
    // afterDrop runs with the mutex held, so it must not call back into this sink.
    if (afterDrop) afterDrop();
}

void FakeAudioPlaybackSink::drain() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->drainCount;
}

void FakeAudioPlaybackSink::stop() {
    std::lock_guard lock(shared_->mutex);
    shared_->started = false;
    shared_->render = nullptr;
    shared_->failure = nullptr;
}

std::int64_t FakeAudioPlaybackSink::playedFrames() const {
    std::lock_guard lock(shared_->mutex);
    // A negative clockSkew makes the reported position step back, for example 480 played and -100
    // skew reports 380.
    return shared_->played + shared_->clockSkew;
}

double FakeAudioPlaybackSink::sampleRate() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->startedRate;
}

void FakeAudioPlaybackSink::lockRender() { shared_->mutex.lock(); }
void FakeAudioPlaybackSink::unlockRender() { shared_->mutex.unlock(); }

void FakeAudioPlaybackSink::play(Shared& shared, std::size_t frames) {
    std::lock_guard lock(shared.mutex);
    if (!shared.started || shared.corked || !shared.render) return;
    if (!shared.keepsHeard) {
        // Two floats per stereo frame: 512 frames need 1024 floats. Scratch only grows, so its
        // contents are overwritten, never kept.
        if (shared.scratch.size() < frames * 2) shared.scratch.resize(frames * 2);
        shared.render(shared.scratch.data(), frames);
        shared.played += static_cast<std::int64_t>(frames);
        return;
    }
    const std::size_t offset = shared.heard.size();
    // Heard grows by exactly this block, and render writes after what earlier plays kept.
    shared.heard.resize(offset + frames * 2);
    shared.render(shared.heard.data() + offset, frames);
    shared.played += static_cast<std::int64_t>(frames);
}

void FakeAudioPlaybackSink::fill(Shared& shared, std::size_t frames) {
    std::lock_guard lock(shared.mutex);
    // Unlike play, corking is ignored and the played position does not move.
    if (!shared.started || !shared.render) return;
    if (shared.scratch.size() < frames * 2) shared.scratch.resize(frames * 2);
    shared.render(shared.scratch.data(), frames);
}

void FakeAudioPlaybackSink::loseDevice(Shared& shared, const std::string& reason) {
    // The handler is copied under the lock and called after its release, so it may call stop or
    // other locking methods.
    Failure failure;
    {
        std::lock_guard lock(shared.mutex);
        failure = shared.failure;
    }
    if (failure) failure(reason);
}

}  // namespace host
