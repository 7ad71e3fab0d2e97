/*
 * Declares the tunable thresholds, the outcome record and the static entry points that decide
 * whether the microphone channel is transcribed beside the speaker channel and that build text
 * notes about skipping either channel. A decision carries a keep flag and a reason code. Each
 * measurement it carries is optional, so a decision can be reported with none of them. The
 * selector holds no state: it cannot be constructed and all its members are static.
 */
#pragma once

// Whether the microphone channel is worth transcribing beside the system audio.

#include "KestovyCore/Recording.hpp"
#include "KestovyRecordingTranscribe/TranscriptionTypes.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kestovy {

// Defaults for every threshold the decision reads. The defaulted operator== compares all members,
// so two policies are equal only when every threshold matches.
struct TranscriptionChannelSelectionPolicy {
    double activityBucketDurationSeconds = 0.2;
    double speakerSilenceRMS = 0.012;
    double microphoneSilenceRMS = 0.01;
    double microphoneSpeechRMS = 0.022;
    double microphoneDominanceRatio = 0.28;
    double minimumSpeechSeconds = 0.3;
    double bleedMinimumMicActiveSeconds = 1.0;
    double bleedMaximumMicOnlySeconds = 0.3;
    double bleedMinimumConcurrentRatio = 0.85;
    double bleedMinimumEnvelopeSimilarity = 0.82;
    double bleedMaximumLevelRatio = 0.65;
    double bleedMaximumGainVariation = 0.45;
    std::int64_t speakerNeighborhoodRadius = 2;
    double sampledProfileMinimumDurationSeconds = 600;
    double sampledBucketDurationSeconds = 0.5;
    double sampledStrideSeconds = 4.0;

    friend bool operator==(const TranscriptionChannelSelectionPolicy&,
                           const TranscriptionChannelSelectionPolicy&) = default;
};

enum class MicrophoneSpeechDecisionReason {
    speakerNearlySilent,
    microphoneHasIndependentSpeech,
    microphoneLacksIndependentSpeech,
    mirroredSpeakerBleed,
    microphoneLevelSufficient,
    levelsUnavailable,
};

// A default-constructed decision keeps the microphone and reports levelsUnavailable, with every
// measurement empty.
struct MicrophoneSpeechDecision {
    bool keepsMicrophone = true;
    std::optional<double> independentSpeechSeconds{};
    std::optional<double> microphoneRMS{};
    std::optional<double> speakerRMS{};
    std::optional<double> concurrentRatio{};
    std::optional<double> envelopeSimilarity{};
    MicrophoneSpeechDecisionReason reason = MicrophoneSpeechDecisionReason::levelsUnavailable;

    friend bool operator==(const MicrophoneSpeechDecision&, const MicrophoneSpeechDecision&) = default;
};

// The constructor is deleted, so the type is used only through its static functions.
struct TranscriptionChannelSelector {
    TranscriptionChannelSelector() = delete;

    // Reads both audio files when the stored levels do not settle the case; never fails
    // (unreadable files fall back on the stored levels).
    static MicrophoneSpeechDecision microphoneSpeechDecision(const TranscriptionAudioChannel& microphone,
                                                             const TranscriptionAudioChannel& speaker,
                                                             const Recording& recording,
                                                             const TranscriptionChannelSelectionPolicy& policy);
    static std::string skipSpeakerNote(const TranscriptionAudioChannel& microphone,
                                       const TranscriptionAudioChannel& speaker,
                                       const MicrophoneSpeechDecision& decision);
    static std::string skipMicrophoneNote(const TranscriptionAudioChannel& microphone,
                                          const TranscriptionAudioChannel& speaker,
                                          const MicrophoneSpeechDecision& decision, const Recording& recording);
    // The cleaned microphone track is a plain copy of the raw one.
    static bool micCleanWasCopiedFromRaw(const Recording& recording);
};

}  // namespace kestovy
