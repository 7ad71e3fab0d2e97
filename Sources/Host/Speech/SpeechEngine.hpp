#pragma once

// The speech-recognition operations transcription relies on: permission, locales,
// assets, and an analyzer that decodes one audio source on a worker of its own while
// its results are read from a stream. Backends: pocketsphinx (PocketSphinxSpeechEngine)
// and the scripted FakeSpeechEngine of tests.

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace host {

// Seconds on the audio's timeline. A time "counts" when it is finite; NaN stands for
// an invalid time.
inline bool speechTimeCounts(double seconds) noexcept { return std::isfinite(seconds); }

struct SpeechTimeRange {
    double start = 0;
    double end = 0;
    friend bool operator==(const SpeechTimeRange&, const SpeechTimeRange&) = default;
};

// One run of a result's text, with the audio it was heard in when the recogniser knows.
struct SpeechTimedRun {
    std::string text{};
    std::optional<SpeechTimeRange> audioRange{};
    friend bool operator==(const SpeechTimedRun&, const SpeechTimedRun&) = default;
};

struct SpeechResult {
    std::vector<SpeechTimedRun> text{};
    SpeechTimeRange range{};
    double resultsFinalizationTime = std::nan("");
    bool isFinal = false;
};

enum class SpeechAuthorizationStatus { notDetermined, denied, restricted, authorized };
enum class SpeechAssetStatus { unsupported, supported, downloading, installed, unknown };

// Audio pulled by an analyzer: interleaved float frames.
class SpeechAudioSource {
public:
    virtual ~SpeechAudioSource() = default;
    virtual double sampleRate() const = 0;
    virtual std::int64_t channelCount() const = 0;
    virtual std::int64_t frameCount() const = 0;
    // The file's name, for logs and scripted engines.
    virtual std::string name() const = 0;
    // Fills up to interleaved.size() / channelCount() frames; 0 at the end. May throw.
    virtual std::int64_t read(std::span<float> interleaved) = 0;
};

struct SpeechAudioFormat {
    double sampleRate = 0;
    std::int64_t channelCount = 0;
};

// Results as a thread-safe stream: a producer pushes and finally closes it, with an
// error or without; a reader takes them in order and sees the error after the last.
class SpeechResultStream {
public:
    void push(SpeechResult result);
    // The first close wins; later pushes and closes are ignored.
    void close(std::exception_ptr error = nullptr);
    // The next result; nothing once closed without error and drained; rethrows the
    // closing error after the last result. A stop request ends the wait with nothing.
    std::optional<SpeechResult> next(std::stop_token stop = {});

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<SpeechResult> pending_;
    bool closed_ = false;
    std::exception_ptr error_;
};

// Preparation progress handed out by a backend; the fraction may be NaN while the
// amount of work is not known. Thread-safe.
class SpeechPreparationProgress {
public:
    void setFractionCompleted(double fraction);
    double fractionCompleted() const;

private:
    mutable std::mutex mutex_;
    double fraction_ = std::nan("");
};

class SpeechAnalyzer {
public:
    using ProgressReadyHandler = std::function<void(std::shared_ptr<SpeechPreparationProgress>)>;
    // The range whose results may still change, and whether it changed at its start and end.
    using VolatileRangeChangedHandler = std::function<void(SpeechTimeRange, bool, bool)>;

    // Joins the worker: nothing of this analyzer runs once it is destroyed.
    virtual ~SpeechAnalyzer() = default;
    // Biases recognition towards these terms; a backend that cannot may ignore them.
    virtual void setContext(const std::vector<std::string>& generalTerms) = 0;
    // Blocks until the analyzer is ready for audio of this format.
    virtual void prepareToAnalyze(const SpeechAudioFormat& format, const ProgressReadyHandler& progressReady) = 0;
    // Called on the worker; must be set before start().
    virtual void setVolatileRangeChangedHandler(VolatileRangeChangedHandler handler) = 0;
    // Returns once decoding has started on the worker; with finishAfterFile the results
    // stream closes after the source's end.
    virtual void start(std::shared_ptr<SpeechAudioSource> source, bool finishAfterFile) = 0;
    virtual SpeechResultStream& results() = 0;
    // Stops decoding, waits for the worker and closes the results stream.
    virtual void cancelAndFinishNow() = 0;
};

class SpeechAssetInstallationRequest {
public:
    virtual ~SpeechAssetInstallationRequest() = default;
    virtual void downloadAndInstall() = 0;
};

// Thread-safe; every operation may be called from any thread.
class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;
    virtual SpeechAuthorizationStatus authorizationStatus() = 0;
    virtual SpeechAuthorizationStatus requestAuthorization() = 0;
    virtual bool isAvailable() = 0;
    // The supported locale identifier equivalent to this one, if any.
    virtual std::optional<std::string> supportedLocale(const std::string& equivalentTo) = 0;
    virtual std::vector<std::string> supportedLocales() = 0;
    // The user's locale and preferred languages, as the system names them.
    virtual std::string currentLocaleIdentifier() = 0;
    virtual std::vector<std::string> preferredLanguages() = 0;
    virtual SpeechAssetStatus assetStatus(const std::string& locale) = 0;
    virtual std::unique_ptr<SpeechAssetInstallationRequest> assetInstallationRequest(const std::string& locale) = 0;
    virtual std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const std::string& locale) = 0;
};

// This system's speech backend; nullptr when none is built in.
std::shared_ptr<SpeechEngine> makeDefaultSpeechEngine();

const char* speechAssetStatusName(SpeechAssetStatus status) noexcept;

}  // namespace host
