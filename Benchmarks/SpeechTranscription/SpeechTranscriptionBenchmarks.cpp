// The speech-analyzer transcriber's own work on a long channel (scripted engine) and
// the real backend's speed on synthetic meeting speech.

#include "Host/Speech/FakeSpeechEngine.hpp"
#include "Host/Speech/PocketSphinxSpeechEngine.hpp"
#include "KestovyAudioIO/AudioFileForReading.hpp"
#include "KestovyAudioIO/Float32CAFFileWriter.hpp"
#include "KestovyRecordingTranscribe/SpeechAnalyzerRecordingTranscriber.hpp"
#include "Support/MeetingSpeech.hpp"
#include "Support/TempDirectory.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <thread>

namespace kestovy {
namespace {

// getrusage reports ru_maxrss in kilobytes on Linux, so dividing by 1,024 gives megabytes; this
// peak covers the whole process, setup included.
double peakResidentMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The resident-memory high-water mark, which resetPeakResident() sets back to now.
double residentHighWaterMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // VmHWM is given in kB; stod skips the spaces after the field name and stops at the unit.
        // The function returns -1 when no such line is found.
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

// On Linux, writing 5 to clear_refs resets the peak resident set size to the current one.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

SpeechAnalyzerRecordingTranscriber makeTranscriber(std::shared_ptr<host::SpeechEngine> engine,
                                                   const std::filesystem::path& scratch) {
    // The scratch directory is created before the preprocessor is given it; the transcriber gets
    // default policies and a dictionary provider with no entries.
    std::filesystem::create_directories(scratch);
    return SpeechAnalyzerRecordingTranscriber(
        std::move(engine), TranscriptionAudioPreprocessor(TranscriptionAudioPreprocessingPolicy{}, scratch),
        std::make_shared<EmptyTranscriptionDictionaryProvider>(), TranscriptionDictionaryContextBuilder{},
        TranscriptionCoveragePolicy{});
}

// One hour of 16 kHz mono speech-level tone, and 10,000 final results over it.
void BM_OneHourChannelTenThousandResults(benchmark::State& state) {
    test::TempDirectory temp;
    const auto url = temp.path() / "long.caf";
    {
        // The writer lives in its own scope, so finish() runs and the file is complete before the
        // transcriber reads it.
        Float32CAFFileWriter writer(url, 16000, 1);
        std::vector<float> second(16000);
        for (std::size_t i = 0; i < second.size(); ++i) {
            // 220 whole cycles fit in each second, so repeating the same buffer 3,600 times joins
            // without a jump.
            second[i] = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 220.0 * static_cast<double>(i) / 16000.0));
        }
        const float* view = second.data();
        // One channel: the span holds a single pointer to the one-second buffer.
        for (int s = 0; s < 3600; ++s) writer.append(std::span<const float* const>(&view, 1), 16000);
        writer.finish();
    }
    auto engine = std::make_shared<host::FakeSpeechEngine>();
    host::FakeSpeechEngine::Script script;
    for (int i = 0; i < 10000; ++i) {
        // Results start every 0.36 s and each spans two 0.15 s words, so the last one, i = 9,999,
        // runs from 3,599.64 s to 3,599.94 s, inside the hour.
        const double start = i * 0.36;
        host::SpeechResult result;
        result.text = {{"word" + std::to_string(i), host::SpeechTimeRange{start, start + 0.15}},
                       {"next", host::SpeechTimeRange{start + 0.15, start + 0.3}}};
        result.range = {start, start + 0.3};
        result.resultsFinalizationTime = start + 0.3;
        result.isFinal = true;
        script.results.push_back(std::move(result));
    }
    engine->defaultScript(script);
    const auto transcriber = makeTranscriber(engine, temp.path() / "scratch");
    TranscriptionAudioChannel channel;
    channel.id = "mic";
    channel.label = "Audio";
    channel.relativePath = "long.caf";
    channel.audioURL = url;
    channel.durationSeconds = 3600;
    double growth = 0;
    for (auto _ : state) {
        // The high-water mark is reset before each run, so growth is that run's peak over its
        // starting level; the largest growth across iterations is kept.
        resetPeakResident();
        const double before = residentHighWaterMegabytes();
        const auto result = transcriber.transcribeChannel(channel, "B1", "en-US", {}, std::nullopt, {}, {}, {});
        growth = std::max(growth, residentHighWaterMegabytes() - before);
        benchmark::DoNotOptimize(result.segments.size());
    }
    // Memory stays flat when the growth is the results' own few megabytes, not the audio's.
    state.counters["rss_growth_MB"] = growth;
    state.counters["peak_rss_MB"] = peakResidentMegabytes();
}
BENCHMARK(BM_OneHourChannelTenThousandResults)->Unit(benchmark::kMillisecond)->Iterations(1);

// The ten-sentence meeting clip as 48 kHz stereo WAV, repeated `copies` times and scaled
// by `volume`; empty when espeak-ng or sox fails.
std::filesystem::path makeMeetingClip(const std::filesystem::path& directory, int copies = 1, double volume = 1.0) {
    const char* sentences[] = {
        "Good morning everyone, let us start the weekly meeting.", "The quarterly numbers look good this time.",
        "We need to finish the report by Friday.", "Please send me the slides after the call.",
        "Our customers asked for a faster release.", "The new office will open next month.",
        "I think we should hire two more engineers.", "Can you share the budget with the team?",
        "Let us review the action items now.", "Thank you all for joining today."};
    std::string parts;
    // Each sentence is spoken to a WAV, then resampled to 48 kHz stereo with one second of silence
    // padded at its end; any failing command returns an empty path.
    for (int i = 0; i < 10; ++i) {
        const auto raw = directory / ("s" + std::to_string(i) + ".wav");
        const auto padded = directory / ("p" + std::to_string(i) + ".wav");
        if (std::system(("espeak-ng -v en-us+klatt2 -s 160 -w '" + raw.string() + "' '" + sentences[i] + "'").c_str()) != 0 ||
            std::system(("sox -D '" + raw.string() + "' -r 48000 -c 2 '" + padded.string() + "' pad 0 1").c_str()) != 0) {
            return {};
        }
        parts += " '" + padded.string() + "'";
    }
    const auto clip = directory / "meeting.wav";
    // All ten padded parts are joined into one file scaled by volume; repeat adds copies - 1
    // further passes, so the clip plays copies times.
    std::string command = "sox -D" + parts + " '" + clip.string() + "' vol " + std::to_string(volume);
    if (copies > 1) command += " repeat " + std::to_string(copies - 1);
    if (std::system(command.c_str()) != 0) return {};
    return clip;
}

// durationSeconds is not set here, unlike the hour-long channel above.
TranscriptionAudioChannel channelFor(const std::filesystem::path& audio) {
    TranscriptionAudioChannel channel;
    channel.id = "speaker";
    channel.label = "Audio";
    channel.relativePath = audio.filename().string();
    channel.audioURL = audio;
    return channel;
}

// The ten-sentence meeting clip (48 kHz stereo) through the real backend; model loading
// is part of every run, as it is in the application.
void BM_PocketSphinxMeetingClip(benchmark::State& state) {
    test::TempDirectory temp;
    const auto clip = makeMeetingClip(temp.path());
    if (clip.empty()) {
        state.SkipWithError("espeak-ng or sox failed");
        return;
    }
    const auto file = AudioFileForReading::open(clip);
    const double seconds = static_cast<double>(file->length()) / file->sampleRate();

    auto engine = host::makePocketSphinxSpeechEngine();
    const auto loadStart = std::chrono::steady_clock::now();
    // Times a model load on an analyzer of its own, prepared for 48 kHz stereo; the transcriber
    // loads again on each run, so per-run wall time includes a load as well.
    engine->makeAnalyzer("en-US")->prepareToAnalyze({48000, 2}, {});
    const double loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();

    auto transcriber = makeTranscriber(engine, temp.path() / "scratch");
    const TranscriptionAudioChannel channel = channelFor(clip);
    Recording recording;
    recording.sessionID = "B2";
    double wall = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto document = transcriber.transcribe(recording, {channel}, std::nullopt, std::nullopt, host::Date{}, {}, {});
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(document.segments.size());
    }
    state.counters["audio_s"] = seconds;
    // wall adds up over iterations, so audio seconds are divided by the mean wall time per run.
    state.counters["x_real_time"] = seconds / (wall / static_cast<double>(state.iterations()));
    state.counters["model_load_s"] = loadSeconds;
    state.counters["peak_rss_MB"] = peakResidentMegabytes();
}
BENCHMARK(BM_PocketSphinxMeetingClip)->Unit(benchmark::kMillisecond)->Iterations(1);

// This process's CPU time and that of its finished children (the bare decoder's sox).
double processCPUSeconds() {
    double seconds = 0;
    // RUSAGE_CHILDREN covers only children that have ended and been waited for.
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        // Seconds and microseconds of user and system time are summed separately, and the
        // microseconds are scaled by 1e6.
        seconds += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return seconds;
}

// Ten minutes of meeting speech (the clip 16 times) through the transcriber and through
// pocketsphinx used directly with the same settings, in the same run: CPU ratios, word
// counts and word error rates. The bare decoder runs twice: ending utterances by its own
// voice detection (which drops silence), and over the whole file as one utterance.
void BM_TenMinuteMeetingAgainstTheBareDecoder(benchmark::State& state) {
    test::TempDirectory temp;
    constexpr int copies = 16;
    const auto clip = temp.path() / "meeting.wav";
    try {
        // Any exception from building the clip skips the benchmark with its message.
        test::makeMeetingClip(clip, copies);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    auto transcriber = makeTranscriber(host::makePocketSphinxSpeechEngine(), temp.path() / "scratch");
    const TranscriptionAudioChannel channel = channelFor(clip);
    Recording recording;
    recording.sessionID = "B4";
    // The reference is the spoken text of 16 copies, passed through spokenWords like every
    // hypothesis, so word counts and error rates compare.
    const auto reference = test::spokenWords(test::meetingReference(copies));
    double ours = 0;
    double bare = 0;
    double whole = 0;
    std::vector<std::string> ourWords;
    std::vector<std::string> bareWords;
    std::vector<std::string> wholeWords;
    for (auto _ : state) {
        // Each of the three timings is a CPU-time difference around one call; the totals add up,
        // and the ratios divide our total by each bare total.
        double start = processCPUSeconds();
        const auto document = transcriber.transcribe(recording, {channel}, std::nullopt, std::nullopt, host::Date{}, {}, {});
        ours += processCPUSeconds() - start;
        std::string text;
        // Segment texts are joined with spaces before word splitting, so the boundary between two
        // segments stays a word boundary.
        for (const auto& segment : document.segments) text += segment.text + " ";
        ourWords = test::spokenWords(text);
        start = processCPUSeconds();
        bareWords = test::spokenWords(test::barePocketSphinxTranscript(clip));
        bare += processCPUSeconds() - start;
        start = processCPUSeconds();
        wholeWords = test::spokenWords(test::barePocketSphinxTranscript(clip, test::BareUtterances::wholeFile));
        whole += processCPUSeconds() - start;
    }
    state.counters["cpu_s"] = ours;
    state.counters["cpu_vs_bare_voice_detection"] = ours / bare;
    state.counters["cpu_vs_bare_whole_file"] = ours / whole;
    state.counters["words_spoken"] = static_cast<double>(reference.size());
    state.counters["words_ours"] = static_cast<double>(ourWords.size());
    state.counters["words_bare_voice_detection"] = static_cast<double>(bareWords.size());
    state.counters["words_bare_whole_file"] = static_cast<double>(wholeWords.size());
    state.counters["wer_ours"] = test::wordErrorRate(reference, ourWords);
    state.counters["wer_bare_voice_detection"] = test::wordErrorRate(reference, bareWords);
    state.counters["wer_bare_whole_file"] = test::wordErrorRate(reference, wholeWords);
}
BENCHMARK(BM_TenMinuteMeetingAgainstTheBareDecoder)->Unit(benchmark::kSecond)->Iterations(1);

double residentMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

// Twenty transcriptions of a one-minute meeting in one process, as the application runs
// them one after another: resident memory after the last against after the first.
void BM_TwentyOneMinuteTranscriptionsInOneProcess(benchmark::State& state) {
    test::TempDirectory temp;
    const auto full = temp.path() / "meeting.wav";
    const auto clip = temp.path() / "minute.wav";
    try {
        test::makeMeetingClip(full, 2);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    // Cuts the two-copy clip to its first 60 s.
    if (std::system(("sox -D '" + full.string() + "' '" + clip.string() + "' trim 0 60").c_str()) != 0) {
        state.SkipWithError("sox failed");
        return;
    }
    auto transcriber = makeTranscriber(host::makePocketSphinxSpeechEngine(), temp.path() / "scratch");
    const TranscriptionAudioChannel channel = channelFor(clip);
    Recording recording;
    recording.sessionID = "B5";
    double first = 0;
    double last = 0;
    for (auto _ : state) {
        for (int run = 0; run < 20; ++run) {
            // Each run on a thread of its own, as the application's jobs are.
            std::thread([&] {
                const auto document =
                    transcriber.transcribe(recording, {channel}, std::nullopt, std::nullopt, host::Date{}, {}, {});
                benchmark::DoNotOptimize(document.segments.size());
            }).join();
            (run == 0 ? first : last) = residentMegabytes();
        }
    }
    // The first reading is taken after run 0 and the last after run 19.
    state.counters["rss_after_first_MB"] = first;
    state.counters["rss_after_last_MB"] = last;
    state.counters["rss_growth_MB"] = last - first;
}
BENCHMARK(BM_TwentyOneMinuteTranscriptionsInOneProcess)->Unit(benchmark::kSecond)->Iterations(1);

// Two hours of quiet meeting speech (the clip at -30 dB, repeated) as one 48 kHz stereo
// channel through the real backend, so the gain copy is made. Takes tens of minutes:
// registered only when KESTOVY_LONG_BENCHMARKS is set.
void BM_PocketSphinxTwoHourStereo(benchmark::State& state) {
    test::TempDirectory temp;
    // 197 copies of the clip; 10^(-30/20) ≈ 0.0316 is the linear gain for -30 dB.
    const auto clip = makeMeetingClip(temp.path(), 197, std::pow(10.0, -30.0 / 20.0));
    if (clip.empty()) {
        state.SkipWithError("espeak-ng or sox failed");
        return;
    }
    const auto file = AudioFileForReading::open(clip);
    const double seconds = static_cast<double>(file->length()) / file->sampleRate();
    const auto scratch = temp.path() / "scratch";
    auto transcriber = makeTranscriber(host::makePocketSphinxSpeechEngine(), scratch);
    const TranscriptionAudioChannel channel = channelFor(clip);
    Recording recording;
    recording.sessionID = "B3";
    // The working copy exists only during the run: its size is taken as progress arrives.
    std::uintmax_t copyBytes = 0;
    // Runs on each event; on transcribing events it scans the scratch directory and keeps the
    // largest file size seen, using error_code overloads so the scan does not throw.
    const TranscribeEventHandler watchCopy = [&](const TranscribeEvent& event) {
        if (event.kind != TranscribeEvent::Kind::transcribing) return;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(scratch, error)) {
            copyBytes = std::max(copyBytes, entry.file_size(error));
        }
    };
    double wall = 0;
    std::size_t segments = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto document = transcriber.transcribe(recording, {channel}, std::nullopt, std::nullopt, host::Date{},
                                                     watchCopy, {});
        // wall is assigned, not added up, so it holds the last run's time.
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        segments = document.segments.size();
    }
    state.counters["audio_s"] = seconds;
    state.counters["wall_s"] = wall;
    state.counters["x_real_time"] = seconds / wall;
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["copy_MB"] = static_cast<double>(copyBytes) / (1024.0 * 1024.0);
    state.counters["peak_rss_MB"] = peakResidentMegabytes();
}

}  // namespace
}  // namespace kestovy

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Registered after Initialize has parsed the flags and before RunSpecifiedBenchmarks, so the
    // usual filters apply to it; without the variable it never runs.
    if (std::getenv("KESTOVY_LONG_BENCHMARKS")) {
        benchmark::RegisterBenchmark("BM_PocketSphinxTwoHourStereo", kestovy::BM_PocketSphinxTwoHourStereo)
            ->Unit(benchmark::kSecond)
            ->Iterations(1);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
