#include "KestovyUI/Model/RecordingAudioPlayer.hpp"

#include "Host/Log/Logger.hpp"
#include "KestovyUI/Model/AppPermissionMessages.hpp"
#include "KestovyUI/Model/PlaybackEngine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

namespace kestovy {
namespace {

constexpr auto refreshInterval = std::chrono::milliseconds(80);
constexpr double mixEndMargin = 0.05;
// Paused this close to the end, what is left fits in the sound server's buffer (100 ms
// asked, more granted at times) and would end unheard: 再開 plays from the start.
constexpr double resumeEndMargin = 0.3;

const host::Logger& mixLog() {
    static const host::Logger logger("Kestovy", "MixPlayback");
    return logger;
}

}  // namespace

std::shared_ptr<RecordingAudioPlayer> RecordingAudioPlayer::make(host::MainExecutor& executor,
                                                                 host::AudioPlaybackSinkFactory sinkFactory) {
    return std::shared_ptr<RecordingAudioPlayer>(new RecordingAudioPlayer(executor, std::move(sinkFactory)));
}

RecordingAudioPlayer::RecordingAudioPlayer(host::MainExecutor& executor, host::AudioPlaybackSinkFactory sinkFactory)
    : executor_(executor), sinkFactory_(std::move(sinkFactory)), notifier_(executor) {}

RecordingAudioPlayer::~RecordingAudioPlayer() {
    progressTimer_.cancel();
    engine_.reset();
}

std::string RecordingAudioPlayer::formatTime(double seconds) {
    // Not finite (a broken length, a division by zero upstream) reads as nothing played.
    const double whole = std::isfinite(seconds) ? std::floor(seconds) : 0.0;
    const auto total = whole > 0 ? static_cast<long long>(std::min(whole, 9.0e15)) : 0LL;
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    return text;
}

std::string RecordingAudioPlayer::playbackKey(const Recording& recording, RecordingArtifactChannel channel) {
    return recording.sessionID + ":" + std::string(enumRawValue(channel));
}

bool RecordingAudioPlayer::isCurrent(const Recording& recording, RecordingArtifactChannel channel) const {
    return playingKey_ && *playingKey_ == playbackKey(recording, channel);
}

bool RecordingAudioPlayer::hasLoadedAudio(const Recording& recording) const {
    const std::string prefix = recording.sessionID + ":";
    return playingKey_ && playingKey_->starts_with(prefix);
}

std::optional<double> RecordingAudioPlayer::playbackProgress(const Recording& recording) const {
    if (!hasLoadedAudio(recording)) return std::nullopt;
    return progress_;
}

std::optional<std::string> RecordingAudioPlayer::playbackTimeText(const Recording& recording) const {
    if (!hasLoadedAudio(recording) || !(duration_ > 0)) return std::nullopt;
    return formatTime(currentTime_) + " / " + formatTime(duration_);
}

void RecordingAudioPlayer::toggle(const std::filesystem::path& url, const Recording& recording,
                                  RecordingArtifactChannel channel) {
    const std::string key = playbackKey(recording, channel);
    if (playingKey_ == key) {
        togglePause();
        return;
    }
    start(key, {url}, false);
}

void RecordingAudioPlayer::toggleMix(const std::filesystem::path& speakerURL,
                                     const std::filesystem::path& microphoneURL, const Recording& recording,
                                     RecordingArtifactChannel channel) {
    const std::string key = playbackKey(recording, channel);
    if (playingKey_ == key) {
        togglePause();
        return;
    }
    start(key, {speakerURL, microphoneURL}, true);
}

void RecordingAudioPlayer::start(const std::string& key, const std::vector<std::filesystem::path>& files, bool mix) {
    stop();
    const std::uint64_t generation = ++generation_;
    bufferedVoices_ = 0;
    endNotices_ = 0;
    std::weak_ptr<RecordingAudioPlayer> weak = weak_from_this();
    PlaybackEngine::Events events;
    if (!mix) {
        // The end of a single file stops the player; a mix's end is noticed by its clock.
        events.ended = [weak, generation](std::uint64_t start) {
            auto self = weak.lock();
            // A seek or restart after the file played out starts it again. A paused file
            // stays where it was put, its end included: a sound server fills a corked
            // stream's buffer, so a seek into the last moment drains the rings while
            // nothing is heard. Resuming finds the end at the next refresh.
            if (!self || self->generation_ != generation || !self->engine_ || self->engine_->startCount() != start) {
                return;
            }
            ++self->endNotices_;
            if (!self->isPlaybackPaused_) {
                ModelChangeNotifier::Turn turn(self->notifier_);
                self->stop();
            }
        };
    }
    events.failed = [weak, generation](const std::string& reason) {
        auto self = weak.lock();
        if (!self || self->generation_ != generation) return;
        ModelChangeNotifier::Turn turn(self->notifier_);
        mixLog().error("playback device lost: %{public}s", {reason});
        self->stop();
        self->errorMessage_ = cannotPlayMessage;
    };
    events.buffered = [weak, generation](std::uint64_t start) {
        auto self = weak.lock();
        if (self && self->generation_ == generation && self->engine_ && self->engine_->startCount() == start) {
            ++self->bufferedVoices_;
        }
    };
    try {
        auto engine = std::make_unique<PlaybackEngine>(executor_, sinkFactory_(), files, std::move(events));
        if (mix) {
            mixLog().info("mix start: spk=%{public}@ mic=%{public}@ mixerOut=%{public}@ hwOut=%{public}@",
                          {engine->voiceFormat(0), engine->voiceFormat(1), engine->outputFormat(),
                           engine->outputFormat()});
            mixLog().info("mix engine started isRunning=%{bool,public}d", {true});
        }
        engine_ = std::move(engine);
    } catch (const std::exception& error) {
        if (mix) mixLog().error("mix start failed: %{public}s", {std::string(error.what())});
        stop();
        notifier_.markChanged();
        // No file or device is to blame when the sound library itself cannot be used.
        const auto* device = dynamic_cast<const host::AudioDeviceError*>(&error);
        errorMessage_ = device != nullptr && device->isLibraryUnavailable()
                            ? std::string(cannotPlayMessage) + ": " + std::string(soundSystemUnavailableMessage)
                            : std::string(cannotPlayMessage);
        return;
    }
    isMix_ = mix;
    loadedDuration_ = 0;
    for (std::size_t i = 0; i < engine_->voiceCount(); ++i) {
        loadedDuration_ = std::max(loadedDuration_, engine_->voiceDuration(i));
    }
    startVoicesFrom(0);
    resume();
    notifier_.markChanged();
    playingKey_ = key;
    progress_ = 0;
    currentTime_ = 0;
    duration_ = loadedDuration_;
    isPlaybackPaused_ = false;
    errorMessage_.reset();
    startProgressUpdates();
}

void RecordingAudioPlayer::startVoicesFrom(double seconds) {
    anchorSeconds_ = seconds;
    anchorPlayedFrames_.reset();
    bufferedVoices_ = 0;
    engine_->startFrom(seconds);
}

void RecordingAudioPlayer::resume() {
    anchorPlayedFrames_ = engine_->playedFrames();
    engine_->setPaused(false);
}

double RecordingAudioPlayer::currentSeconds() const {
    if (!engine_ || !anchorPlayedFrames_) return anchorSeconds_;
    const auto elapsed = std::max<std::int64_t>(engine_->playedFrames() - *anchorPlayedFrames_, 0);
    return anchorSeconds_ + static_cast<double>(elapsed) / engine_->sampleRate();
}

void RecordingAudioPlayer::togglePause() {
    if (!engine_) return;
    notifier_.markChanged();
    if (isPlaybackPaused_) {
        isPlaybackPaused_ = false;
        // Paused at the end, or so near it that the rest went to the server while corked,
        // resuming would only find the end and unload the audio: it plays from the start.
        if (loadedDuration_ > 0 && (anchorSeconds_ >= loadedDuration_ - resumeEndMargin || engine_->hasEnded())) {
            startVoicesFrom(0);
            progress_ = 0;
            currentTime_ = 0;
        }
        resume();
        startProgressUpdates();
        return;
    }
    // Corked first, so the position is what the sink played up to the pause.
    engine_->setPaused(true);
    anchorSeconds_ = currentSeconds();
    anchorPlayedFrames_.reset();
    // This refresh may find the end: the audio is then unloaded, as at any end, and there
    // is nothing left to pause.
    updateProgress();
    if (!engine_) return;
    isPlaybackPaused_ = true;
    cancelProgressUpdates();
}

void RecordingAudioPlayer::setErrorMessage(std::optional<std::string> message) {
    if (errorMessage_ == message) return;
    notifier_.markChanged();
    errorMessage_ = std::move(message);
}

void RecordingAudioPlayer::restart() {
    if (!engine_) return;
    notifier_.markChanged();
    engine_->setPaused(true);
    startVoicesFrom(0);
    resume();
    progress_ = 0;
    currentTime_ = 0;
    isPlaybackPaused_ = false;
    startProgressUpdates();
}

void RecordingAudioPlayer::seek(double fraction) {
    // A fraction that is not a number names no position.
    if (!engine_ || !std::isfinite(fraction) || !(loadedDuration_ > 0)) return;
    notifier_.markChanged();
    const double f = std::clamp(fraction, 0.0, 1.0);
    const double t = f * loadedDuration_;
    const bool paused = isPlaybackPaused_;
    engine_->setPaused(true);
    startVoicesFrom(t);
    if (!paused) resume();
    if (isMix_) {
        currentTime_ = t;
        progress_ = f;
    } else {
        updateProgress();
    }
}

void RecordingAudioPlayer::stop() {
    cancelProgressUpdates();
    ++generation_;
    engine_.reset();
    isMix_ = false;
    loadedDuration_ = 0;
    anchorSeconds_ = 0;
    anchorPlayedFrames_.reset();
    const bool wasIdle = !playingKey_ && progress_ == 0 && currentTime_ == 0 && duration_ == 0 && !isPlaybackPaused_;
    playingKey_.reset();
    progress_ = 0;
    currentTime_ = 0;
    duration_ = 0;
    isPlaybackPaused_ = false;
    if (!wasIdle) notifier_.markChanged();
}

void RecordingAudioPlayer::startProgressUpdates() {
    cancelProgressUpdates();
    std::weak_ptr<RecordingAudioPlayer> weak = weak_from_this();
    progressTimer_ = executor_.postRepeating(refreshInterval, [weak] {
        if (auto self = weak.lock()) {
            ModelChangeNotifier::Turn turn(self->notifier_);
            self->updateProgress();
        }
    });
}

void RecordingAudioPlayer::cancelProgressUpdates() {
    progressTimer_.cancel();
    progressTimer_ = {};
}

void RecordingAudioPlayer::updateProgress() {
    if (!engine_ || !(loadedDuration_ > 0)) {
        if (progress_ != 0) notifier_.markChanged();
        progress_ = 0;
        return;
    }
    notifier_.markChanged();
    const double t = currentSeconds();
    currentTime_ = std::min(t, loadedDuration_);
    duration_ = loadedDuration_;
    progress_ = std::clamp(t / loadedDuration_, 0.0, 1.0);
    if (isPlaybackPaused_) return;
    if (isMix_ ? t >= loadedDuration_ - mixEndMargin : engine_->hasEnded()) stop();
}

}  // namespace kestovy
