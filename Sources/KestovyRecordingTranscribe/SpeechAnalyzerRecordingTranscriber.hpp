/*
 * Declares a transcriber that implements RecordingTranscribing over a shared host speech engine,
 * along with the two per-channel result bundles its steps pass around. transcribe is the entry
 * point, with public set-up, per-channel, coverage-recovery and static helper members beside it;
 * consumeResults is the only private member. The fields are the engine, the audio preprocessor,
 * the dictionary provider, the dictionary context builder, the coverage policy and a progress
 * timer. They are set at construction and only read by the const members.
 */
#pragma once

// The production transcriber: every channel through a speech analyzer of the engine,
// one after another, with coverage diagnostics, dictionary hints and a language check.

#include "Host/Speech/SpeechEngine.hpp"
#include "KestovyRecordingTranscribe/SpeechAnalyzerProgress.hpp"
#include "KestovyRecordingTranscribe/TranscriptionAudioPreprocessor.hpp"
#include "KestovyRecordingTranscribe/TranscriptionCoverageRecovery.hpp"
#include "KestovyRecordingTranscribe/TranscriptionDictionary.hpp"
#include "KestovyRecordingTranscribe/TranscriptionTypes.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestovy {

// Result of one channel: its segments, with warnings and notes kept as separate lists of plain
// strings.
struct SpeechAnalyzerChannelResult {
    std::vector<TranscriptSegment> segments{};
    std::vector<std::string> warnings{};
    std::vector<std::string> notes{};
};

// What a coverage recovery pass adds to a channel.
struct UncoveredRegionRecovery {
    // Same three lists as SpeechAnalyzerChannelResult, holding only what recovery found.
    std::vector<TranscriptSegment> segments{};
    std::vector<std::string> warnings{};
    std::vector<std::string> notes{};
};

// A plain value: no state between runs, copies may run at once. Every helper thread a
// run starts is stopped and joined before the call that started it returns.
class SpeechAnalyzerRecordingTranscriber final : public RecordingTranscribing {
public:
    // Engine and dictionary provider are shared pointers, so this transcriber and its copies use
    // the same objects. The preprocessor, context builder and policy are taken by value, and the
    // timer defaults to the system timer.
    SpeechAnalyzerRecordingTranscriber(std::shared_ptr<host::SpeechEngine> engine,
                                       TranscriptionAudioPreprocessor audioPreprocessor,
                                       std::shared_ptr<TranscriptionDictionaryProviding> dictionaryProvider,
                                       TranscriptionDictionaryContextBuilder dictionaryContextBuilder,
                                       TranscriptionCoveragePolicy coveragePolicy,
                                       const SpeechProgressTimer& timer = SpeechProgressTimer::system());

    // Override of RecordingTranscribing. Channels come separately from the recording, the locale
    // may be absent, the limit in whole seconds is optional, the current date is passed in, and
    // stop lets a caller cancel the run.
    TranscriptDocument transcribe(const Recording& recording, const std::vector<TranscriptionAudioChannel>& channels,
                                  const std::optional<TranscribeLocale>& requestedLocale,
                                  std::optional<std::int64_t> transcriptionLimitSeconds, host::Date now,
                                  const TranscribeEventHandler& eventHandler, std::stop_token stop) override;

    // --- Set-up --------------------------------------------------------------------
    void requestSpeechRecognitionAuthorization() const;
    // Turns an optional requested locale into an identifier string, the same form
    // ensureAssetsAvailable and transcribeChannel take.
    std::string resolveLocale(const std::optional<TranscribeLocale>& requested) const;
    std::vector<std::string> automaticLocaleCandidateIdentifiers() const;
    // Returns nothing, so a failure to make assets available cannot be reported through a return
    // value.
    void ensureAssetsAvailable(const std::string& locale) const;

    // --- One channel ---------------------------------------------------------------
    SpeechAnalyzerChannelResult transcribeChannel(const TranscriptionAudioChannel& channel,
                                                  const std::string& sessionID, const std::string& locale,
                                                  const TranscriptionDictionaryContextSelection& dictionarySelection,
                                                  std::optional<std::int64_t> transcriptionLimitSeconds,
                                                  const TranscribeEventHandler& eventHandler,
                                                  const std::function<void(double)>& progressHandler,
                                                  std::stop_token stop) const;
    // Raises the channel's progress to 0.1 while the analyzer gets ready.
    void prepareAnalyzer(host::SpeechAnalyzer& analyzer, const host::SpeechAudioFormat& format,
                         SpeechAnalyzerChannelProgressReporter& reporter) const;

    // --- Coverage recovery ---------------------------------------------------------
    UncoveredRegionRecovery recoverUncoveredRegions(const PreparedTranscriptionAudioFile& preparedAudio,
                                                    const std::vector<TranscriptSegment>& firstPassSegments,
                                                    const TranscriptionAudioChannel& channel,
                                                    const std::string& locale,
                                                    const TranscriptionDictionaryContextSelection& dictionarySelection,
                                                    double channelDurationSeconds, std::stop_token stop) const;
    // Unlike recoverUncoveredRegions, it also takes otherSegments beside the first-pass segments
    // and takes no channel duration.
    UncoveredRegionRecovery recoverSparseSegments(const PreparedTranscriptionAudioFile& preparedAudio,
                                                  const std::vector<TranscriptSegment>& firstPassSegments,
                                                  const std::vector<TranscriptSegment>& otherSegments,
                                                  const TranscriptionAudioChannel& channel, const std::string& locale,
                                                  const TranscriptionDictionaryContextSelection& dictionarySelection,
                                                  std::stop_token stop) const;
    // Segments of one excerpt, times from the excerpt's start.
    std::vector<TranscriptSegment> runGapTranscriptionPass(
        const std::shared_ptr<AudioFileForReading>& audioFile, const std::string& locale,
        const TranscriptionDictionaryContextSelection& dictionarySelection, const std::string& channelID,
        const std::string& idInfix, std::stop_token stop) const;
    // Takes a time window, amplitude buckets of one fixed duration, an activity threshold and the
    // gain already applied, and returns a single gain value.
    double windowLocalGain(double startSeconds, double endSeconds, const std::vector<AmplitudeBucket>& buckets,
                           double bucketDurationSeconds, double activityThreshold, double appliedGain) const;

    // --- Pure helpers --------------------------------------------------------------
    // m:ss, seconds rounded half away from zero; minutes are not split into hours.
    static std::string formatTimestamp(double seconds);
    // Builds metadata for each channel under the resolved locale, returned as a map keyed by
    // string, so entries come out ordered by key.
    static std::map<std::string, TranscriptChannelMetadata> makeChannelMetadata(
        const std::vector<TranscriptionAudioChannel>& channels, const std::string& locale);
    // Works only from the segments and the dictionary selection and may yield no diagnostics at
    // all.
    static std::vector<TranscriptDiagnostic> dictionaryReviewDiagnostics(
        const std::vector<TranscriptSegment>& segments, const TranscriptionDictionaryContextSelection& selection);
    // nullopt means there is nothing to warn about; otherwise the value is the warning text.
    static std::optional<std::string> languageMismatchWarning(const std::vector<TranscriptSegment>& segments,
                                                              const std::string& locale);

private:
    // Its channelID, idPrefix and limit parameters match those
    // SpeechAttributedTextSegmenter::segments takes, and onResult receives host::SpeechResult
    // values.
    std::vector<TranscriptSegment> consumeResults(host::SpeechAnalyzer& analyzer, const std::string& channelID,
                                                  const std::string& idPrefix,
                                                  std::optional<std::int64_t> transcriptionLimitSeconds,
                                                  const std::function<void(const host::SpeechResult&)>& onResult,
                                                  std::stop_token stop) const;

    // Shared with every copy of this transcriber.
    std::shared_ptr<host::SpeechEngine> engine_;
    TranscriptionAudioPreprocessor audioPreprocessor_;
    std::shared_ptr<TranscriptionDictionaryProviding> dictionaryProvider_;
    TranscriptionDictionaryContextBuilder dictionaryContextBuilder_;
    TranscriptionCoveragePolicy coveragePolicy_;
    // Non-owning pointer, so the timer it points at must outlive the transcriber and all its
    // copies.
    const SpeechProgressTimer* timer_;
};

}  // namespace kestovy
