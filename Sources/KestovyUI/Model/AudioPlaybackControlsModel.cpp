/*
 * Connects playback chips to the application model and the player. togglePlayback marks a channel
 * as preparing and asks an action for the file or the two mix tracks; its callback toggles the
 * player and clears the mark. The callbacks hold only a weak pointer, so an answer arriving after
 * this model is destroyed is ignored. The actions built from AppModel turn its outcomes and
 * exceptions into message strings for the failure path.
 */
#include "KestovyUI/Model/AudioPlaybackControlsModel.hpp"

#include "KestovyUI/Model/AppModel.hpp"
#include "KestovyUI/Model/RecordingAudioPlayer.hpp"

namespace kestovy {

namespace {

// Expects a non-null pointer, as std::rethrow_exception requires; anything other than a
// std::exception is reported as a fixed English text.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace

AudioPlaybackControlsModel::Actions AudioPlaybackControlsModel::actions(AppModel& model) {
    Actions actions;
    actions.audioURL = [&model](const Recording& recording, RecordingArtifactChannel channel,
                                std::function<void(std::filesystem::path)> done, Failure failed) {
        model.audioURL(recording, channel,
                       [done = std::move(done), failed = std::move(failed)](
                           AppModel&, AppModel::Outcome<std::filesystem::path> outcome) {
                           // An outcome with no value counts as a failure, and its error is
                           // described.
                           if (outcome.value) {
                               done(*outcome.value);
                           } else {
                               failed(describe(outcome.error));
                           }
                       });
    };
    actions.mixSources = [&model](const Recording& recording,
                                  std::function<void(std::filesystem::path, std::filesystem::path)> done,
                                  Failure failed) {
        // playbackMixSources is called synchronously here, so done or failed runs before this
        // action returns.
        std::optional<AppModel::PlaybackMixSources> sources;
        try {
            sources = model.playbackMixSources(recording);
        } catch (...) {
            failed(describe(std::current_exception()));
            return;
        }
        done(sources->speakerURL, sources->microphoneURL);
    };
    return actions;
}

std::shared_ptr<AudioPlaybackControlsModel> AudioPlaybackControlsModel::make(RecordingAudioPlayer& player,
                                                                             Actions actions) {
    return std::shared_ptr<AudioPlaybackControlsModel>(new AudioPlaybackControlsModel(player, std::move(actions)));
}

// Notifies on every change of the mark, set or cleared, so the view can reflect that a channel is
// preparing.
void AudioPlaybackControlsModel::setPreparing(std::optional<RecordingArtifactChannel> channel) {
    preparingChannel_ = channel;
    if (onChange_) onChange_();
}

void AudioPlaybackControlsModel::fail(const std::string& message) {
    player_.stop();
    player_.setErrorMessage(message);
    setPreparing(std::nullopt);
}

void AudioPlaybackControlsModel::togglePlayback(const Recording& recording, RecordingArtifactChannel channel) {
    // A second click while a fetch runs is dropped, not queued.
    if (preparingChannel_) return;
    setPreparing(channel);
    std::weak_ptr<AudioPlaybackControlsModel> weak = weak_from_this();
    const auto failed = [weak](std::string message) {
        if (auto self = weak.lock()) self->fail(message);
    };
    const auto& a = recording.artifacts;
    // Two tracks are used only with a speaker track plus either microphone track; a recording with
    // only micAudioPath falls through to the single-file request below.
    if (channel == RecordingArtifactChannel::playbackMix && a.speakerAudioPath
        && (a.micCleanAudioPath || a.micAudioPath)) {
        actions_.mixSources(
            recording,
            [weak, recording](std::filesystem::path speaker, std::filesystem::path microphone) {
                auto self = weak.lock();
                if (!self) return;
                self->player_.toggleMix(speaker, microphone, recording, RecordingArtifactChannel::playbackMix);
                self->setPreparing(std::nullopt);
            },
            failed);
        return;
    }
    actions_.audioURL(
        recording, channel,
        [weak, recording, channel](std::filesystem::path url) {
            auto self = weak.lock();
            if (!self) return;
            self->player_.toggle(url, recording, channel);
            self->setPreparing(std::nullopt);
        },
        failed);
}

}  // namespace kestovy
