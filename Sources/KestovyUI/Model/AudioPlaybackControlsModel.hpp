#pragma once

#include "KestovyCore/Recording.hpp"
#include "KestovyRecordingImport/RecordingArtifactChannel.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestovy {

class AppModel;
class RecordingAudioPlayer;

// What a click on a playback chip runs: fetch the channel's file (or the two tracks of
// the mix) from the application model, then hand it to the player; one fetch at a
// time. Main executor only.
class AudioPlaybackControlsModel : public std::enable_shared_from_this<AudioPlaybackControlsModel> {
public:
    using Failure = std::function<void(std::string message)>;
    // The file of one channel, then `done` or `failed` on the main executor, once.
    using AudioURLAction = std::function<void(const Recording&, RecordingArtifactChannel,
                                              std::function<void(std::filesystem::path)> done, Failure failed)>;
    // The system-audio and microphone tracks of a two-track playback.
    using MixSourcesAction = std::function<void(const Recording&,
                                                std::function<void(std::filesystem::path speaker,
                                                                   std::filesystem::path microphone)> done,
                                                Failure failed)>;
    struct Actions {
        AudioURLAction audioURL;
        MixSourcesAction mixSources;
    };
    // The application model's audioURL and playbackMixSources, errors as their texts.
    static Actions actions(AppModel& model);

    static std::shared_ptr<AudioPlaybackControlsModel> make(RecordingAudioPlayer& player, Actions actions);

    // Called after every change of the preparing channel.
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

    // Nothing while a channel prepares. The mix plays as two tracks when the recording
    // has system audio and a microphone track; otherwise its one file. A failure stops
    // the player and shows the error's text there.
    void togglePlayback(const Recording& recording, RecordingArtifactChannel channel);
    const std::optional<RecordingArtifactChannel>& preparingChannel() const { return preparingChannel_; }

private:
    AudioPlaybackControlsModel(RecordingAudioPlayer& player, Actions actions)
        : player_(player), actions_(std::move(actions)) {}
    void setPreparing(std::optional<RecordingArtifactChannel> channel);
    void fail(const std::string& message);

    RecordingAudioPlayer& player_;
    Actions actions_;
    std::optional<RecordingArtifactChannel> preparingChannel_;
    std::function<void()> onChange_;
};

}  // namespace kestovy
