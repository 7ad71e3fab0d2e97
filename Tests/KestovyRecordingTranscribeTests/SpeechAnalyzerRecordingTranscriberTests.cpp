/*
 * Tests the speech-analyzer recording transcriber against a scripted FakeSpeechEngine, tone files
 * written into a temporary directory, and a timer that never advances. The fixture builds a fresh
 * transcriber on every call from its current engine, policy, scratch directory and timer, so a
 * test can change those fields or swap in a new engine between runs. The tests check coverage
 * warnings, how final results replace volatile ones, set-up error messages, channel order and
 * progress weighting, failure and cancellation handling, gap retries, the time limit,
 * dictionary-context failures, the static helpers and the factory. Several tests also check that
 * the scratch directory is empty afterwards.
 */
#include "KestovyRecordingTranscribe/SpeechAnalyzerRecordingTranscriber.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "Host/Speech/FakeSpeechEngine.hpp"
#include "KestovyAudioIO/Float32CAFFileWriter.hpp"
#include "KestovyRecordingTranscribe/RecordingTranscribers.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <numbers>
#include <tuple>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using host::FakeSpeechEngine;
using host::SpeechResult;
using host::SpeechTimeRange;

// Heartbeats and monitors never wake up by themselves: they only end when stopped.
class StillTimer final : public SpeechProgressTimer {
public:
    // A fixed epoch time point, so elapsed time measured through this timer is always zero.
    std::chrono::steady_clock::time_point now() const override { return {}; }
    bool sleepFor(std::chrono::nanoseconds, const std::stop_token& stop) const override {
        std::unique_lock lock(mutex_);
        // Nothing ever notifies changed_ and the predicate is always false, so the wait ends only
        // when stop is requested, and sleepFor then reports false.
        changed_.wait(lock, stop, [] { return false; });
        return false;
    }

private:
    // Mutable so the const sleepFor can lock it and wait on the condition.
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
};

// One final run covering the whole result. For example ("x", 3.0, 9.5) gives one run at 3.0–9.5, a
// range of 3.0–9.5 and a finalization time of 9.5.
SpeechResult finalResult(std::string text, double start, double end) {
    SpeechResult result;
    result.text = {{std::move(text), SpeechTimeRange{start, end}}};
    result.range = {start, end};
    result.resultsFinalizationTime = end;
    result.isFinal = true;
    return result;
}

// Mono 48 kHz: `lead` s of silence, `tone` s of a 0.2 sine, `tail` s of silence.
std::filesystem::path writeToneFile(const std::filesystem::path& url, double lead, double tone, double tail,
                                    double amplitude = 0.2) {
    // 48 kHz, one channel.
    Float32CAFFileWriter writer(url, 48000, 1);
    // With the fixture's defaults (1, 10, 1) this gives 12 × 48000 = 576000 frames, the count
    // checked by the channel-order test.
    const auto frames = static_cast<std::int64_t>((lead + tone + tail) * 48000);
    std::vector<float> samples(static_cast<std::size_t>(frames), 0.0f);
    // Only samples from lead × 48000 up to (lead + tone) × 48000 are written. The phase uses the
    // absolute index i, and a tone of 0 s leaves every sample at zero.
    for (std::int64_t i = static_cast<std::int64_t>(lead * 48000); i < static_cast<std::int64_t>((lead + tone) * 48000);
         ++i) {
        samples[static_cast<std::size_t>(i)] =
            static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
    }
    // append takes one pointer per channel, so mono needs a single pointer to the buffer.
    const float* view = samples.data();
    writer.append(std::span<const float* const>(&view, 1), frames);
    // Finished before the path is returned, ahead of any transcription that reads it.
    writer.finish();
    return url;
}

// Members initialise in declaration order, so temp must stay above scratch, whose initialiser uses
// temp.path().
struct TranscriberFixture : ::testing::Test {
    test::TempDirectory temp;
    // The directory given to the preprocessor. scratchFiles counts its entries, so tests can check
    // that nothing written there outlives a run.
    std::filesystem::path scratch = [&] {
        std::filesystem::create_directories(temp.path() / "scratch");
        return temp.path() / "scratch";
    }();
    // Tests reset the engine's configuration and record by assigning a new engine. This works
    // because transcriber() reads this member each time it is called.
    std::shared_ptr<FakeSpeechEngine> engine = std::make_shared<FakeSpeechEngine>();
    StillTimer timer;
    // Default policy. A test may set fields on it, such as gap-recovery insertion, before calling
    // run.
    TranscriptionCoveragePolicy policy{};
    // The session ID "S1" is what the expected error messages name.
    Recording recording = [] {
        Recording r;
        r.sessionID = "S1";
        return r;
    }();

    // Built anew on every call from the current fields, with an empty dictionary provider and a
    // default preprocessing policy that writes into scratch.
    SpeechAnalyzerRecordingTranscriber transcriber() {
        return SpeechAnalyzerRecordingTranscriber(
            engine, TranscriptionAudioPreprocessor(TranscriptionAudioPreprocessingPolicy{}, scratch),
            std::make_shared<EmptyTranscriptionDictionaryProvider>(), TranscriptionDictionaryContextBuilder{}, policy,
            timer);
    }

    // The tone file goes in the temporary root, not in scratch, so scratchFiles never counts it.
    // durationSeconds is the file's length in seconds, and tests may overwrite it.
    TranscriptionAudioChannel channel(const std::string& id, const std::string& label, double lead = 1, double tone = 10,
                                      double tail = 1) {
        TranscriptionAudioChannel c;
        c.id = id;
        c.label = label;
        c.relativePath = id + ".caf";
        c.audioURL = writeToneFile(temp.path() / (id + ".caf"), lead, tone, tail);
        c.durationSeconds = lead + tone + tail;
        return c;
    }

    // Runs with no time limit (std::nullopt) and a default date. events and stop default to empty.
    TranscriptDocument run(const std::vector<TranscriptionAudioChannel>& channels,
                           std::optional<TranscribeLocale> locale = TranscribeLocale::english(),
                           const TranscribeEventHandler& events = {}, std::stop_token stop = {}) {
        return transcriber().transcribe(recording, channels, locale, std::nullopt, host::Date{}, events, stop);
    }

    // Returns what() of any std::exception the run throws, or "no failure" when it returns
    // normally.
    std::string failureOf(const std::vector<TranscriptionAudioChannel>& channels,
                          std::optional<TranscribeLocale> locale = TranscribeLocale::english()) {
        try {
            run(channels, locale);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no failure";
    }

    // Counts only direct entries of scratch, not nested ones.
    std::size_t scratchFiles() const {
        return static_cast<std::size_t>(
            std::distance(std::filesystem::directory_iterator(scratch), std::filesystem::directory_iterator{}));
    }
};

// Tone from 1 s to 11 s with one result at 3.0–9.5. That leaves uncovered activity at 1–3 s and
// 9.5–11 s, and 9.5 − 3.0 = 6.5 s covered out of 10.0 s active.
TEST_F(TranscriberFixture, FirstPassGapsAndLowDensityAreReportedWithoutMergingAnything) {
    engine->defaultScript({.results = {finalResult("the quarterly numbers look good", 3.0, 9.5)}});
    const TranscriptDocument document = run({channel("mic", "Audio")});

    ASSERT_EQ(document.segments.size(), 1u);
    EXPECT_EQ(document.segments[0].text, "the quarterly numbers look good");
    EXPECT_EQ(document.segments[0].id, "mic-speech-1");
    // The channel label gains the chosen locale in parentheses.
    EXPECT_EQ(document.channels.at("mic").label, "Audio (en-US)");
    EXPECT_EQ(document.channels.at("mic").locale, "en-US");
    EXPECT_EQ(document.diagnostics.warnings,
              (std::vector<std::string>{"Audio: audio activity at 0:01\u20130:03 has no transcription after first pass.",
                                        "Audio: audio activity at 0:10\u20130:11 has no transcription after first pass."}));
    std::vector<std::string> notes;
    for (const auto& entry : document.diagnostics.entries) {
        // Collects only the info-severity messages, and expects every entry of any severity to
        // belong to the mic channel.
        if (entry.severity == TranscriptDiagnosticSeverity::info) notes.push_back(entry.message);
        EXPECT_EQ(entry.channelID, "mic");
    }
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "Audio coverage: 10.0s active audio, 6.5s covered by first pass; gap retry candidates were "
                         "not merged into the transcript.",
                         "Audio: 1 low-density segment(s) detected; retry candidates were not merged into the "
                         "transcript."}));
    // A single analyzer locale recorded means that only the first pass created an analyzer. With
    // the default policy, no retry ran.
    EXPECT_EQ(engine->record().analyzerLocales.size(), 1u);  // no retry analyzers
    EXPECT_EQ(scratchFiles(), 0u);
}

// A result over `range` whose words are "word@start-end" runs, each after the first
// carrying its space, as a recogniser's text does.
SpeechResult spokenResult(bool isFinal, std::vector<std::tuple<std::string, double, double>> words,
                          SpeechTimeRange range) {
    SpeechResult result;
    for (auto& [word, start, end] : words) {
        result.text.push_back({(result.text.empty() ? "" : " ") + word, SpeechTimeRange{start, end}});
    }
    result.range = range;
    result.resultsFinalizationTime = range.end;
    result.isFinal = isFinal;
    return result;
}

// Each segment here carries one word, so the texts are compared word by word. Adjacent segments
// must not overlap: a segment's end must not come after the next segment's start.
TEST_F(TranscriberFixture, FinalResultsReplaceTheVolatileResultsTheyCover) {
    struct Case {
        const char* name;
        std::vector<SpeechResult> results;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases{
        {"volatile results followed by their final",
         {spokenResult(false, {{"good", 0.1, 0.5}}, {0, 0.5}),
          spokenResult(false, {{"could", 0.1, 0.5}, {"morning", 0.5, 1.0}, {"uh", 1.0, 1.3}}, {0, 1.3}),
          spokenResult(true, {{"good", 0.1, 0.5}, {"morning", 0.5, 1.0}, {"everyone", 1.3, 1.9}}, {0, 2.2})},
         {"good", "morning", "everyone"}},
        {"finals across an utterance restart",
         {spokenResult(false, {{"we", 0.2, 0.4}, {"need", 0.4, 0.8}}, {0, 1.0}),
          spokenResult(true, {{"we", 0.2, 0.4}, {"need", 0.4, 0.8}, {"to", 0.8, 0.9}, {"finish", 0.9, 1.5}}, {0, 1.8}),
          spokenResult(false, {{"the", 2.0, 2.1}, {"rapport", 2.1, 2.6}}, {1.8, 2.8}),
          spokenResult(true, {{"the", 2.0, 2.1}, {"report", 2.1, 2.6}, {"by", 2.6, 2.8}, {"friday", 2.8, 3.4}}, {1.8, 3.7})},
         {"we", "need", "to", "finish", "the", "report", "by", "friday"}},
        {"a final shorter than its last volatile result",
         {spokenResult(false, {{"send", 0.2, 0.6}, {"me", 0.6, 0.8}, {"the", 0.8, 0.9}, {"slides", 0.9, 1.5},
                               {"after", 1.5, 2.4}},
                       {0, 2.5}),
          spokenResult(true, {{"send", 0.2, 0.6}, {"me", 0.6, 0.8}, {"the", 0.8, 0.9}, {"slides", 0.9, 1.5}}, {0, 2.5})},
         {"send", "me", "the", "slides"}},
        {"a final without words takes back its volatile words",
         {spokenResult(false, {{"uh", 0.2, 0.5}}, {0, 0.6}), spokenResult(true, {}, {0, 0.8}),
          spokenResult(true, {{"hello", 1.0, 1.5}}, {0.8, 1.8})},
         {"hello"}},
        {"volatile words no final settles are kept",
         {spokenResult(true, {{"hello", 0.2, 0.7}}, {0, 1.0}),
          spokenResult(false, {{"late", 3.0, 3.4}, {"words", 3.4, 4.0}}, {1.0, 4.2})},
         {"hello", "late", "words"}},
    };
    // No lead silence, a 5 s tone and 1 s of tail.
    const TranscriptionAudioChannel mic = channel("mic", "Audio", 0, 5, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same engine is reused, and each case replaces its default script.
        engine->defaultScript({.results = c.results});
        const SpeechAnalyzerChannelResult result =
            transcriber().transcribeChannel(mic, "S1", "en-US", {}, std::nullopt, {}, {}, {});
        std::vector<std::string> words;
        for (std::size_t i = 0; i < result.segments.size(); ++i) {
            words.push_back(result.segments[i].text);
            if (i > 0) {
                // The word just added is streamed into the failure message, naming the later
                // segment of an overlapping pair.
                EXPECT_LE(result.segments[i - 1].endTime, result.segments[i].startTime) << words.back();
            }
        }
        EXPECT_EQ(words, c.words);
    }
}

// Every case uses a fresh engine. failureOf builds its transcriber from that engine, and no
// analyzer may be created when set-up fails.
TEST_F(TranscriberFixture, SetUpFailuresNameTheirCause) {
    struct Case {
        const char* name;
        std::function<void(FakeSpeechEngine&)> configure;
        std::optional<TranscribeLocale> locale;
        std::string message;
    };
    using S = host::SpeechAuthorizationStatus;
    using A = host::SpeechAssetStatus;
    const std::vector<Case> cases{
        {"denied", [](auto& e) { e.authorization = S::denied; }, TranscribeLocale::english(),
         "Speech recognition permission was denied."},
        {"refused when asked", [](auto& e) { e.authorization = S::notDetermined; e.authorizationAfterRequest = S::denied; },
         TranscribeLocale::english(), "Speech recognition permission was denied."},
        {"restricted", [](auto& e) { e.authorization = S::restricted; }, TranscribeLocale::english(),
         "Speech recognition is restricted on this computer."},
        {"unavailable", [](auto& e) { e.available = false; }, TranscribeLocale::english(),
         "The speech recogniser is not available on this computer."},
        {"unsupported locale", [](auto&) {}, TranscribeLocale::japanese(),
         "Speech transcription locale is not supported: ja-JP"},
        {"no locale at all", [](auto& e) { e.equivalents.clear(); e.locales.clear(); }, std::nullopt,
         "Speech transcription locale is not supported: ja-JP"},
        {"not installed after request",
         [](auto& e) { e.assets = A::supported; e.assetsAfterInstallation = A::supported; }, TranscribeLocale::english(),
         "Speech transcription assets are not installed for en-US after installation request (status: supported)."},
        {"still downloading after request",
         [](auto& e) { e.assets = A::supported; e.assetsAfterInstallation = A::downloading; },
         TranscribeLocale::english(),
         "Speech transcription assets are not installed for en-US after installation request (status: downloading)."},
        {"installation fails", [](auto& e) { e.assets = A::supported; e.installationError = "disk full"; },
         TranscribeLocale::english(), "disk full"},
        {"downloading", [](auto& e) { e.assets = A::downloading; }, TranscribeLocale::english(),
         "Speech transcription assets are still downloading for en-US."},
        {"unsupported assets", [](auto& e) { e.assets = A::unsupported; }, TranscribeLocale::english(),
         "Speech transcription assets are unsupported for en-US."},
        {"unknown assets", [](auto& e) { e.assets = A::unknown; }, TranscribeLocale::english(),
         "Speech transcription assets are unavailable for en-US."},
    };
    const TranscriptionAudioChannel mic = channel("mic", "Audio");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_shared<FakeSpeechEngine>();
        c.configure(*engine);
        EXPECT_EQ(failureOf({mic}, c.locale), c.message);
        EXPECT_TRUE(engine->record().analyzerLocales.empty());
    }
}

// Even with an empty channel list, permission is requested exactly once before the run fails for
// lack of audio.
TEST_F(TranscriberFixture, SetUpAsksPermissionBeforeRefusingAnEmptyChannelListAndSkipsInstalledAssets) {
    engine->authorization = host::SpeechAuthorizationStatus::notDetermined;
    EXPECT_EQ(failureOf({}), "Recording audio is unavailable for transcription: S1");
    EXPECT_EQ(engine->record().authorizationRequests, 1);

    engine = std::make_shared<FakeSpeechEngine>();
    // Second half: with no locale, en-US is chosen. Assets already installed mean one status read
    // and no installation request.
    engine->defaultScript({.results = {finalResult("hello there everyone", 1.0, 11.0)}});
    std::vector<TranscribeEvent> events;
    std::mutex mutex;
    const TranscriptDocument document = run({channel("mic", "Audio")}, std::nullopt, [&](const TranscribeEvent& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
    });
    EXPECT_EQ(document.channels.at("mic").label, "Audio (en-US)");  // automatic choice
    EXPECT_EQ(engine->record().installationRequests, 0);
    EXPECT_EQ(engine->record().assetStatusReads, 1);
    std::vector<double> setup;
    for (const auto& e : events) {
        if (e.kind == TranscribeEvent::Kind::preparingSpeechRecognition) setup.push_back(*e.progress);
    }
    // The exact sequence of set-up progress values reported as preparingSpeechRecognition events.
    EXPECT_EQ(setup, (std::vector<double>{0, 0.25, 0.4, 0.55, 1.0}));
}

// Channels are passed speaker first, yet mic is expected to run first. With durations of 30 s and
// 60 s, the value 30/90 marks the end of mic's share of the progress.
TEST_F(TranscriberFixture, ChannelsRunInIdentifierOrderAndProgressIsWeightedByDuration) {
    engine->defaultScript({.results = {finalResult("hello there everyone", 1.0, 11.0)}});
    TranscriptionAudioChannel speaker = channel("speaker", "System");
    TranscriptionAudioChannel mic = channel("mic", "Audio");
    mic.durationSeconds = 30;
    speaker.durationSeconds = 60;
    std::vector<TranscribeEvent> events;
    std::mutex mutex;
    const TranscriptDocument document = run({speaker, mic}, TranscribeLocale::english(), [&](const TranscribeEvent& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
    });
    const auto inputs = engine->record().inputs;
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].name, "mic.caf");
    EXPECT_EQ(inputs[1].name, "speaker.caf");
    // The frame count follows the 12 s file, not the 30 s durationSeconds set above.
    EXPECT_EQ(inputs[0].frames, 12 * 48000);
    EXPECT_EQ(document.channels.size(), 2u);

    std::vector<double> transcribing;
    for (const auto& e : events) {
        if (e.kind == TranscribeEvent::Kind::transcribing) transcribing.push_back(*e.progress);
    }
    ASSERT_FALSE(transcribing.empty());
    EXPECT_TRUE(std::is_sorted(transcribing.begin(), transcribing.end()));
    EXPECT_NE(std::find(transcribing.begin(), transcribing.end(), 30.0 / 90.0), transcribing.end());
    EXPECT_DOUBLE_EQ(transcribing.back(), 0.99);
    // Preprocessing of each channel starts at 0 and ends at 1.
    std::vector<double> micPreprocessing;
    for (const auto& e : events) {
        if (e.kind == TranscribeEvent::Kind::preprocessingAudio && e.channelID == "mic") micPreprocessing.push_back(*e.progress);
    }
    ASSERT_GE(micPreprocessing.size(), 2u);
    EXPECT_DOUBLE_EQ(micPreprocessing.front(), 0.0);
    EXPECT_DOUBLE_EQ(micPreprocessing.back(), 1.0);
}

// Only speaker fails, at start. Its failure becomes a warning plus an error-severity entry, the
// document's error list stays empty, and the channel still appears in the document.
TEST_F(TranscriberFixture, AFailedChannelBecomesAWarningAndAllFailedChannelsFailTheRun) {
    engine->script("speaker", {{.failure = FakeSpeechEngine::FailureStep::start, .failureMessage = "decoder broke"}});
    engine->defaultScript({.results = {finalResult("hello there everyone", 1.0, 11.0)}});
    const TranscriptionAudioChannel speaker = channel("speaker", "System");
    const TranscriptDocument document = run({speaker, channel("mic", "Audio")});
    EXPECT_EQ(document.diagnostics.warnings.back(), "System: decoder broke");
    EXPECT_TRUE(document.diagnostics.errors.empty());
    EXPECT_EQ(document.channels.count("speaker"), 1u);
    const auto failed = std::find_if(document.diagnostics.entries.begin(), document.diagnostics.entries.end(),
                                     [](const auto& e) { return e.severity == TranscriptDiagnosticSeverity::error; });
    ASSERT_NE(failed, document.diagnostics.entries.end());
    EXPECT_EQ(failed->channelID, "speaker");
    EXPECT_EQ(failed->message, "System: decoder broke");

    engine = std::make_shared<FakeSpeechEngine>();
    // Second half: speaker fails while producing results, and the other channel is silent, so no
    // channel yields text. The thrown message joins both failures, with quiet's before speaker's.
    engine->script("speaker", {{.failure = FakeSpeechEngine::FailureStep::results, .failureMessage = "stream broke"}});
    // A tone of 0 s makes every sample zero, hence rms=0 and peak=0 in the message.
    TranscriptionAudioChannel silent = channel("quiet", "Audio", 2, 0, 0);
    EXPECT_EQ(failureOf({speaker, silent}),
              "Audio: Speech transcription produced no usable text: S1 quiet; rms=0.0000, peak=0.0000, gain=1.0000 "
              "System: stream broke");
    EXPECT_EQ(scratchFiles(), 0u);
}

// The gap-window script is used in order: the first window yields "welcome back" and the second
// fails at start.
TEST_F(TranscriberFixture, RetriesWriteExcerptsThatAreGoneAfterwardsAndAFailingWindowCostsOnlyItsWarning) {
    policy.insertsGapRecoverySegments = true;
    engine->script("mic", {{.results = {finalResult("the quarterly numbers look good", 3.0, 9.5)}}});
    engine->script("KestovyTranscribeGap-",
                   {{.results = {finalResult("welcome back", 0.3, 1.9)}},
                    {.failure = FakeSpeechEngine::FailureStep::start, .failureMessage = "window broke"}});
    const TranscriptDocument document = run({channel("mic", "Audio")});

    EXPECT_EQ(scratchFiles(), 0u);
    const auto& warnings = document.diagnostics.warnings;
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Audio: gap retry at 0:10\u20130:11 failed: window broke"),
              warnings.end());
    const auto added = std::find_if(document.segments.begin(), document.segments.end(),
                                    [](const auto& s) { return s.text.rfind("welcome back", 0) == 0; });
    ASSERT_NE(added, document.segments.end());
    // The result at 0.3 s in an excerpt that starts at 0.7 s lands at 1.0 s, the start of the 1–3
    // s gap.
    EXPECT_NEAR(added->startTime, 0.7 + 0.3, 1e-3);  // the excerpt starts 0.3 s before the region
    const auto records = engine->record().inputs;
    // The failing window leaves no recorded input, but it still counts among the three analyzer
    // locales: the first pass and both windows.
    ASSERT_EQ(records.size(), 2u);  // the first pass and the window that started
    EXPECT_EQ(engine->record().analyzerLocales.size(), 3u);
    EXPECT_NE(records[1].name.find("KestovyTranscribeGap-"), std::string::npos);
    bool hasRecoveryNote = false;
    for (const auto& e : document.diagnostics.entries) {
        hasRecoveryNote = hasRecoveryNote || e.message.find("after gap recovery (1 segment(s) added).") != std::string::npos;
    }
    EXPECT_TRUE(hasRecoveryNote);
}

// A stop is requested once preprocessing of speaker begins, after mic has run. The run must end
// with CancellationError and leave scratch empty.
TEST_F(TranscriberFixture, ACancelInTheSecondChannelEndsTheRun) {
    engine->defaultScript({.results = {finalResult("hello there everyone", 1.0, 11.0)}});
    std::stop_source stop;
    const auto events = [&](const TranscribeEvent& e) {
        if (e.kind == TranscribeEvent::Kind::preprocessingAudio && e.channelID == "speaker") stop.request_stop();
    };
    EXPECT_THROW(run({channel("mic", "Audio"), channel("speaker", "System")}, TranscribeLocale::english(), events,
                     stop.get_token()),
                 host::CancellationError);
    EXPECT_EQ(scratchFiles(), 0u);
}

// The only volatile range ends at 15 s of the 30 s duration. It supplies the one step expected
// between 0.1 and 0.99.
TEST_F(TranscriberFixture, ChannelProgressRisesThroughPreparationVolatileRangesAndTheEnd) {
    engine->defaultScript({.volatileRanges = {{0, 15}}, .results = {finalResult("hello there everyone", 1.0, 11.0)}});
    TranscriptionAudioChannel mic = channel("mic", "Audio");
    mic.durationSeconds = 30;
    std::vector<double> progress;
    std::mutex mutex;
    transcriber().transcribeChannel(mic, "S1", "en-US", {}, std::nullopt, {}, [&](double p) {
        std::lock_guard lock(mutex);
        progress.push_back(p);
    }, {});
    std::vector<double> expected{0.01, 0.1, 0.53, 0.99, 1.0};
    ASSERT_EQ(progress.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(progress[i], expected[i], 1e-12);
}

// With a limit of 5 s, the result at 6–8 s is dropped and the one at 1–4 s is kept.
TEST_F(TranscriberFixture, ResultsPastTheLimitAreDropped) {
    engine->defaultScript({.results = {finalResult("early words here", 1.0, 4.0), finalResult("late words", 6.0, 8.0)}});
    const TranscriptDocument document = transcriber().transcribe(recording, {channel("mic", "Audio")},
                                                                 TranscribeLocale::english(), 5, host::Date{}, {}, {});
    ASSERT_EQ(document.segments.size(), 1u);
    EXPECT_EQ(document.segments[0].text, "early words here");
}

// A context failure is scripted for the first dictionary context only. The run must still produce
// its segment and report the failure as its first warning.
TEST_F(TranscriberFixture, AFailingDictionaryContextOnlyWarns) {
    engine->contextFailures = {0};
    engine->defaultScript({.results = {finalResult("hello there everyone", 1.0, 11.0)}});
    const TranscriptionAudioChannel mic = channel("mic", "Audio");
    TranscriptionDictionaryContextSelection selection;
    selection.terms = {"Kestovy"};
    const auto result =
        transcriber().transcribeChannel(mic, "S1", "en-US", selection, std::nullopt, {}, {}, {});
    EXPECT_EQ(result.warnings.front(), "Audio transcription dictionary context was not applied: scripted context failure");
    EXPECT_EQ(result.segments.size(), 1u);
}

// Seconds round to whole seconds, and minutes are not folded into hours: 59.5 gives 1:00 and 3725
// gives 62:05.
TEST(SpeechAnalyzerRecordingTranscriberHelpers, TimestampsAndLanguageMismatch) {
    const std::vector<std::pair<double, std::string>> stamps{
        {0.4, "0:00"}, {59.5, "1:00"}, {75.4, "1:15"}, {3600, "60:00"}, {3725, "62:05"}};
    for (const auto& [seconds, text] : stamps) EXPECT_EQ(SpeechAnalyzerRecordingTranscriber::formatTimestamp(seconds), text);

    TranscriptSegment japanese;
    japanese.text = "今日はとても良い天気ですね。明日も晴れるといいですね。";
    EXPECT_EQ(SpeechAnalyzerRecordingTranscriber::languageMismatchWarning({japanese}, "en-US"),
              "Detected transcript language ja differs from transcription locale en-US. Consider specifying the "
              "transcription locale explicitly.");
    // An underscore locale such as ja_JP still matches detected ja, so no warning is given.
    EXPECT_FALSE(SpeechAnalyzerRecordingTranscriber::languageMismatchWarning({japanese}, "ja_JP"));
}

// A non-null engine yields the analyzer transcriber, and a null engine yields
// UnavailableRecordingTranscriber.
TEST(DefaultRecordingTranscriberFactoryTests, GivesTheAnalyzerTranscriberOnlyWithAnEngine) {
    EXPECT_NE(std::dynamic_pointer_cast<SpeechAnalyzerRecordingTranscriber>(
                  DefaultRecordingTranscriberFactory::make(std::make_shared<FakeSpeechEngine>())),
              nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<UnavailableRecordingTranscriber>(DefaultRecordingTranscriberFactory::make(nullptr)),
              nullptr);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
