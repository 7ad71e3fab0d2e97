/*
 * Transcribes a recording's audio channels with the host speech engine and builds a
 * TranscriptDocument. transcribe first runs set-up under a time-based heartbeat: authorization,
 * availability, locale, dictionary context and assets. It then runs each channel in id order
 * through transcribeChannel, weighting overall progress by each channel's duration. A channel is
 * preprocessed and analyzed in a first pass, where consumeResults keeps finalized segments plus
 * any previews no final result covered. Gap and sparse recovery can then re-transcribe amplified
 * excerpts. A channel error other than a stop becomes a diagnostic, and the run fails only when no
 * segment is left after coalescing.
 */
#include "KestovyRecordingTranscribe/SpeechAnalyzerRecordingTranscriber.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "Host/Text/NumberText.hpp"
#include "Host/Text/Text.hpp"
#include "Host/Text/Utf8.hpp"
#include "KestovyCore/TranscriptSegmentCoalescer.hpp"
#include "KestovyRecordingTranscribe/RecordingTranscribers.hpp"
#include "KestovyRecordingTranscribe/SpeechAttributedTextSegmenter.hpp"
#include "KestovyRecordingTranscribe/SpeechTranscriptionSegmentMerger.hpp"
#include "KestovyRecordingTranscribe/TranscriptLanguageDetector.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace kestovy {

namespace {

// The engine reads a channel's file through this: planar frames made interleaved.
class AudioFileSpeechSource final : public host::SpeechAudioSource {
public:
    // Shared ownership keeps the file open for as long as the engine holds this source.
    explicit AudioFileSpeechSource(std::shared_ptr<AudioFileForReading> file) : file_(std::move(file)) {}
    double sampleRate() const override { return file_->sampleRate(); }
    std::int64_t channelCount() const override { return file_->channelCount(); }
    std::int64_t frameCount() const override { return file_->length(); }
    std::string name() const override { return file_->url().filename().string(); }
    std::int64_t read(std::span<float> interleaved) override {
        // Floored at 1 so a zero channel count cannot divide by zero.
        const std::int64_t channels = std::max<std::int64_t>(1, file_->channelCount());
        // Counts whole frames that fit. For example, 1000 floats across 2 channels give 500
        // frames, and a span shorter than one frame returns 0.
        const std::int64_t capacity = static_cast<std::int64_t>(interleaved.size()) / channels;
        if (capacity <= 0) return 0;
        planar_.resize(static_cast<std::size_t>(channels));
        // The planes are reused between calls but the pointers are rebuilt each time, because a
        // resize may move a plane's buffer.
        pointers_.clear();
        for (auto& plane : planar_) {
            plane.resize(static_cast<std::size_t>(capacity));
            pointers_.push_back(plane.data());
        }
        const std::int64_t frames = file_->read(pointers_, capacity);
        for (std::int64_t f = 0; f < frames; ++f) {
            for (std::int64_t c = 0; c < channels; ++c) {
                // Frame f of channel c lands at f × channels + c.
                interleaved[static_cast<std::size_t>(f * channels + c)] = planar_[static_cast<std::size_t>(c)][static_cast<std::size_t>(f)];
            }
        }
        return frames;
    }

private:
    std::shared_ptr<AudioFileForReading> file_;
    std::vector<std::vector<float>> planar_;
    std::vector<float*> pointers_;
};

host::SpeechAudioFormat formatOf(const AudioFileForReading& file) {
    return {file.sampleRate(), file.channelCount()};
}

double fileDuration(const AudioFileForReading& file) {
    // A non-positive sample rate gives 0 instead of dividing.
    return file.sampleRate() > 0 ? static_cast<double>(file.length()) / file.sampleRate() : 0;
}

void shift(std::vector<TranscriptSegment>& segments, double offset) {
    // Moves segment and token times by the offset, turning excerpt-local times into channel times.
    if (offset == 0) return;
    for (TranscriptSegment& segment : segments) {
        segment.startTime += offset;
        segment.endTime += offset;
        if (segment.timedTokens) {
            for (TranscriptTimedToken& token : *segment.timedTokens) {
                token.startTime += offset;
                token.endTime += offset;
            }
        }
    }
}

std::string seconds1(double value) { return host::Text::formatFixed(value, 1) + "s"; }

bool isCancellation(const std::exception_ptr& error) {
    try {
        // Rethrows only to test the stored exception's type; any other exception counts as not a
        // cancellation.
        std::rethrow_exception(error);
    } catch (const host::CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void applyDictionaryContext(const TranscriptionDictionaryContextSelection& selection, host::SpeechAnalyzer& analyzer) {
    // An empty term list leaves the analyzer's context untouched.
    if (selection.terms.empty()) return;
    analyzer.setContext(selection.terms);
}

// The slack, in seconds, when testing whether a volatile range lies inside a final result's
// coverage.
constexpr double coverageTolerance = 0.001;

// The span a final result settles: its range, and up to its finalization time.
host::SpeechTimeRange finalCoverage(const host::SpeechResult& result) {
    host::SpeechTimeRange covered = result.range;
    if (host::speechTimeCounts(result.resultsFinalizationTime)) {
        // Only ever pushes the end later, never earlier.
        covered.end = std::max(covered.end, result.resultsFinalizationTime);
    }
    return covered;
}

bool segmentOrder(const TranscriptSegment& a, const TranscriptSegment& b) {
    if (a.channelID != b.channelID) return a.channelID < b.channelID;
    if (a.startTime != b.startTime) return a.startTime < b.startTime;
    if (a.endTime != b.endTime) return a.endTime < b.endTime;
    // The id comes last so that ties on channel and times still have a fixed order.
    return a.id < b.id;
}

}  // namespace

SpeechAnalyzerRecordingTranscriber::SpeechAnalyzerRecordingTranscriber(
    std::shared_ptr<host::SpeechEngine> engine, TranscriptionAudioPreprocessor audioPreprocessor,
    std::shared_ptr<TranscriptionDictionaryProviding> dictionaryProvider,
    TranscriptionDictionaryContextBuilder dictionaryContextBuilder, TranscriptionCoveragePolicy coveragePolicy,
    const SpeechProgressTimer& timer)
    : engine_(std::move(engine)),
      audioPreprocessor_(std::move(audioPreprocessor)),
      dictionaryProvider_(dictionaryProvider ? std::move(dictionaryProvider)
                                             : std::make_shared<EmptyTranscriptionDictionaryProvider>()),
      dictionaryContextBuilder_(dictionaryContextBuilder),
      coveragePolicy_(coveragePolicy),
      timer_(&timer) {}

// --- Set-up ------------------------------------------------------------------------

void SpeechAnalyzerRecordingTranscriber::requestSpeechRecognitionAuthorization() const {
    host::SpeechAuthorizationStatus status = engine_->authorizationStatus();
    // A request is made only when the status is not yet determined. After that, denied gets its
    // own error and every other non-authorized status is reported as restricted.
    if (status == host::SpeechAuthorizationStatus::notDetermined) status = engine_->requestAuthorization();
    if (status == host::SpeechAuthorizationStatus::authorized) return;
    if (status == host::SpeechAuthorizationStatus::denied) throw RecordingTranscriptionError::speechRecognitionDenied();
    throw RecordingTranscriptionError::speechRecognitionRestricted();
}

std::vector<std::string> SpeechAnalyzerRecordingTranscriber::automaticLocaleCandidateIdentifiers() const {
    // Candidate order: ja-JP, then the current locale, then the preferred languages. Underscores
    // become hyphens, and empty or repeated identifiers are dropped, keeping the first.
    std::vector<std::string> raw{"ja-JP", engine_->currentLocaleIdentifier()};
    for (std::string& language : engine_->preferredLanguages()) raw.push_back(std::move(language));
    std::vector<std::string> candidates;
    for (std::string identifier : raw) {
        std::replace(identifier.begin(), identifier.end(), '_', '-');
        if (identifier.empty() || std::find(candidates.begin(), candidates.end(), identifier) != candidates.end()) {
            continue;
        }
        candidates.push_back(std::move(identifier));
    }
    return candidates;
}

std::string SpeechAnalyzerRecordingTranscriber::resolveLocale(const std::optional<TranscribeLocale>& requested) const {
    if (requested) {
        if (auto supported = engine_->supportedLocale(requested->rawValue)) return *supported;
        // A requested locale the engine does not support is an error; there is no fallback to
        // automatic choice.
        throw RecordingTranscriptionError::unsupportedLocale(requested->rawValue);
    }
    for (const std::string& candidate : automaticLocaleCandidateIdentifiers()) {
        if (auto supported = engine_->supportedLocale(candidate)) return *supported;
    }
    const std::vector<std::string> all = engine_->supportedLocales();
    // With no candidate supported, the engine's first supported locale is used. An empty list is
    // an error naming ja-JP.
    if (all.empty()) throw RecordingTranscriptionError::unsupportedLocale("ja-JP");
    return all.front();
}

void SpeechAnalyzerRecordingTranscriber::ensureAssetsAvailable(const std::string& locale) const {
    using host::SpeechAssetStatus;
    switch (engine_->assetStatus(locale)) {
        case SpeechAssetStatus::installed: return;
        case SpeechAssetStatus::supported: {
            // Only the supported status triggers an install, and the status is read again after
            // it. A missing request object still leads to the recheck.
            if (auto request = engine_->assetInstallationRequest(locale)) request->downloadAndInstall();
            const SpeechAssetStatus after = engine_->assetStatus(locale);
            if (after == SpeechAssetStatus::installed) return;
            throw RecordingTranscriptionError::speechAssetsUnavailable(
                "Speech transcription assets are not installed for " + locale + " after installation request (status: " +
                host::speechAssetStatusName(after) + ").");
        }
        case SpeechAssetStatus::downloading:
            throw RecordingTranscriptionError::speechAssetsUnavailable(
                "Speech transcription assets are still downloading for " + locale + ".");
        case SpeechAssetStatus::unsupported:
            throw RecordingTranscriptionError::speechAssetsUnavailable(
                "Speech transcription assets are unsupported for " + locale + ".");
        // Unknown falls through to the generic unavailable error below the switch.
        case SpeechAssetStatus::unknown: break;
    }
    throw RecordingTranscriptionError::speechAssetsUnavailable("Speech transcription assets are unavailable for " +
                                                               locale + ".");
}

// --- The run -------------------------------------------------------------------------

TranscriptDocument SpeechAnalyzerRecordingTranscriber::transcribe(
    const Recording& recording, const std::vector<TranscriptionAudioChannel>& channels,
    const std::optional<TranscribeLocale>& requestedLocale, std::optional<std::int64_t> transcriptionLimitSeconds,
    host::Date now, const TranscribeEventHandler& eventHandler, std::stop_token stop) {
    // Declared outside the block so they outlive the set-up reporter and its heartbeat.
    std::string locale;
    TranscriptionDictionaryContextSelection selection;
    {
        // Declared before the heartbeat, so when a step below throws, the heartbeat thread is
        // stopped and joined before the reporter it uses is destroyed.
        SpeechRecognitionSetupProgressReporter reporter(eventHandler);
        // Stopped and joined when set-up ends, either way.
        std::jthread heartbeat([&reporter, this](std::stop_token heartbeatStop) {
            SpeechAnalyzerProgress::runSetupHeartbeat(reporter, *timer_, heartbeatStop);
        });
        // These fixed milestones mix with the heartbeat's time-based values, and the reporter
        // drops whichever one is not a rise, so the higher value always wins.
        reporter.report(0);
        requestSpeechRecognitionAuthorization();
        reporter.report(0.25);
        if (!engine_->isAvailable()) throw RecordingTranscriptionError::speechTranscriberUnavailable();
        reporter.report(0.4);
        // An empty channel list is caught only after authorization and availability have passed.
        if (channels.empty()) throw RecordingTranscriptionError::audioUnavailable(recording.sessionID);
        locale = resolveLocale(requestedLocale);
        selection = dictionaryContextBuilder_.selectContextTerms(dictionaryProvider_->dictionaryEntries(), locale);
        reporter.report(0.55);
        ensureAssetsAvailable(locale);
        // The heartbeat is joined before finish, so no heartbeat value can follow the final 1.
        heartbeat.request_stop();
        heartbeat.join();
        reporter.finish();
    }

    std::vector<TranscriptionAudioChannel> sorted = channels;
    // Stable, so channels sharing an id keep their input order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::map<std::string, double> weights;
    double total = 0;
    for (const TranscriptionAudioChannel& channel : sorted) {
        const double weight =
            SpeechAnalyzerProgress::effectiveTranscriptionDuration(channel, &recording, transcriptionLimitSeconds);
        // Keyed by id: for two channels of 300 s and 100 s, total becomes 400.
        weights[channel.id] = weight;
    }
    for (const auto& [id, weight] : weights) total += weight;

    double completed = 0;
    std::vector<TranscriptSegment> gathered;
    std::vector<std::string> warnings;
    std::vector<std::string> failures;
    std::vector<TranscriptDiagnostic> entries;
    for (const TranscriptionAudioChannel& channel : sorted) {
        const double channelDuration = weights.count(channel.id) ? weights[channel.id] : 0;
        const double completedBefore = completed;
        // Maps one channel's 0–1 progress onto the whole run. With total 400, completedBefore 300
        // and a channel duration of 100, x = 0.5 gives 350/400 = 0.875, capped at 0.99. When total
        // is 0, x is passed on raw. completedBefore is captured by value so later channels do not
        // change it.
        std::function<void(double)> progress = [&eventHandler, total, completedBefore, channelDuration](double x) {
            if (!eventHandler) return;
            if (total > 0) {
                const double c = std::isnan(x) ? 0 : std::clamp(x, 0.0, 1.0);
                double p = (completedBefore + c * channelDuration) / total;
                p = (std::isnan(p) || p < 0) ? 0 : std::min(p, 0.99);
                eventHandler(TranscribeEvent::transcribing(p));
            } else {
                eventHandler(TranscribeEvent::transcribing(x));
            }
        };
        try {
            SpeechAnalyzerChannelResult result = transcribeChannel(channel, recording.sessionID, locale, selection,
                                                                   transcriptionLimitSeconds, eventHandler, progress,
                                                                   stop);
            for (TranscriptSegment& segment : result.segments) gathered.push_back(std::move(segment));
            for (const std::string& warning : result.warnings) {
                warnings.push_back(warning);
                entries.push_back({channel.id, TranscriptDiagnosticSeverity::warning, warning});
            }
            for (const std::string& note : result.notes) {
                entries.push_back({channel.id, TranscriptDiagnosticSeverity::info, note});
            }
            // Sends the channel's end point; completed advances only after a channel succeeds.
            if (total > 0 && eventHandler) {
                eventHandler(TranscribeEvent::transcribing(std::min((completed + channelDuration) / total, 0.99)));
            }
            completed += channelDuration;
        } catch (const host::CancellationError&) {
            // A stop ends the whole run.
            throw host::CancellationError();
        } catch (const std::exception& error) {
            // Any other error counts as a stop if one was requested. Otherwise it is recorded as
            // an error diagnostic and the next channel runs.
            if (stop.stop_requested()) throw host::CancellationError();
            std::string message = channel.label + ": " + error.what();
            entries.push_back({channel.id, TranscriptDiagnosticSeverity::error, message});
            failures.push_back(std::move(message));
        }
    }

    // Interleaves all channels by start time, then channel, before coalescing them for display.
    std::stable_sort(gathered.begin(), gathered.end(), [](const TranscriptSegment& a, const TranscriptSegment& b) {
        if (a.startTime != b.startTime) return a.startTime < b.startTime;
        return a.channelID < b.channelID;
    });
    std::vector<TranscriptSegment> segments =
        TranscriptSegmentCoalescer::coalesce(std::move(gathered), TranscriptSegmentCoalescingPolicy::display);
    // With no text left, recorded failures are joined with spaces into transcriptionFailed;
    // without failures the error is noUsableText.
    if (segments.empty()) {
        if (!failures.empty()) {
            std::string joined;
            for (const std::string& failure : failures) joined += (joined.empty() ? "" : " ") + failure;
            throw RecordingTranscriptionError::transcriptionFailed(joined);
        }
        throw RecordingTranscriptionError::noUsableText(recording.sessionID);
    }
    // When some text survived, channel failures are also listed as warnings.
    for (const std::string& failure : failures) warnings.push_back(failure);
    // The dictionary summary is added only when any enabled entries exist.
    if (selection.totalEnabledEntries > 0) {
        entries.push_back({std::nullopt, TranscriptDiagnosticSeverity::info, selection.diagnosticMessage()});
    }
    for (TranscriptDiagnostic& entry : dictionaryReviewDiagnostics(segments, selection)) entries.push_back(std::move(entry));
    if (auto mismatch = languageMismatchWarning(segments, locale)) {
        warnings.push_back(*mismatch);
        entries.push_back({std::nullopt, TranscriptDiagnosticSeverity::warning, *mismatch});
    }

    TranscriptDocument document;
    document.sessionID = recording.sessionID;
    document.createdAt = now;
    // The document's duration comes from the recording, not from the channels.
    document.durationSeconds = recording.durationSeconds ? recording.durationSeconds : recording.audio.durationSeconds;
    document.hasFullTimeline =
        RecordingTranscriptionTimeline::hasFullTimeline(document.durationSeconds, transcriptionLimitSeconds);
    // Built from the caller's channel list, not the sorted copy.
    document.channels = makeChannelMetadata(channels, locale);
    document.segments = std::move(segments);
    document.diagnostics.warnings = std::move(warnings);
    document.diagnostics.entries = std::move(entries);
    return document;
}

std::map<std::string, TranscriptChannelMetadata> SpeechAnalyzerRecordingTranscriber::makeChannelMetadata(
    const std::vector<TranscriptionAudioChannel>& channels, const std::string& locale) {
    std::map<std::string, TranscriptChannelMetadata> table;
    for (const TranscriptionAudioChannel& channel : channels) {
        table[channel.id] = transcriptChannelMetadata(channel, locale);
    }
    return table;
}

std::vector<TranscriptDiagnostic> SpeechAnalyzerRecordingTranscriber::dictionaryReviewDiagnostics(
    const std::vector<TranscriptSegment>& segments, const TranscriptionDictionaryContextSelection& selection) {
    std::vector<TranscriptDiagnostic> entries;
    for (const TranscriptionDictionaryReviewSuggestion& suggestion :
         TranscriptionDictionaryReviewSuggester{10}.suggestions(segments, selection)) {
        // Each suggestion becomes a warning tied to its channel.
        entries.push_back({suggestion.channelID, TranscriptDiagnosticSeverity::warning, suggestion.message()});
    }
    return entries;
}

std::optional<std::string> SpeechAnalyzerRecordingTranscriber::languageMismatchWarning(
    const std::vector<TranscriptSegment>& segments, const std::string& locale) {
    const auto detected = TranscriptLanguageDetector::detect(segments);
    // No warning is given without a detection or below 0.55 confidence.
    if (!detected || detected->confidence < 0.55) return std::nullopt;
    std::string identifier = locale;
    // en_US becomes en-US before its language part is taken for comparison; an empty part gives no
    // warning.
    std::replace(identifier.begin(), identifier.end(), '_', '-');
    const std::string_view language = localeLanguagePart(identifier);
    if (language.empty() || detected->languageCode == language) return std::nullopt;
    return "Detected transcript language " + detected->languageCode + " differs from transcription locale " + locale +
           ". Consider specifying the transcription locale explicitly.";
}

// --- One channel -------------------------------------------------------------------

void SpeechAnalyzerRecordingTranscriber::prepareAnalyzer(host::SpeechAnalyzer& analyzer,
                                                         const host::SpeechAudioFormat& format,
                                                         SpeechAnalyzerChannelProgressReporter& reporter) const {
    std::mutex boxMutex;
    // Holds the latest preparation progress object the analyzer handed over; the monitor polls it
    // every 0.5 s under the same mutex.
    std::shared_ptr<host::SpeechPreparationProgress> box;
    // Declared after the box and its mutex, so the monitor is stopped and joined before they are
    // destroyed, whether this method returns or throws.
    std::jthread monitor([&](std::stop_token monitorStop) {
        SpeechAnalyzerProgress::runPreparationMonitor(
            [&] {
                std::lock_guard lock(boxMutex);
                return box;
            },
            reporter, *timer_, monitorStop);
    });
    analyzer.prepareToAnalyze(format, [&](std::shared_ptr<host::SpeechPreparationProgress> progress) {
        std::lock_guard lock(boxMutex);
        box = std::move(progress);
    });
    // Marks the top of the preparation band once prepareToAnalyze has returned.
    reporter.report(0.1);
}

std::vector<TranscriptSegment> SpeechAnalyzerRecordingTranscriber::consumeResults(
    host::SpeechAnalyzer& analyzer, const std::string& channelID, const std::string& idPrefix,
    std::optional<std::int64_t> transcriptionLimitSeconds,
    const std::function<void(const host::SpeechResult&)>& onResult, std::stop_token stop) const {
    // Final results add straight to finalized; volatile segments wait in volatiles until some
    // final result covers their range.
    std::vector<TranscriptSegment> finalized;
    // Each volatile result's segments with the span they stand for.
    struct VolatileSegments {
        host::SpeechTimeRange range;
        std::vector<TranscriptSegment> segments;
    };
    std::vector<VolatileSegments> volatiles;
    // Final and preview segments use separate indices and id prefixes, so preview ids never clash
    // with final ones.
    std::int64_t finalIndex = 0;
    std::int64_t previewIndex = 0;
    const std::string previewPrefix = idPrefix + "-preview";
    while (auto result = analyzer.results().next(stop)) {
        // Results that start at or past the limit are skipped whole, and onResult never sees them.
        if (transcriptionLimitSeconds && result->range.start >= static_cast<double>(*transcriptionLimitSeconds)) {
            continue;
        }
        if (onResult) onResult(*result);
        std::vector<TranscriptSegment> made = SpeechAttributedTextSegmenter::segments(
            result->text, result->range, result->resultsFinalizationTime, channelID,
            result->isFinal ? idPrefix : previewPrefix, transcriptionLimitSeconds,
            result->isFinal ? finalIndex : previewIndex);
        if (!result->isFinal) {
            // Volatile results that produce no segments are not kept.
            if (!made.empty()) volatiles.push_back({result->range, std::move(made)});
            continue;
        }
        for (TranscriptSegment& segment : made) finalized.push_back(std::move(segment));
        // A final result replaces the volatile results it covers: kept as previews, their
        // superseded hypotheses would come back as words the final does not hold.
        const host::SpeechTimeRange covered = finalCoverage(*result);
        // Removes a volatile entry only if its whole range lies within the coverage, give or take
        // 0.001 s. With coverage 10–20, a volatile range of 9.9995–20.0005 goes, but 9–12 stays as
        // a preview.
        std::erase_if(volatiles, [&](const VolatileSegments& v) {
            return v.range.start >= covered.start - coverageTolerance && v.range.end <= covered.end + coverageTolerance;
        });
    }
    // A stop that ended the stream is thrown as cancellation instead of returning partial
    // segments.
    host::throwIfStopRequested(stop);
    std::vector<TranscriptSegment> previews;
    for (VolatileSegments& v : volatiles) {
        for (TranscriptSegment& segment : v.segments) previews.push_back(std::move(segment));
    }
    // Leftover previews, in arrival order, are merged with the finalized segments.
    return SpeechTranscriptionSegmentMerger::mergeFinalizedWithResidualPreviews(finalized, previews);
}

SpeechAnalyzerChannelResult SpeechAnalyzerRecordingTranscriber::transcribeChannel(
    const TranscriptionAudioChannel& channel, const std::string& sessionID, const std::string& locale,
    const TranscriptionDictionaryContextSelection& dictionarySelection,
    std::optional<std::int64_t> transcriptionLimitSeconds, const TranscribeEventHandler& eventHandler,
    const std::function<void(double)>& progressHandler, std::stop_token stop) const {
    std::shared_ptr<AudioFileForReading> file;
    try {
        file = AudioFileForReading::open(channel.audioURL);
    } catch (const std::exception& error) {
        // Open failures are rethrown naming the session and the channel's relative path.
        throw RecordingTranscriptionError::audioFileUnreadable(sessionID, channel.relativePath, error.what());
    }
    send(eventHandler, TranscribeEvent::preprocessingAudio(channel.id, 0.0));
    // Sent on this thread, so none arrives after the channel is done.
    PreparedTranscriptionAudioFile prepared = audioPreprocessor_.prepareAudioFile(
        file, channel, [&](double p) { send(eventHandler, TranscribeEvent::preprocessingAudio(channel.id, p)); });
    // Runs prepared.cleanup on every exit from here on, including throws; an empty function is
    // skipped. Declared first, so it runs last, after the heartbeat, analyzer and reporter are
    // gone.
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() {
            if (run) run();
        }
    } cleanup{prepared.cleanup};
    send(eventHandler, TranscribeEvent::preprocessingAudio(channel.id, 1.0));

    // Declared before the analyzer, so the analyzer (and its worker, which reports
    // volatile ranges) is gone before the reporter.
    SpeechAnalyzerChannelProgressReporter reporter(progressHandler);
    // The bottom of the preparation band.
    reporter.report(0.01);
    const double duration =
        SpeechAnalyzerProgress::effectiveTranscriptionDuration(channel, nullptr, transcriptionLimitSeconds);
    std::vector<std::string> warnings = prepared.warnings;
    std::unique_ptr<host::SpeechAnalyzer> analyzer = engine_->makeAnalyzer(locale);
    // A dictionary failure is only a warning; the channel still runs without context.
    try {
        applyDictionaryContext(dictionarySelection, *analyzer);
    } catch (const std::exception& error) {
        warnings.push_back(channel.label + " transcription dictionary context was not applied: " + error.what());
    }
    prepareAnalyzer(*analyzer, formatOf(*prepared.audioFile), reporter);
    // Volatile-range changes feed the same reporter on the analyzer's worker, in the 0.12–0.94
    // band.
    analyzer->setVolatileRangeChangedHandler([&reporter, duration, transcriptionLimitSeconds](host::SpeechTimeRange range,
                                                                                              bool, bool) {
        if (auto value = SpeechAnalyzerProgress::volatileRangeProgress(range.end, duration, transcriptionLimitSeconds)) {
            reporter.report(*value);
        }
    });

    // A time-based climb from 0.12 to 0.72 alongside the result-driven values; the reporter
    // forwards only rises, so the highest source leads.
    std::jthread heartbeat([&reporter, duration, this](std::stop_token heartbeatStop) {
        SpeechAnalyzerProgress::runAnalysisHeartbeat(duration, reporter, *timer_, heartbeatStop);
    });
    // On failure the heartbeat is stopped before the analyzer is cancelled.
    const auto stopAll = [&] {
        heartbeat.request_stop();
        heartbeat.join();
        analyzer->cancelAndFinishNow();
    };
    try {
        analyzer->start(std::make_shared<AudioFileSpeechSource>(prepared.audioFile), true);
        // Result progress only rises. It is sent on a step of 0.01, at 0.99 or on a final result,
        // and mapped as 0.12 + 0.86 × f, so f = 0.5 gives 0.55.
        double lastFraction = 0;
        std::vector<TranscriptSegment> firstPass = consumeResults(
            *analyzer, channel.id, channel.id + "-speech", transcriptionLimitSeconds,
            [&](const host::SpeechResult& result) {
                const auto f = SpeechAnalyzerProgress::progressFraction(result, duration, transcriptionLimitSeconds);
                if (f && (*f >= lastFraction + 0.01 || *f >= 0.99 || result.isFinal)) {
                    const double raised = std::max(*f, lastFraction);
                    reporter.report(0.12 + 0.86 * std::min(raised, 1.0));
                    lastFraction = raised;
                }
            },
            stop);
        // Sent once the first pass ends, whatever the results reached.
        reporter.report(0.99);
        if (firstPass.empty()) {
            // An empty first pass fails the channel before any recovery, and the error carries the
            // audio's level metrics.
            throw RecordingTranscriptionError::noUsableText(
                sessionID + " " + channel.id + "; rms=" + host::Text::formatFixed(prepared.metrics.rms, 4) +
                ", peak=" + host::Text::formatFixed(prepared.metrics.peak, 4) +
                ", gain=" + host::Text::formatFixed(prepared.gain, 4));
        }
        UncoveredRegionRecovery gaps =
            recoverUncoveredRegions(prepared, firstPass, channel, locale, dictionarySelection, duration, stop);
        // Sparse recovery gets the gap segments too, so it can drop retries they already cover.
        UncoveredRegionRecovery sparse =
            recoverSparseSegments(prepared, firstPass, gaps.segments, channel, locale, dictionarySelection, stop);
        for (std::string& w : gaps.warnings) warnings.push_back(std::move(w));
        for (std::string& w : sparse.warnings) warnings.push_back(std::move(w));
        reporter.report(1.0);

        SpeechAnalyzerChannelResult result;
        result.segments = std::move(firstPass);
        for (TranscriptSegment& s : gaps.segments) result.segments.push_back(std::move(s));
        for (TranscriptSegment& s : sparse.segments) result.segments.push_back(std::move(s));
        // Puts first-pass and recovered segments into one order.
        std::stable_sort(result.segments.begin(), result.segments.end(), segmentOrder);
        result.warnings = std::move(warnings);
        result.notes = std::move(gaps.notes);
        for (std::string& n : sparse.notes) result.notes.push_back(std::move(n));
        // Joined before returning, so no heartbeat value arrives after the channel's result.
        heartbeat.request_stop();
        heartbeat.join();
        return result;
    } catch (...) {
        stopAll();
        throw;
    }
}

// --- Coverage recovery -------------------------------------------------------------

std::string SpeechAnalyzerRecordingTranscriber::formatTimestamp(double seconds) {
    // Rounds to whole seconds and prints m:ss, so 125.6 becomes 126 and then "2:06".
    const long long whole = std::llround(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

std::vector<TranscriptSegment> SpeechAnalyzerRecordingTranscriber::runGapTranscriptionPass(
    const std::shared_ptr<AudioFileForReading>& audioFile, const std::string& locale,
    const TranscriptionDictionaryContextSelection& dictionarySelection, const std::string& channelID,
    const std::string& idInfix, std::stop_token stop) const {
    // Each excerpt gets a fresh analyzer, with no preparation callback, progress, limit or
    // per-result hook.
    std::unique_ptr<host::SpeechAnalyzer> analyzer = engine_->makeAnalyzer(locale);
    try {
        applyDictionaryContext(dictionarySelection, *analyzer);
    } catch (const std::exception&) {
        // The first pass has already said so once.
    }
    analyzer->prepareToAnalyze(formatOf(*audioFile), {});
    try {
        analyzer->start(std::make_shared<AudioFileSpeechSource>(audioFile), true);
        return consumeResults(*analyzer, channelID, channelID + "-" + idInfix, std::nullopt, {}, stop);
    } catch (...) {
        analyzer->cancelAndFinishNow();
        throw;
    }
}

UncoveredRegionRecovery SpeechAnalyzerRecordingTranscriber::recoverUncoveredRegions(
    const PreparedTranscriptionAudioFile& preparedAudio, const std::vector<TranscriptSegment>& firstPassSegments,
    const TranscriptionAudioChannel& channel, const std::string& locale,
    const TranscriptionDictionaryContextSelection& dictionarySelection, double channelDurationSeconds,
    std::stop_token stop) const {
    const TranscriptionCoveragePolicy& policy = coveragePolicy_;
    // A non-positive channel duration means no limit for the coverage report.
    const std::optional<double> limit =
        channelDurationSeconds > 0 ? std::optional<double>(channelDurationSeconds) : std::nullopt;
    const auto first = TranscriptionCoverageRecovery::report(preparedAudio.buckets, preparedAudio.bucketDurationSeconds,
                                                             firstPassSegments, limit, policy);
    const std::string& label = channel.label;
    const std::string dash = "\u2013";
    UncoveredRegionRecovery recovery;
    // There are three paths: nothing uncovered gives one note; recovery switched off gives a note
    // plus warnings; otherwise uncovered regions are retried.
    if (first.uncoveredRegions.empty()) {
        recovery.notes.push_back(label + " coverage: " + seconds1(first.activeSeconds) +
                                 " active audio, all covered by transcription.");
        return recovery;
    }
    if (!policy.insertsGapRecoverySegments) {
        recovery.notes.push_back(label + " coverage: " + seconds1(first.activeSeconds) + " active audio, " +
                                 seconds1(first.coveredActiveSeconds) +
                                 " covered by first pass; gap retry candidates were not merged into the transcript.");
        for (const TranscriptionUncoveredRegion& region : first.uncoveredRegions) {
            // Only regions at least minimumResidualReportSeconds long are warned about.
            if (region.durationSeconds() >= policy.minimumResidualReportSeconds) {
                recovery.warnings.push_back(label + ": audio activity at " + formatTimestamp(region.startSeconds) +
                                            dash + formatTimestamp(region.endSeconds) +
                                            " has no transcription after first pass.");
            }
        }
        return recovery;
    }

    const std::size_t count = first.uncoveredRegions.size();
    // A negative maximumGapCount counts as 0. The first maximum regions are retried, and the rest
    // get a single warning.
    const std::size_t maximum = static_cast<std::size_t>(std::max<std::int64_t>(0, policy.maximumGapCount));
    if (maximum < count) {
        recovery.warnings.push_back(label + ": " + std::to_string(count) +
                                    " uncovered audio regions exceeded the retry limit of " +
                                    std::to_string(maximum) + "; " + std::to_string(count - maximum) +
                                    " region(s) were not retried.");
    }
    const double totalDuration = fileDuration(*preparedAudio.audioFile);
    std::vector<TranscriptSegment> added;
    for (std::size_t i = 0; i < std::min(count, maximum); ++i) {
        host::throwIfStopRequested(stop);
        const TranscriptionUncoveredRegion& region = first.uncoveredRegions[i];
        const TranscriptionSpan span = TranscriptionCoverageRecovery::paddedSpan(region, totalDuration, policy);
        const double level = region.activeRMS * preparedAudio.gain;
        // The level folds in the gain preprocessing already applied. The boost aims at
        // gapTargetRMS and stays between 1 and maximumGapGain, so a target of 0.1 and a level of
        // 0.02 would give 5 before the cap. A non-positive level gives 1.
        const double gain = level <= 0 ? 1 : std::min(std::max(policy.gapTargetRMS / level, 1.0), policy.maximumGapGain);
        try {
            PreparedTranscriptionAudioExcerpt excerpt = audioPreprocessor_.writeAmplifiedExcerpt(
                preparedAudio.audioFile, span.startSeconds, span.endSeconds, gain);
            struct Cleanup {
                std::function<void()> run;
                // Removes the excerpt on both the success and the failure path.
                ~Cleanup() { run(); }
            } cleanup{excerpt.cleanup};
            std::vector<TranscriptSegment> made = runGapTranscriptionPass(
                excerpt.audioFile, locale, dictionarySelection, channel.id, "gap" + std::to_string(i), stop);
            // Moves excerpt-local times onto the channel timeline by the excerpt's own start.
            shift(made, excerpt.startSeconds);
            for (TranscriptSegment& segment : made) added.push_back(std::move(segment));
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            // A stop aborts everything; any other failure becomes a warning, and the next region
            // is retried.
            if (isCancellation(error) || stop.stop_requested()) throw host::CancellationError();
            recovery.warnings.push_back(label + ": gap retry at " + formatTimestamp(region.startSeconds) + dash +
                                        formatTimestamp(region.endSeconds) + " failed: " + describe(error));
        }
    }
    // Duplicates are removed first, then segments redundant against the first pass at a 0.6 ratio.
    added = TranscriptionCoverageRecovery::filterRedundantGapSegments(
        SpeechTranscriptionSegmentMerger::deduplicated(std::move(added)), firstPassSegments, 0.6);
    std::vector<TranscriptSegment> all = firstPassSegments;
    all.insert(all.end(), added.begin(), added.end());
    // Coverage is measured again over the first pass plus the added segments, for the note and the
    // remaining warnings.
    const auto second = TranscriptionCoverageRecovery::report(preparedAudio.buckets,
                                                              preparedAudio.bucketDurationSeconds, all, limit, policy);
    recovery.notes.push_back(label + " coverage: " + seconds1(first.activeSeconds) + " active audio, " +
                             seconds1(first.coveredActiveSeconds) + " covered by first pass, " +
                             seconds1(second.coveredActiveSeconds) + " after gap recovery (" +
                             std::to_string(added.size()) + " segment(s) added).");
    for (const TranscriptionUncoveredRegion& region : second.uncoveredRegions) {
        if (region.durationSeconds() >= policy.minimumResidualReportSeconds) {
            recovery.warnings.push_back(label + ": audio activity at " + formatTimestamp(region.startSeconds) + dash +
                                        formatTimestamp(region.endSeconds) + " has no transcription after gap recovery.");
        }
    }
    recovery.segments = std::move(added);
    return recovery;
}

double SpeechAnalyzerRecordingTranscriber::windowLocalGain(double startSeconds, double endSeconds,
                                                           const std::vector<AmplitudeBucket>& buckets,
                                                           double bucketDurationSeconds, double activityThreshold,
                                                           double appliedGain) const {
    if (!(bucketDurationSeconds > 0) || buckets.empty()) return 1;
    // Bucket index range [from, to): with buckets of 0.5 s, a window of 1.2–2.6 s covers buckets 2
    // to 5.
    const auto from = static_cast<std::int64_t>(std::max(std::trunc(startSeconds / bucketDurationSeconds), 0.0));
    const auto to = std::min<std::int64_t>(static_cast<std::int64_t>(buckets.size()),
                                           static_cast<std::int64_t>(std::ceil(endSeconds / bucketDurationSeconds)));
    double sum = 0;
    std::int64_t active = 0;
    for (std::int64_t i = from; i < to; ++i) {
        const double rms = buckets[static_cast<std::size_t>(i)].rms();
        // Only buckets at or above the activity threshold are averaged.
        if (rms >= activityThreshold) {
            sum += rms;
            ++active;
        }
    }
    // A window with no active bucket, or a non-positive level, gets no boost.
    if (active == 0) return 1;
    const double level = appliedGain * (sum / static_cast<double>(active));
    if (!(level > 0)) return 1;
    return std::min(std::max(coveragePolicy_.gapTargetRMS / level, 1.0), coveragePolicy_.maximumGapGain);
}

UncoveredRegionRecovery SpeechAnalyzerRecordingTranscriber::recoverSparseSegments(
    const PreparedTranscriptionAudioFile& preparedAudio, const std::vector<TranscriptSegment>& firstPassSegments,
    const std::vector<TranscriptSegment>& otherSegments, const TranscriptionAudioChannel& channel,
    const std::string& locale, const TranscriptionDictionaryContextSelection& dictionarySelection,
    std::stop_token stop) const {
    const TranscriptionCoveragePolicy& policy = coveragePolicy_;
    // Low-density candidates come from the first pass only.
    const std::vector<TranscriptSegment> sparse = TranscriptionCoverageRecovery::sparseSegments(
        firstPassSegments, preparedAudio.buckets, preparedAudio.bucketDurationSeconds, policy);
    UncoveredRegionRecovery recovery;
    // With no candidates, the result carries no note or warning.
    if (sparse.empty()) return recovery;
    const std::string& label = channel.label;
    if (!policy.insertsSparseRecoverySegments) {
        recovery.notes.push_back(label + ": " + std::to_string(sparse.size()) +
                                 " low-density segment(s) detected; retry candidates were not merged into the "
                                 "transcript.");
        return recovery;
    }
    const std::size_t count = sparse.size();
    // A negative limit counts as 0, and candidates past the limit get a single warning.
    const std::size_t maximum = static_cast<std::size_t>(std::max<std::int64_t>(0, policy.maximumSparseSegmentCount));
    if (maximum < count) {
        recovery.warnings.push_back(label + ": " + std::to_string(count) +
                                    " low-density segments exceeded the retry limit of " + std::to_string(maximum) +
                                    "; " + std::to_string(count - maximum) + " segment(s) were not retried.");
    }
    const double threshold = TranscriptionCoverageRecovery::activityThresholdRMS(preparedAudio.buckets, policy);
    const double totalDuration = fileDuration(*preparedAudio.audioFile);
    const std::size_t retried = std::min(count, maximum);
    std::vector<TranscriptSegment> added;
    for (std::size_t k = 0; k < retried; ++k) {
        const TranscriptSegment& segment = sparse[k];
        // Each candidate is clamped to the file, then split into windows.
        const std::vector<TranscriptionSpan> windows = TranscriptionCoverageRecovery::valleyAlignedWindowSpans(
            std::max(segment.startTime, 0.0), std::min(segment.endTime, totalDuration), preparedAudio.buckets,
            preparedAudio.bucketDurationSeconds, policy);
        for (std::size_t j = 0; j < windows.size(); ++j) {
            host::throwIfStopRequested(stop);
            const TranscriptionSpan& window = windows[j];
            // Padding widens the excerpt within the file, but the gain is measured on the unpadded
            // window.
            const double from = std::max(window.startSeconds - policy.paddingSeconds, 0.0);
            const double to = std::min(window.endSeconds + policy.paddingSeconds, totalDuration);
            const double gain = windowLocalGain(window.startSeconds, window.endSeconds, preparedAudio.buckets,
                                                preparedAudio.bucketDurationSeconds, threshold, preparedAudio.gain);
            try {
                PreparedTranscriptionAudioExcerpt excerpt =
                    audioPreprocessor_.writeAmplifiedExcerpt(preparedAudio.audioFile, from, to, gain);
                struct Cleanup {
                    std::function<void()> run;
                    ~Cleanup() { run(); }
                } cleanup{excerpt.cleanup};
                std::vector<TranscriptSegment> made =
                    runGapTranscriptionPass(excerpt.audioFile, locale, dictionarySelection, channel.id,
                                            "refine" + std::to_string(k) + "w" + std::to_string(j), stop);
                shift(made, excerpt.startSeconds);
                for (TranscriptSegment& s : made) added.push_back(std::move(s));
            } catch (...) {
                const std::exception_ptr error = std::current_exception();
                // A stop aborts everything; any other failure becomes a warning, and the next
                // window runs.
                if (isCancellation(error) || stop.stop_requested()) throw host::CancellationError();
                recovery.warnings.push_back(label + ": low-density retry at " + formatTimestamp(window.startSeconds) +
                                            "\u2013" + formatTimestamp(window.endSeconds) +
                                            " failed: " + describe(error));
            }
        }
    }
    // Redundancy is judged against both the first pass and the gap segments.
    std::vector<TranscriptSegment> existing = firstPassSegments;
    existing.insert(existing.end(), otherSegments.begin(), otherSegments.end());
    added = TranscriptionCoverageRecovery::filterRedundantGapSegments(
        SpeechTranscriptionSegmentMerger::deduplicated(std::move(added)), existing, policy.redundancyOverlapRatio);
    recovery.notes.push_back(label + ": " + std::to_string(retried) + " low-density segment(s) re-transcribed in " +
                             host::Text::swiftDescription(policy.sparseWindowSeconds) + "s windows; " +
                             std::to_string(added.size()) + " segment(s) added.");
    recovery.segments = std::move(added);
    return recovery;
}

}  // namespace kestovy
