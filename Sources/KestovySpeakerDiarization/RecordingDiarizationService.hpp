#pragma once

#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovySpeakerDiarization/DiarizationRecords.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {

class RecordingStore;

// Labels the segments of a stored transcript with diarized speakers
// "spk:<channel>:<number>", one channel's audio file at a time, and rewrites
// transcript.json. An immutable value: copies may run on several threads at once;
// runs on one session exclude each other through the store's operation lock.
class RecordingDiarizationService {
public:
    using DiarizerFactory =
        std::function<std::unique_ptr<SpeakerDiarizing>(const std::filesystem::path& modelsDirectory,
                                                        const std::string& modelVersion)>;
    // Called in order, one event at a time; the run waits for each call to return.
    using EventHandler = std::function<void(const DiarizationEvent&)>;

    // The channel identifiers of the microphone side.
    static const std::vector<std::string>& microphoneChannelIDs();

    // With the default diarizer, SpeakerDiarizer.
    RecordingDiarizationService(std::shared_ptr<RecordingStore> store, std::filesystem::path modelsDirectory,
                                std::string modelVersion);
    RecordingDiarizationService(std::shared_ptr<RecordingStore> store, std::filesystem::path modelsDirectory,
                                std::string modelVersion, DiarizerFactory diarizerFactory);

    // Blocking; run it on a worker thread. Holds the session's `transcribing`
    // operation for the whole run. Returns the document written to transcript.json.
    // Throws the store's error unchanged when the lock is refused (no event) or the
    // record cannot be loaded, RecordingDiarizationError otherwise; every failure
    // after the lock is taken is also sent as `failed`, after the lock is released.
    // transcript.json is replaced atomically (mode 0600) or left as it was.
    TranscriptDocument diarizeSession(const std::string& sessionID, const DiarizationOptions& options,
                                      const EventHandler& eventHandler) const;

    // --- the run's pure steps ---------------------------------------------------------

    struct ReliableDiarizationResult {
        std::vector<SpeakerDiarizationSegment> segments;
        std::int64_t speakerCount = 0;
        std::int64_t suppressedSpeakerCount = 0;
    };

    // Drops or hands over short single turns at the end of the audio (short edge
    // speakers) and counts the speakers left.
    static ReliableDiarizationResult reliableDiarizationSegments(const std::vector<SpeakerDiarizationSegment>& segments);

    // One channel's segments as before any diarization: split parts "<id>-spk-<n>"
    // joined again, speakers removed, in transcript order. Segments without a
    // positive length are kept, unlabelled, rather than lost.
    static std::vector<TranscriptSegment> sourceSegmentsForDiarization(const std::vector<TranscriptSegment>& segments);

    // Removes the diarized speaker identifiers of one channel and their names;
    // returns how many distinct identifiers were removed.
    static std::int64_t clearDiarizedSpeakers(const std::string& channelID, TranscriptDocument& document);

    static std::vector<TranscriptSegment> assignSingleReliableSpeaker(std::vector<TranscriptSegment> segments,
                                                                      const std::string& channelID);

    // By start time, then channel, then identifier; stable.
    static void sortInTranscriptOrder(std::vector<TranscriptSegment>& segments);

    // The info note of one diarized channel.
    static std::string channelSummaryMessage(const std::string& channelID, const SpeakerDiarizationResult& result,
                                             std::int64_t reliableCount, std::int64_t suppressedCount);

private:
    std::shared_ptr<RecordingStore> store_;
    std::filesystem::path modelsDirectory_;
    std::string modelVersion_;
    DiarizerFactory diarizerFactory_;
};

}  // namespace kestovy
