#pragma once

#include "Host/AudioDevice/AudioPlaybackSink.hpp"
#include "Host/Concurrency/MainExecutor.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyRecordingImport/RecordingArtifactChannel.hpp"
#include "KestovyUI/Model/ModelChangeNotifier.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kestovy {

class PlaybackEngine;

// The library window's audio player: one file of one channel, or the speaker and
// microphone tracks together, played through one engine; position from the sink's
// played frames. Main executor only. The caller resolves a recording's files and passes
// their paths in.
class RecordingAudioPlayer : public std::enable_shared_from_this<RecordingAudioPlayer> {
public:
    static constexpr const char* cannotPlayMessage = "音声を再生できません";

    static std::shared_ptr<RecordingAudioPlayer> make(host::MainExecutor& executor,
                                                      host::AudioPlaybackSinkFactory sinkFactory);
    ~RecordingAudioPlayer();
    RecordingAudioPlayer(const RecordingAudioPlayer&) = delete;
    RecordingAudioPlayer& operator=(const RecordingAudioPlayer&) = delete;

    ModelChangeNotifier& changed() { return notifier_; }

    const std::optional<std::string>& playingKey() const { return playingKey_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    double progress() const { return progress_; }
    double currentTime() const { return currentTime_; }
    double duration() const { return duration_; }
    bool isPlaybackPaused() const { return isPlaybackPaused_; }

    void toggle(const std::filesystem::path& url, const Recording& recording, RecordingArtifactChannel channel);
    void toggleMix(const std::filesystem::path& speakerURL, const std::filesystem::path& microphoneURL,
                   const Recording& recording, RecordingArtifactChannel channel);
    void togglePause();
    void restart();
    void stop();
    void seek(double fraction);
    // The line the playback controls show: a failed fetch of the file to play.
    void setErrorMessage(std::optional<std::string> message);

    bool isCurrent(const Recording& recording, RecordingArtifactChannel channel) const;
    bool hasLoadedAudio(const Recording& recording) const;
    std::optional<double> playbackProgress(const Recording& recording) const;
    std::optional<std::string> playbackTimeText(const Recording& recording) const;

    static std::string formatTime(double seconds);
    static std::string playbackKey(const Recording& recording, RecordingArtifactChannel channel);

    // Diagnostics and tests: the loaded engine (null when idle), the number of voice
    // rings that have filled since the last start, and the end notices of the engine's
    // current start that arrived since the audio was loaded.
    const PlaybackEngine* engine() const { return engine_.get(); }
    std::uint64_t bufferedVoiceCount() const { return bufferedVoices_; }
    std::uint64_t endNoticeCount() const { return endNotices_; }

private:
    RecordingAudioPlayer(host::MainExecutor& executor, host::AudioPlaybackSinkFactory sinkFactory);

    void start(const std::string& key, const std::vector<std::filesystem::path>& files, bool mix);
    void startProgressUpdates();
    void cancelProgressUpdates();
    void updateProgress();
    double currentSeconds() const;
    void startVoicesFrom(double seconds);
    void resume();

    host::MainExecutor& executor_;
    host::AudioPlaybackSinkFactory sinkFactory_;
    ModelChangeNotifier notifier_;

    std::optional<std::string> playingKey_;
    std::optional<std::string> errorMessage_;
    double progress_ = 0;
    double currentTime_ = 0;
    double duration_ = 0;
    bool isPlaybackPaused_ = false;

    std::unique_ptr<PlaybackEngine> engine_;
    bool isMix_ = false;
    double loadedDuration_ = 0;
    double anchorSeconds_ = 0;
    std::optional<std::int64_t> anchorPlayedFrames_;  // nil while paused
    host::TimerHandle progressTimer_;
    std::uint64_t generation_ = 0;
    std::uint64_t bufferedVoices_ = 0;
    std::uint64_t endNotices_ = 0;
};

}  // namespace kestovy
