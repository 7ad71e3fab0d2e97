// The real speech backend on synthetic speech. Needs espeak-ng, sox and Debian's
// pocketsphinx-en-us model; fails when any is missing.

#include "Host/Speech/PocketSphinxSpeechEngine.hpp"
#include "KestovyAudioIO/AudioFileForReading.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingTranscribe/RecordingTranscriptionService.hpp"
#include "KestovyRecordingTranscribe/SpeechAnalyzerRecordingTranscriber.hpp"
#include "Host/Time/Clock.hpp"
#include "Support/MeetingSpeech.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

// The same sentence list drives both the synthesized audio and the reference text, so the two
// always agree.
const std::vector<std::string>& sentences = test::meetingSentences();

// Command output is discarded; only the exit status is checked, and the command is printed when it
// fails.
void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// sentenceStarts is filled by makeMeeting and read by expectAccurate and the tests, so makeMeeting
// must run first for those checks to mean anything.
struct PocketSphinxFixture : ::testing::Test {
    test::TempDirectory temp;
    std::vector<double> sentenceStarts;

    // The first `count` sentences, each followed by 1 s of silence, as 48 kHz stereo;
    // `gain` scales it. No dither (-D), so every run hears the same samples.
    std::filesystem::path makeMeeting(double gain = 1.0, std::size_t count = sentences.size()) {
        // Collects the quoted paths of the padded clips for one final sox concatenation.
        std::string parts;
        double offset = 0;
        sentenceStarts.clear();
        for (std::size_t i = 0; i < count; ++i) {
            const auto raw = temp.path() / ("s" + std::to_string(i) + ".wav");
            const auto padded = temp.path() / ("p" + std::to_string(i) + ".wav");
            run("espeak-ng -v en-us+klatt2 -s 160 -w '" + raw.string() + "' '" + sentences[i] + "'");
            // Converts to 48 kHz stereo and appends 1 s of silence after the speech.
            run("sox -D '" + raw.string() + "' -r 48000 -c 2 '" + padded.string() + "' pad 0 1");
            // The start is recorded before offset grows, so sentence i starts at the summed
            // durations of clips 0..i-1. For example, if clip 0 lasts 2.5 s with its pause,
            // sentence 1 starts at 2.5.
            sentenceStarts.push_back(offset);
            const auto file = AudioFileForReading::open(padded);
            // The cast keeps the division in floating point: 120000 frames at 48000 Hz gives 2.5
            // s.
            offset += static_cast<double>(file->length()) / file->sampleRate();
            parts += " '" + padded.string() + "'";
        }
        const auto meeting = temp.path() / "meeting.wav";
        // sox joins the inputs in the order given, and vol multiplies every sample by gain.
        run("sox -D" + parts + " '" + meeting.string() + "' vol " + std::to_string(gain));
        return meeting;
    }

    // Builds a transcriber on the PocketSphinx engine with an empty dictionary and runs it over a
    // single channel named "speaker". A null locale leaves the choice of language to the
    // transcriber.
    TranscriptDocument transcribe(const std::filesystem::path& audio, std::optional<TranscribeLocale> locale) {
        // The preprocessor is given this scratch folder, so the folder is created first.
        std::filesystem::create_directories(temp.path() / "scratch");
        SpeechAnalyzerRecordingTranscriber transcriber(
            host::makePocketSphinxSpeechEngine(),
            TranscriptionAudioPreprocessor(TranscriptionAudioPreprocessingPolicy{}, temp.path() / "scratch"),
            std::make_shared<EmptyTranscriptionDictionaryProvider>(), TranscriptionDictionaryContextBuilder{},
            TranscriptionCoveragePolicy{});
        TranscriptionAudioChannel channel;
        channel.id = "speaker";
        channel.label = "Audio";
        channel.relativePath = audio.filename().string();
        channel.audioURL = audio;
        Recording recording;
        recording.sessionID = "E1";
        return transcriber.transcribe(recording, {channel}, locale, std::nullopt, host::Date{}, {}, {});
    }

    // The reference is every sentence, so this check only fits audio made with the default count.
    void expectAccurate(const TranscriptDocument& document) {
        std::string reference;
        for (const auto& s : sentences) reference += s + " ";
        std::string hypothesis;
        std::vector<TranscriptTimedToken> tokens;
        for (const auto& segment : document.segments) {
            hypothesis += segment.text + " ";
            if (segment.timedTokens) tokens.insert(tokens.end(), segment.timedTokens->begin(), segment.timedTokens->end());
            // The decoder's sentence marker and numbered variant suffixes such as (2) must not
            // reach the transcript text.
            EXPECT_EQ(segment.text.find("<s>"), std::string::npos);
            EXPECT_EQ(segment.text.find("(2)"), std::string::npos);
        }
        const double wer = test::wordErrorRate(test::spokenWords(reference), test::spokenWords(hypothesis));
        // The rate and the heard text are printed to help diagnose a failing threshold.
        std::cout << "word error rate " << wer << "\n" << hypothesis << "\n";
        EXPECT_LE(wer, 0.40);
        for (std::size_t i = 0; i < sentences.size(); ++i) {
            // The sentence's first word, however it was heard, starts where the sentence does.
            const bool placed = std::any_of(tokens.begin(), tokens.end(), [&](const auto& token) {
                // A token within 0.3 s either side of the sentence start counts as placed.
                return std::abs(token.startTime - sentenceStarts[i]) <= 0.3;
            });
            EXPECT_TRUE(placed) << "sentence " << i << " near " << sentenceStarts[i];
        }
    }
};

TEST_F(PocketSphinxFixture, ModelIsInstalled) {
    const auto models = host::pocketSphinxModelDirectory();
    ASSERT_TRUE(std::filesystem::exists(models / "en-us" / "en-us.lm.bin")) << models;
    EXPECT_EQ(host::makePocketSphinxSpeechEngine()->assetStatus("en-US"), host::SpeechAssetStatus::installed);
}

TEST_F(PocketSphinxFixture, TranscribesAMeetingAccuratelyAndPlacesItsSentences) {
    const TranscriptDocument document = transcribe(makeMeeting(), std::nullopt);
    // With no locale requested, the channel label gains the locale actually used, en-US.
    EXPECT_EQ(document.channels.at("speaker").label, "Audio (en-US)");
    expectAccurate(document);
}

// Planar file frames handed to the analyzer interleaved.
class FileSource final : public host::SpeechAudioSource {
public:
    explicit FileSource(const std::filesystem::path& url) : file_(AudioFileForReading::open(url)) {}
    double sampleRate() const override { return file_->sampleRate(); }
    std::int64_t channelCount() const override { return file_->channelCount(); }
    std::int64_t frameCount() const override { return file_->length(); }
    std::string name() const override { return file_->url().filename().string(); }
    std::int64_t read(std::span<float> interleaved) override {
        const std::int64_t channels = file_->channelCount();
        // The number of whole frames that fit: a 1024-float buffer holds 512 stereo frames.
        const std::int64_t capacity = static_cast<std::int64_t>(interleaved.size()) / channels;
        std::vector<std::vector<float>> planes(static_cast<std::size_t>(channels), std::vector<float>(capacity));
        std::vector<float*> views;
        for (auto& plane : planes) views.push_back(plane.data());
        // At the end of the file fewer frames than capacity come back, and only those are copied.
        const std::int64_t frames = file_->read(views, capacity);
        for (std::int64_t f = 0; f < frames; ++f) {
            // Frame f, channel c goes to index f*channels+c: frame 3's right channel in stereo
            // lands at index 7.
            for (std::int64_t c = 0; c < channels; ++c) interleaved[f * channels + c] = planes[c][f];
        }
        return frames;
    }

private:
    std::shared_ptr<AudioFileForReading> file_;
};

TEST_F(PocketSphinxFixture, PausesEndUtterancesSoEachSentenceIsFinalOnItsOwn) {
    const auto meeting = makeMeeting(1.0, 3);
    auto analyzer = host::makePocketSphinxSpeechEngine()->makeAnalyzer("en-US");
    // The 48 kHz stereo format matches what makeMeeting writes.
    analyzer->prepareToAnalyze({48000, 2}, {});
    analyzer->start(std::make_shared<FileSource>(meeting), true);
    std::vector<host::SpeechResult> finals;
    // The results are drained until next returns nothing. Only non-empty finals are kept, so
    // partial results do not count.
    while (auto result = analyzer->results().next()) {
        if (result->isFinal && !result->text.empty()) finals.push_back(std::move(*result));
    }
    // One growing utterance would give a single final at the end of the file.
    ASSERT_EQ(finals.size(), 3u);
    for (std::size_t i = 0; i < finals.size(); ++i) {
        // Each final's first word must start within 0.3 s of its own sentence.
        EXPECT_NEAR(finals[i].text.front().audioRange->start, sentenceStarts[i], 0.3) << i;
        // Each final must end before the next sentence starts; the last is compared with 1e9,
        // which leaves it unbounded.
        EXPECT_LT(finals[i].range.end, i + 1 < sentenceStarts.size() ? sentenceStarts[i + 1] : 1e9) << i;
    }
}

// Minutes of speech: the decoder's frame count drifts from the samples fed with every
// utterance, so words placed by it slid across utterance ends and partial hypotheses
// outlived their finals. One clip, long enough to show that, checked every way at once.
TEST_F(PocketSphinxFixture, AThreeMinuteMeetingStaysInPlaceAndAsAccurateAsTheBareDecoder) {
    constexpr int copies = 5;
    const auto meeting = temp.path() / "long.wav";
    // The returned starts hold one entry per sentence across all copies, in order.
    const std::vector<double> starts = test::makeMeetingClip(meeting, copies);
    ASSERT_GT(starts.back(), 175.0);  // three minutes
    const TranscriptDocument document = transcribe(meeting, TranscribeLocale::english());

    std::vector<TranscriptTimedToken> tokens;
    std::string hypothesis;
    const TranscriptSegment* previous = nullptr;
    for (const auto& segment : document.segments) {
        hypothesis += segment.text + " ";
        if (segment.timedTokens) tokens.insert(tokens.end(), segment.timedTokens->begin(), segment.timedTokens->end());
        // Within one channel, consecutive segments must not overlap in time.
        if (previous && previous->channelID == segment.channelID) {
            EXPECT_LE(previous->endTime, segment.startTime) << previous->text << " | " << segment.text;
        }
        previous = &segment;
    }
    // A glued run of words is no word the decoder knows.
    for (const std::string& word : test::spokenWords(hypothesis)) {
        // Any word the decoder vocabulary lacks means words were run together.
        EXPECT_TRUE(test::pocketSphinxVocabulary().contains(word)) << word;
    }
    // Stepping by sentences.size() picks the first sentence of each copy, with a tighter 0.15 s
    // tolerance.
    for (std::size_t i = 0; i < starts.size(); i += sentences.size()) {
        const bool placed = std::any_of(tokens.begin(), tokens.end(), [&](const auto& token) {
            return std::abs(token.startTime - starts[i]) <= 0.15;
        });
        EXPECT_TRUE(placed) << "copy " << i / sentences.size() << " near " << starts[i];
    }
    const auto reference = test::spokenWords(test::meetingReference(copies));
    const auto ours = test::spokenWords(hypothesis);
    // The same clip decoded by the bare decoder gives the baseline error rate.
    const auto bare = test::spokenWords(test::barePocketSphinxTranscript(meeting));
    const double ourRate = test::wordErrorRate(reference, ours);
    const double bareRate = test::wordErrorRate(reference, bare);
    std::cout << "words: spoken " << reference.size() << ", transcribed " << ours.size() << ", bare decoder "
              << bare.size() << "; word error rate " << ourRate << " against " << bareRate << "\n";
    // Allows three percentage points of slack: with a bare rate of 0.20, ours may reach 0.23.
    EXPECT_LE(ourRate, bareRate + 0.03);
}

TEST_F(PocketSphinxFixture, QuietSpeechIsLiftedByTheGainCopy) {
    // The gain is -30 dB, about 0.0316 of full amplitude, which the pipeline must lift enough to
    // stay within the accuracy bounds.
    expectAccurate(transcribe(makeMeeting(std::pow(10.0, -30.0 / 20.0)), TranscribeLocale::english()));
}

TEST_F(PocketSphinxFixture, SilenceAndJapaneseFailClearly) {
    const auto silence = temp.path() / "silence.wav";
    // Three seconds of digital silence at 48 kHz stereo.
    run("sox -n -r 48000 -c 2 '" + silence.string() + "' trim 0 3");
    try {
        transcribe(silence, TranscribeLocale::english());
        ADD_FAILURE() << "silence transcribed";
    } catch (const std::exception& error) {
        // The error carries the level statistics: all-zero samples give zero rms and peak, and the
        // gain stays at 1.
        EXPECT_NE(std::string(error.what()).find("; rms=0.0000, peak=0.0000, gain=1.0000"), std::string::npos)
            << error.what();
    }
    try {
        transcribe(silence, TranscribeLocale::japanese());
        ADD_FAILURE() << "ja-JP accepted";
    } catch (const std::exception& error) {
        // An unsupported locale must be refused with this exact message, before any level check.
        EXPECT_STREQ(error.what(), "Speech transcription locale is not supported: ja-JP");
    }
}

TEST_F(PocketSphinxFixture, ATwoTrackSessionEndsTranscribedThroughTheService) {
    RecordingStore store(temp.path() / "Recordings");
    const std::string id = "20250102-030405-1A2B3C4D";
    const auto at = [](double seconds) { return host::Date::fromSecondsSince1970(seconds); };
    // The session starts as ready, then its artifacts are given a mic track and a speaker track.
    store.create(id, RecordingStatus::ready, RecordingStorageLocation::local, at(100));
    store.update(id, at(200), [](Recording& r) {
        r.artifacts.micAudioPath = "mic.wav";
        r.artifacts.speakerAudioPath = "speaker.wav";
    });
    const auto meeting = makeMeeting();
    // The first 12 s of the meeting become the speaker track.
    run("sox -D '" + meeting.string() + "' '" + (store.sessionDirectory(id) / "speaker.wav").string() + "' trim 0 12");
    const auto mic = temp.path() / "mic-raw.wav";
    run("espeak-ng -v en-us+klatt2 -s 160 -w '" + mic.string() + "' 'I agree with the plan and I will send the notes.'");
    // The mic speech is padded with 13 s of silence before and 1 s after, so it starts only after
    // the 12 s speaker track ends.
    run("sox -D '" + mic.string() + "' -r 48000 -c 1 '" + (store.sessionDirectory(id) / "mic.wav").string() +
        "' pad 13 1");
    std::filesystem::create_directories(temp.path() / "scratch");
    auto transcriber = std::make_shared<SpeechAnalyzerRecordingTranscriber>(
        host::makePocketSphinxSpeechEngine(),
        TranscriptionAudioPreprocessor(TranscriptionAudioPreprocessingPolicy{}, temp.path() / "scratch"),
        std::make_shared<EmptyTranscriptionDictionaryProvider>(), TranscriptionDictionaryContextBuilder{},
        TranscriptionCoveragePolicy{});
    // The service gets a fixed virtual clock instead of the real time.
    host::VirtualClock clock(at(1'750'000'000));
    RecordingTranscriptionService service(store, transcriber, clock);
    // A successful run must report transcribed, store that status, and write transcript.json into
    // the session folder.
    const TranscribeRunResult result = service.transcribeSession(id, std::nullopt, std::nullopt, {}, {});
    EXPECT_EQ(result.status, RecordingStatus::transcribed);
    EXPECT_FALSE(result.document.segments.empty());
    EXPECT_EQ(store.load(id).status, RecordingStatus::transcribed);
    EXPECT_TRUE(std::filesystem::exists(store.sessionDirectory(id) / "transcript.json"));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
