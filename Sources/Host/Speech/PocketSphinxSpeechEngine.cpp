#include "Host/Speech/PocketSphinxSpeechEngine.hpp"

#include "Host/DSP/Blas.hpp"
#include "Host/Log/Logger.hpp"
#include "Host/Media/AudioResampler.hpp"
#include "Host/Process/HeapTrim.hpp"

#include "LazyLibraries/LazyPocketSphinx.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#ifndef KESTOVY_POCKETSPHINX_MODELDIR
#define KESTOVY_POCKETSPHINX_MODELDIR "/usr/share/pocketsphinx/model"
#endif

namespace host {

// pocketsphinx, loaded when the first analyzer prepares: it brings the BLAS and LAPACK
// it was built with (OpenBLAS, whose threads spin as it loads), which no start needs.
const lazy::LazyPocketSphinxFunctions& lazy::LazyPocketSphinx() {
    // Its BLAS is OpenBLAS: loaded through Host/DSP first, its pool starts at the process's
    // count rather than a spinning thread per core.
    static const bool blasFirst = [] {
        try {
            dsp::blas();
        } catch (const std::exception&) {
            // Then pocketsphinx's own load below says what is missing.
        }
        return true;
    }();
    (void)blasFirst;
    std::string reason;
    if (const LazyPocketSphinxFunctions* functions = findLazyPocketSphinx(reason)) return *functions;
    throw std::runtime_error("The speech decoder library could not be loaded: " + reason);
}

namespace {

constexpr double decoderRate = 16000;
constexpr double framesPerSecond = 100;  // the decoder's feature frames
// The acoustic model decodes loud speech worse: it hears it at an eighth of full scale,
// with its own one-step dither (fixed seed, so runs repeat) so digital silence is not
// mistaken for words.
constexpr float decoderLevel = pocketSphinxInputLevel;

const Logger& speechLog() {
    static const Logger logger("Kestovy", "Speech");
    return logger;
}

std::string canonicalLocale(std::string identifier) {
    std::replace(identifier.begin(), identifier.end(), '_', '-');
    std::transform(identifier.begin(), identifier.end(), identifier.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return identifier;
}

// A word the user said, or nothing for silence, sentence marks and fillers; "(2)"
// pronunciation variants lose their mark.
std::optional<std::string> spokenWord(const char* raw) {
    if (!raw) return std::nullopt;
    std::string word = raw;
    if (word.empty() || word.front() == '<' || word.front() == '[' || word.front() == '+') return std::nullopt;
    if (const auto paren = word.find('('); paren != std::string::npos && word.back() == ')') word.erase(paren);
    if (word.empty()) return std::nullopt;
    return word;
}

struct DecoderDeleter {
    void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};

// Ends utterances in pauses and starts them when sound returns. The decoder's own voice
// detection only works while it drops silence, which would take the words off the file's
// timeline; without cuts a long file is one utterance whose search state and partial
// hypotheses grow with it. A 10 ms frame is speech when it is 9 dB above a slowly rising
// noise floor; an utterance ends 0.3 s into a pause, after 30 s at any quieter frame, and
// at 60 s regardless. Between utterances the decoder rests until a frame is 3 dB above
// the floor, so only what is as quiet as the room's own noise is not decoded.
class UtteranceCutter {
public:
    enum class Event { none, start, end };

    // Takes one 16 kHz sample; tells when an utterance starts with the frame it completes
    // or ends after it. The file starts inside an utterance.
    Event add(int16 sample) {
        energy_ += static_cast<double>(sample) * static_cast<double>(sample);
        if (++filled_ < frameSamples) return Event::none;
        const double energy = energy_ / frameSamples;
        energy_ = 0;
        filled_ = 0;
        if (floor_ < 0 || energy < floor_) {
            floor_ = energy;
        } else {
            floor_ += (energy - floor_) * floorRise;
        }
        const bool loud = energy > floor_ * speechRatio && energy > minimumSpeechEnergy;
        if (!open_) {
            if (!(energy > floor_ * onsetRatio && energy > minimumSpeechEnergy)) return Event::none;
            open_ = true;
            heard_ = loud;
            quiet_ = 0;
            frames_ = 1;
            return Event::start;
        }
        ++frames_;
        if (loud) {
            heard_ = true;
            quiet_ = 0;
        } else {
            ++quiet_;
        }
        const bool cut = (heard_ && quiet_ >= pauseFrames) || (frames_ >= longFrames && quiet_ > 0) ||
                         frames_ >= longestFrames;
        if (!cut) return Event::none;
        open_ = false;
        heard_ = false;
        return Event::end;
    }
    bool heardSpeech() const { return heard_; }

private:
    static constexpr int frameSamples = 160;
    static constexpr double floorRise = 0.001;
    static constexpr double speechRatio = 8;
    static constexpr double onsetRatio = 2;
    static constexpr double minimumSpeechEnergy = 4;  // 2 LSB RMS at the decoder's level
    static constexpr std::int64_t pauseFrames = 30;
    static constexpr std::int64_t longFrames = 3000;
    static constexpr std::int64_t longestFrames = 6000;

    double energy_ = 0;
    int filled_ = 0;
    double floor_ = -1;
    std::int64_t frames_ = 0;
    std::int64_t quiet_ = 0;
    bool heard_ = false;
    bool open_ = true;
};

class PocketSphinxAnalyzer final : public SpeechAnalyzer {
public:
    explicit PocketSphinxAnalyzer(std::filesystem::path models) : models_(std::move(models)) {}
    ~PocketSphinxAnalyzer() override {
        stopWorker();
        decoder_.reset();
        // The model and search state (about 100 MB) were spread over this worker's and the
        // caller's allocator arenas.
        host::returnFreedHeapMemory();
    }

    void setContext(const std::vector<std::string>& terms) override {
        static std::atomic<bool> said{false};
        if (!terms.empty() && !said.exchange(true)) {
            speechLog().info("Context terms are not used by the pocketsphinx backend; they are ignored");
        }
    }

    void prepareToAnalyze(const SpeechAudioFormat& format, const ProgressReadyHandler&) override {
        if (!(format.sampleRate > 0) || format.channelCount <= 0) throw std::runtime_error("Unsupported audio format for speech recognition.");
        // Kept while the decoder lives: the parser may point into them.
        arguments_ = pocketSphinxDecoderArguments(models_);
        std::vector<const char*> pointers;
        for (const std::string& argument : arguments_) pointers.push_back(argument.c_str());
        err_set_logfp(nullptr);
        cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(pointers.size()),
                                          const_cast<char**>(pointers.data()), TRUE);
        if (!config) throw std::runtime_error("The speech model could not be configured at " + models_.string() + ".");
        decoder_.reset(ps_init(config));
        cmd_ln_free_r(config);
        if (!decoder_) throw std::runtime_error("The speech model could not be loaded from " + models_.string() + ".");
    }

    void setVolatileRangeChangedHandler(VolatileRangeChangedHandler handler) override {
        volatileHandler_ = std::move(handler);
    }

    void start(std::shared_ptr<SpeechAudioSource> source, bool finishAfterFile) override {
        if (!decoder_) throw std::runtime_error("The speech analyzer was not prepared.");
        worker_ = std::jthread([this, source = std::move(source), finishAfterFile](std::stop_token stop) {
            try {
                decode(*source, stop);
                if (finishAfterFile || stop.stop_requested()) results_.close();
            } catch (...) {
                results_.close(std::current_exception());
            }
        });
    }

    SpeechResultStream& results() override { return results_; }

    void cancelAndFinishNow() override {
        stopWorker();
        results_.close();
    }

private:
    void stopWorker() {
        if (worker_.joinable()) {
            worker_.request_stop();
            worker_.join();
        }
    }

    // The words of the current hypothesis on the file's timeline. Segment frames are
    // numbered on a count the decoder carries across utterances, which drifts from the
    // samples fed (it skips a few frames at every utterance's edges); the hypothesis
    // opens ("<s>") at the utterance's first frame, so each word is placed from the
    // utterance's own start and no error adds up over a long file. Words stay inside the
    // utterance [start, end), and after the first they carry the space that separates
    // them, as in any recognised text.
    std::vector<SpeechTimedRun> words(double start, double end) {
        std::vector<SpeechTimedRun> runs;
        std::optional<int> base;
        for (ps_seg_t* seg = ps_seg_iter(decoder_.get()); seg; seg = ps_seg_next(seg)) {
            int sf = 0;
            int ef = 0;
            ps_seg_frames(seg, &sf, &ef);
            if (!base) base = sf;
            const auto word = spokenWord(ps_seg_word(seg));
            if (!word) continue;
            const double from = std::clamp(start + (sf - *base) / framesPerSecond, start, end);
            const double to = std::clamp(start + (ef + 1 - *base) / framesPerSecond, from, end);
            if (!(to > from)) continue;
            runs.push_back({runs.empty() ? *word : " " + *word, SpeechTimeRange{from, to}});
        }
        return runs;
    }

    void decode(SpeechAudioSource& source, const std::stop_token& stop) {
        const std::int64_t channels = std::max<std::int64_t>(1, source.channelCount());
        AudioResampler resampler(source.sampleRate(), 1, decoderRate, 1);
        constexpr std::int64_t chunk = 4096;
        std::vector<float> interleaved(static_cast<std::size_t>(chunk * channels));
        std::vector<float> mono(static_cast<std::size_t>(chunk));
        std::vector<float> resampled(static_cast<std::size_t>(resampler.maxOutputFrames(chunk)));
        std::vector<int16> pcm;
        // The sound just before an utterance starts, so the decoder hears its onset.
        constexpr std::size_t leadInSamples = static_cast<std::size_t>(decoderRate / 5);
        std::deque<int16> leadIn;
        std::vector<int16> leadInCopy;
        std::int64_t seen = 0;  // 16 kHz samples taken from the source
        bool open = true;
        std::int64_t uttStartSample = 0;
        std::int64_t fed = 0;  // the end of what the current utterance was given, on the timeline
        std::int64_t lastPartialSample = 0;
        std::string lastHypothesis;
        UtteranceCutter cutter;
        ps_decoder_t* ps = decoder_.get();
        const auto startUtterance = [&](std::int64_t at) {
            if (ps_start_utt(ps) < 0) throw std::runtime_error("The speech decoder could not start.");
            open = true;
            uttStartSample = at;
            fed = at;
            lastPartialSample = at;
        };
        startUtterance(0);

        const auto finishUtterance = [&] {
            open = false;
            if (fed == uttStartSample) {  // nothing was heard since the start
                ps_end_utt(ps);
                return;
            }
            ps_end_utt(ps);
            // The final covers its whole utterance, so it replaces every partial of it; it
            // is sent without words too, so partials the decoder took back are dropped.
            SpeechResult result;
            result.range = {static_cast<double>(uttStartSample) / decoderRate, static_cast<double>(fed) / decoderRate};
            result.text = words(result.range.start, result.range.end);
            result.resultsFinalizationTime = result.range.end;
            result.isFinal = true;
            results_.push(std::move(result));
            lastHypothesis.clear();
        };
        const auto process = [&](const int16* samples, std::int64_t count) {
            if (count > 0 && ps_process_raw(ps, samples, static_cast<size_t>(count), FALSE, FALSE) < 0) {
                throw std::runtime_error("The speech decoder failed.");
            }
            fed += count;
        };
        const auto feed = [&](const float* samples, std::int64_t count) {
            pcm.resize(static_cast<std::size_t>(count));
            for (std::int64_t i = 0; i < count; ++i) {
                const float s = std::clamp(samples[i], -1.0f, 1.0f);
                pcm[static_cast<std::size_t>(i)] = static_cast<int16>(std::lrint(s * 32767.0f * decoderLevel));
            }
            std::int64_t from = 0;  // the first sample of this chunk an open utterance has not been given
            for (std::int64_t i = 0; i < count; ++i) {
                const int16 sample = pcm[static_cast<std::size_t>(i)];
                const UtteranceCutter::Event event = cutter.add(sample);
                if (!open) {
                    leadIn.push_back(sample);
                    if (leadIn.size() > leadInSamples) leadIn.pop_front();
                    if (event != UtteranceCutter::Event::start) continue;
                    startUtterance(seen + i + 1 - static_cast<std::int64_t>(leadIn.size()));
                    leadInCopy.assign(leadIn.begin(), leadIn.end());
                    leadIn.clear();
                    process(leadInCopy.data(), static_cast<std::int64_t>(leadInCopy.size()));
                    from = i + 1;
                } else if (event == UtteranceCutter::Event::end) {
                    process(pcm.data() + from, i + 1 - from);
                    finishUtterance();
                }
            }
            if (open) process(pcm.data() + from, count - from);
            seen += count;
            // A partial hypothesis costs a backtrace: ask for one every two seconds of audio.
            if (open && cutter.heardSpeech() && fed - lastPartialSample >= static_cast<std::int64_t>(decoderRate * 2)) {
                lastPartialSample = fed;
                int32 score = 0;
                const char* hyp = ps_get_hyp(ps, &score);
                if (hyp && lastHypothesis != hyp) {
                    lastHypothesis = hyp;
                    const double offset = static_cast<double>(uttStartSample) / decoderRate;
                    const double decodedEnd = static_cast<double>(fed) / decoderRate;
                    SpeechResult partial;
                    partial.text = words(offset, decodedEnd);
                    partial.range = {offset, decodedEnd};
                    partial.resultsFinalizationTime = decodedEnd;
                    if (!partial.text.empty()) {
                        if (volatileHandler_) volatileHandler_(partial.range, true, true);
                        results_.push(std::move(partial));
                    }
                }
            }
        };

        while (!stop.stop_requested()) {
            const std::int64_t frames = source.read(interleaved);
            if (frames <= 0) break;
            for (std::int64_t f = 0; f < frames; ++f) {
                float sum = 0;
                for (std::int64_t c = 0; c < channels; ++c) sum += interleaved[static_cast<std::size_t>(f * channels + c)];
                mono[static_cast<std::size_t>(f)] = sum / static_cast<float>(channels);
            }
            const float* in = mono.data();
            float* out = resampled.data();
            const std::int64_t made = resampler.convert(std::span<const float* const>(&in, 1), frames,
                                                        std::span<float* const>(&out, 1));
            feed(resampled.data(), made);
        }
        if (stop.stop_requested()) return;
        float* out = resampled.data();
        const std::int64_t tail = resampler.convert({}, 0, std::span<float* const>(&out, 1));
        feed(resampled.data(), tail);
        if (open) finishUtterance();
    }

    std::filesystem::path models_;
    std::vector<std::string> arguments_;
    std::unique_ptr<ps_decoder_t, DecoderDeleter> decoder_;
    VolatileRangeChangedHandler volatileHandler_;
    SpeechResultStream results_;
    std::jthread worker_;
};

class PocketSphinxSpeechEngine final : public SpeechEngine {
public:
    explicit PocketSphinxSpeechEngine(std::filesystem::path models) : models_(std::move(models)) {}

    SpeechAuthorizationStatus authorizationStatus() override { return SpeechAuthorizationStatus::authorized; }
    SpeechAuthorizationStatus requestAuthorization() override { return SpeechAuthorizationStatus::authorized; }
    bool isAvailable() override { return true; }
    std::optional<std::string> supportedLocale(const std::string& equivalentTo) override {
        const std::string canonical = canonicalLocale(equivalentTo);
        if (canonical == "en-us" || canonical == "en") return std::string("en-US");
        return std::nullopt;
    }
    std::vector<std::string> supportedLocales() override { return {"en-US"}; }
    std::string currentLocaleIdentifier() override {
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* value = std::getenv(name);
            if (value && *value) {
                std::string locale = value;
                locale = locale.substr(0, locale.find_first_of(".@"));
                return locale == "C" || locale == "POSIX" ? std::string{} : locale;
            }
        }
        return {};
    }
    std::vector<std::string> preferredLanguages() override {
        const char* language = std::getenv("LANGUAGE");
        std::vector<std::string> languages;
        std::string list = language ? language : "";
        std::size_t start = 0;
        while (start <= list.size() && !list.empty()) {
            const std::size_t colon = list.find(':', start);
            const std::string piece = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!piece.empty()) languages.push_back(piece);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        return languages;
    }
    SpeechAssetStatus assetStatus(const std::string& locale) override {
        if (!supportedLocale(locale)) return SpeechAssetStatus::unsupported;
        std::error_code error;
        const bool present = std::filesystem::is_directory(models_ / "en-us" / "en-us", error) &&
                             std::filesystem::is_regular_file(models_ / "en-us" / "en-us.lm.bin", error) &&
                             std::filesystem::is_regular_file(models_ / "en-us" / "cmudict-en-us.dict", error);
        return present ? SpeechAssetStatus::installed : SpeechAssetStatus::supported;
    }
    std::unique_ptr<SpeechAssetInstallationRequest> assetInstallationRequest(const std::string&) override {
        return nullptr;
    }
    std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const std::string&) override {
        return std::make_unique<PocketSphinxAnalyzer>(models_);
    }

private:
    std::filesystem::path models_;
};

}  // namespace

std::filesystem::path pocketSphinxModelDirectory() { return KESTOVY_POCKETSPHINX_MODELDIR; }

std::vector<std::string> pocketSphinxDecoderArguments(const std::filesystem::path& modelDirectory) {
    return {"-hmm", (modelDirectory / "en-us" / "en-us").string(), "-lm", (modelDirectory / "en-us" / "en-us.lm.bin").string(),
            "-dict", (modelDirectory / "en-us" / "cmudict-en-us.dict").string(), "-logfn", "/dev/null",
            "-remove_silence", "no", "-dither", "yes", "-seed", "1",
            // One search pass over utterances cut at pauses, with a narrower word-exit
            // beam and a cap on active HMMs a frame, costs about half as much as the
            // defaults and hears meeting speech as well.
            "-fwdflat", "no", "-wbeam", "1e-20", "-maxhmmpf", "5000"};
}

std::shared_ptr<SpeechEngine> makePocketSphinxSpeechEngine(std::filesystem::path modelDirectory) {
    return std::make_shared<PocketSphinxSpeechEngine>(std::move(modelDirectory));
}

}  // namespace host
