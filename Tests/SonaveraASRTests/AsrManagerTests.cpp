/*
 * Exercises AsrManager, the sliding-window TDT recogniser, against small spelled models whose
 * networks emit known text, so transcripts and token timings can be checked exactly. The fixture
 * builds one model set per suite and shares it across tests. Each test gets its own cache folder
 * through XDG_CACHE_HOME, so the temporary files of the disk-backed route can be counted. The
 * tests cover frame alignment and the 300 ms minimum, chunking and progress fractions, pool sizes,
 * disk-backed cleanup, cancellation and the decoder recurrence. The network tests swap in single
 * TorchScript bundles that break the output contract or shape token durations, and check the exact
 * error text or the token end times.
 */
#include "Host/Concurrency/Cancellation.hpp"
#include "Host/ML/TorchScriptWriter.hpp"
#include "SpelledModels.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Support/FloatWaveFile.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using sonavera::ASRConfig;
using sonavera::ASRError;
using sonavera::AsrManager;
using sonavera::AsrModels;
using sonavera::TdtDecoderState;

class AsrManagerTest : public ::testing::Test {
protected:
    // Models are built once for the whole suite, into a folder that outlives every test; the
    // folder is deleted only after the models are released.
    static void SetUpTestSuite() {
        folder_ = new kestovy::test::TempDirectory;
        models_ = std::make_shared<const AsrModels>(sonavera::test::makeSpelledModels(folder_->path()));
    }
    static void TearDownTestSuite() {
        models_.reset();
        delete folder_;
    }
    // XDG_CACHE_HOME points at this test's own temp folder, so streamingFiles sees only this
    // test's files. TDT_EMISSION_DELAY_FRAMES is cleared so that no emission-delay setting is
    // inherited from the environment.
    void SetUp() override {
        env.set("XDG_CACHE_HOME", (temp.path() / "cache").string());
        env.unset("TDT_EMISSION_DELAY_FRAMES");
    }

    // Only the pool size and the mel and dual flags vary between tests; every other constructor
    // argument stays fixed.
    static ASRConfig config(std::int64_t pool, bool mel = true, bool dual = false) {
        return ASRConfig(16000, {}, 1024, pool, true, 480000, mel, dual);
    }
    // Reads until next() yields an empty optional, which ends the stream; a stream that ends in an
    // error throws out of this loop instead.
    static std::vector<double> drain(const std::shared_ptr<sonavera::ProgressStream>& stream) {
        std::vector<double> values;
        while (auto value = stream->next()) values.push_back(*value);
        return values;
    }
    // Collects files whose names start with "sonavera-streaming-" in the per-test cache's
    // kestovy/tmp folder; a missing folder counts as none.
    std::vector<fs::path> streamingFiles() const {
        std::vector<fs::path> found;
        const fs::path tmp = temp.path() / "cache" / "kestovy" / "tmp";
        if (!fs::exists(tmp)) return found;
        for (const auto& entry : fs::directory_iterator(tmp)) {
            if (entry.path().filename().string().rfind("sonavera-streaming-", 0) == 0) found.push_back(entry.path());
        }
        return found;
    }

    static inline kestovy::test::TempDirectory* folder_ = nullptr;
    static inline std::shared_ptr<const AsrModels> models_;
    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory temp;
};

TEST_F(AsrManagerTest, OneWindowAlignsPadsAndDecodes) {
    AsrManager manager(config(1), models_);
    ASSERT_TRUE(manager.isAvailable());
    EXPECT_EQ(manager.decoderLayerCount(), 2);

    const auto audio = sonavera::test::spellRecording(100000 / 16000.0);
    // With alignment on, 100000 samples are padded up to 101120, which is 79 frames of 1280
    // samples; with it off, the length stays 100000.
    const auto [aligned, length] = AsrManager::frameAlignedAudio(audio.samples, true);
    EXPECT_EQ(length, 101120);
    EXPECT_EQ(AsrManager::frameAlignedAudio(audio.samples, false).second, 100000);

    TdtDecoderState state(2);
    AsrManager::WindowRequest request;
    request.originalLength = length;
    // The aligned audio is zero-padded to a full 240000-sample window, yet originalLength still
    // limits the encoder to 79 frames rather than the window's 188.
    auto window = aligned;
    window.resize(240000, 0.0f);
    EXPECT_EQ(manager.executeMLInferenceWithTimings(window, state, request).encoderSequenceLength, 79);

    TdtDecoderState fresh(2);
    const auto result = manager.transcribe(audio.samples, fresh);
    EXPECT_EQ(result.text, audio.text);
    // 6.25 s is 100000 samples at 16 kHz, the unpadded length.
    EXPECT_DOUBLE_EQ(result.duration, 6.25);
    EXPECT_FLOAT_EQ(result.confidence, 0.9f);
    ASSERT_TRUE(result.tokenTimings);
    EXPECT_NEAR(result.tokenTimings->front().startTime, 0.0, 1e-9);  // frame 1, one frame of delay
    EXPECT_FALSE(result.performanceMetrics);
    // A single-window run leaves its last token in the caller's state, unlike the chunked run in
    // the next test.
    EXPECT_TRUE(fresh.lastToken);

    // 239,500 samples: no alignment, 188 frames.
    TdtDecoderState other(2);
    // 239500 / 1280 is about 187.1, rounded up to 188 frames, so no alignment is applied here.
    request.originalLength = 239500;
    std::vector<float> near(240000, 0.0f);
    EXPECT_EQ(manager.executeMLInferenceWithTimings(near, other, request).encoderSequenceLength, 188);

    // 4799 samples is one short of 4800, which is 300 ms at 16 kHz, and is rejected; 4800 samples
    // of silence pass and give empty text.
    try {
        TdtDecoderState s(2);
        manager.transcribe(std::vector<float>(4799, 0.0f), s);
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(), "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
    }
    TdtDecoderState s(2);
    EXPECT_EQ(manager.transcribe(std::vector<float>(4800, 0.0f), s).text, "");
}

TEST_F(AsrManagerTest, JustOverOneWindowTakesTwoChunksAndReportsProgress) {
    AsrManager manager(config(4), models_);
    auto audio = sonavera::test::spellRecording(240001 / 16000.0);
    // One sample more than a 240000-sample window forces a second chunk.
    audio.samples.resize(240001, 0.0f);
    TdtDecoderState state(2);
    const auto stream = manager.transcriptionProgressStream();
    const auto result = manager.transcribe(audio.samples, state);
    EXPECT_EQ(result.text, audio.text);
    // Progress starts at 0 and reports 238080 of 240001 samples after the first chunk, which is
    // 186 frames of 1280. It ends at exactly 1.
    EXPECT_EQ(drain(stream), (std::vector<double>{0.0, 238080.0 / 240001.0, 1.0}));
    EXPECT_FALSE(state.lastToken) << "the caller's state is not used by chunked runs";

    // No models: the stream is obtained, then ends with the same error the call throws.
    AsrManager empty(config(1));
    const auto failed = empty.transcriptionProgressStream();
    TdtDecoderState s(2);
    EXPECT_THROW(empty.transcribe(std::vector<float>(300000, 0.0f), s), ASRError);
    // The initial 0 still arrives before the stream surfaces the failure.
    EXPECT_EQ(failed->next(), 0.0);
    EXPECT_THROW(failed->next(), ASRError);
}

TEST_F(AsrManagerTest, LongRecordingGivesItsExactTextWhateverThePool) {
    const auto audio = sonavera::test::spellRecording(70);
    std::string texts[2];
    for (int k = 0; k < 2; ++k) {
        // Pools of 1 and 4 must both give the exact text, the full 70 s duration and start times
        // in order.
        AsrManager manager(config(k == 0 ? 1 : 4), models_);
        TdtDecoderState state(2);
        const auto result = manager.transcribe(audio.samples, state);
        texts[k] = result.text;
        EXPECT_DOUBLE_EQ(result.duration, 70.0);
        ASSERT_TRUE(result.tokenTimings);
        EXPECT_TRUE(std::is_sorted(result.tokenTimings->begin(), result.tokenTimings->end(),
                                   [](const auto& a, const auto& b) { return a.startTime < b.startTime; }));
    }
    EXPECT_EQ(texts[0], audio.text);
    EXPECT_EQ(texts[1], audio.text);

    // Dual decode on a v3 set without mel context decodes the same text.
    AsrManager dual(config(2, false, true), models_);
    // One state serves both calls; the 70 s recording runs in chunks, which leave the caller's
    // state alone, as the previous test asserts.
    TdtDecoderState state(2);
    EXPECT_EQ(dual.transcribe(audio.samples, state).text, audio.text);
    AsrManager noMel(config(3, false, false), models_);
    EXPECT_EQ(noMel.transcribe(audio.samples, state).text, audio.text);
}

TEST_F(AsrManagerTest, DiskBackedFilesAreRemovedOnEveryExit) {
    const auto audio = sonavera::test::spellRecording(40);
    const fs::path file = temp.path() / "long.wav";
    kestovy::test::writeFloatWave(file, 16000, 1, static_cast<std::int64_t>(audio.samples.size()),
                                  [&](std::int64_t i, int) { return audio.samples[static_cast<std::size_t>(i)]; });
    AsrManager manager(config(2), models_);
    TdtDecoderState state(2);
    EXPECT_EQ(manager.transcribe(file, state).text, audio.text);  // 40 s is above the threshold
    // Checked after a success, a cancellation and a too-short file in turn: every exit must leave
    // no streaming file in the cache.
    EXPECT_TRUE(streamingFiles().empty());

    std::stop_source stop;
    stop.request_stop();
    // The stop is requested before the call starts, so the run is cancelled before it completes.
    EXPECT_THROW(manager.transcribeDiskBacked(file, state, std::nullopt, stop.get_token()), host::CancellationError);
    EXPECT_TRUE(streamingFiles().empty());

    const fs::path tiny = temp.path() / "tiny.wav";
    // 4000 samples is 250 ms, under the 300 ms minimum.
    kestovy::test::writeFloatWave(tiny, 16000, 1, 4000, [](std::int64_t, int) { return 0.0f; });
    EXPECT_THROW(manager.transcribeDiskBacked(tiny, state), ASRError);
    EXPECT_TRUE(streamingFiles().empty());

    // After cleanup the manager is unavailable and even a file run throws; loadModels with the
    // shared set makes it available again.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_THROW(manager.transcribe(file, state), ASRError);
    manager.loadModels(models_);
    EXPECT_TRUE(manager.isAvailable());
}

TEST_F(AsrManagerTest, CancellingARunEndsItWithNothingLeftRunning) {
    const auto audio = sonavera::test::spellRecording(70);
    AsrManager manager(config(1), models_);
    std::stop_source stop;
    // The first fraction comes once the first chunk is on its way; a pool of one must
    // wait for it before the next, so the stop lands mid-run.
    const auto stream = manager.transcriptionProgressStream();
    // Requests the stop at the first fraction above 0, then stops reading the stream.
    std::jthread canceller([&] {
        while (auto value = stream->next()) {
            if (*value > 0) {
                stop.request_stop();
                return;
            }
        }
    });
    TdtDecoderState state(2);
    EXPECT_THROW(manager.transcribe(audio.samples, state, std::nullopt, stop.get_token()), host::CancellationError);
    // Joined before the next call, so the canceller thread has finished before the manager is used
    // again.
    canceller.join();
    // The run joined its chunk: the recogniser serves the next call at once.
    const auto shortAudio = sonavera::test::spellRecording(3);
    EXPECT_EQ(manager.transcribe(shortAudio.samples, state).text, shortAudio.text);
}

TEST_F(AsrManagerTest, DecoderStateIsReadBeforeItIsWritten) {
    AsrManager manager(config(1), models_);
    TdtDecoderState state(2);
    const auto audio = sonavera::test::spellRecording(2.0);
    manager.transcribe(audio.samples, state);
    // Replay the recurrence over the tokens fed: blank, then each spelled id.
    std::vector<float> h(2 * 640, 0.0f);
    // The blank, 8192, sets index 512, since 8192 % 640 is 512.
    std::vector<int> fed{8192};
    for (int id = 1; id <= 3; ++id) fed.push_back(id);
    for (int token : fed) {
        std::vector<float> next(h.size());
        for (int layer = 0; layer < 2; ++layer) {
            for (int k = 0; k < 640; ++k) {
                next[static_cast<std::size_t>(layer * 640 + k)] =
                    h[static_cast<std::size_t>(layer * 640 + 639 - k)] * 0.5f + (k == token % 640 ? 1.0f : 0.0f);
            }
        }
        h = next;
    }
    ASSERT_EQ(audio.text, "w1 w2 w3");
    // Every 37th of the 1280 values is compared. Four tokens were fed, the blank and three ids,
    // and the first cell value must then be 4.
    for (std::size_t i = 0; i < h.size(); i += 37) EXPECT_FLOAT_EQ(state.hiddenState->number(static_cast<std::int64_t>(i)), h[i]) << i;
    EXPECT_FLOAT_EQ(state.cellState->number(0), 4.0f);
}

// A network that breaks the recogniser's contract fails the run naming its bundle, the
// output, what it gave and what was expected, where it would otherwise stamp tokens at
// the wrong times, repeat one token or lose tokens from the text.
TEST(AsrManagerNetworks, OutputsOutsideTheContractFailNamingTheBundle) {
    struct Case {
        const char* name;
        const char* bundle;
        const char* source;
        std::string error;  // after "ASR processing failed: <bundle path> "
    };
    // Each case replaces one bundle. The encoder output has 1024 channels, and 240000 samples give
    // 188 frames of 1280 samples, so the infinite-frame case counts 1024 × 188 = 192512 values.
    // The first joint cases turn a level of 1 into token 8193, or into -1.
    const std::vector<Case> cases = {
        {"one frame per 640 samples", "Encoder.mlmodelc", R"(
def forward(self, mel, audio_length):
    levels = torch.round(mel).repeat_interleave(2, dim=2)
    f = levels.shape[2]
    out = torch.cat([levels, torch.zeros([1, 1023, f])], 1)
    return out, (audio_length + 639) // 640
)",
         "gives 376 frames for 240000 samples in encoder; expected 188 (one frame per 1280 samples)"},
        {"infinite encoder frame", "Encoder.mlmodelc", R"(
def forward(self, mel, audio_length):
    f = mel.shape[2]
    levels = torch.round(mel)
    levels[0, 0, 3] = float('inf')
    out = torch.cat([levels, torch.zeros([1, 1023, f])], 1)
    return out, (audio_length + 1279) // 1280
)",
         "gives inf in encoder (1 of 192512 values are NaN or infinite, the first at index 3); expected finite "
         "numbers"},
        {"NaN decoder output", "Decoder.mlmodelc", R"(
def forward(self, targets, target_length, h_in, c_in):
    return torch.full([1, 640, 1], float('nan')), h_in, c_in
)",
         "gives nan in decoder (640 of 640 values are NaN or infinite, the first at index 0); expected finite "
         "numbers"},
        {"token above the blank", "JointDecisionv3.mlmodelc", R"(
def forward(self, encoder_step, decoder_step):
    level = encoder_step[0, 0, 0]
    token = torch.where(level > 0.5, torch.round(level) + 8192.0, torch.full([], 8192.0))
    return token.reshape(1, 1, 1).int(), torch.full([1, 1, 1], 0.9), torch.ones([1, 1, 1]).int()
)",
         "gives token id 8193 in token_id; expected 0 to 8192 (the vocabulary's 8192 tokens and the blank, 8192)"},
        {"negative token", "JointDecisionv3.mlmodelc", R"(
def forward(self, encoder_step, decoder_step):
    level = encoder_step[0, 0, 0]
    token = torch.where(level > 0.5, -torch.round(level), torch.full([], 8192.0))
    return token.reshape(1, 1, 1).int(), torch.full([1, 1, 1], 0.9), torch.ones([1, 1, 1]).int()
)",
         "gives token id -1 in token_id; expected 0 to 8192 (the vocabulary's 8192 tokens and the blank, 8192)"},
        {"NaN probability", "JointDecisionv3.mlmodelc", R"(
def forward(self, encoder_step, decoder_step):
    return torch.full([1, 1, 1], 8192).int(), torch.full([1, 1, 1], float('nan')), torch.ones([1, 1, 1]).int()
)",
         "gives nan in token_prob; expected a probability from 0 to 1"},
        {"infinite probability", "JointDecisionv3.mlmodelc", R"(
def forward(self, encoder_step, decoder_step):
    return torch.full([1, 1, 1], 8192).int(), torch.full([1, 1, 1], float('inf')), torch.ones([1, 1, 1]).int()
)",
         "gives inf in token_prob; expected a probability from 0 to 1"},
        {"probability above 1", "JointDecisionv3.mlmodelc", R"(
def forward(self, encoder_step, decoder_step):
    level = encoder_step[0, 0, 0]
    token = torch.where(level > 0.5, torch.round(level), torch.full([], 8192.0))
    return token.reshape(1, 1, 1).int(), torch.full([1, 1, 1], 7.5), torch.ones([1, 1, 1]).int()
)",
         "gives 7.5 in token_prob; expected a probability from 0 to 1"},
        {"negative length", "Encoder.mlmodelc", R"(
def forward(self, mel, audio_length):
    f = mel.shape[2]
    out = torch.cat([torch.round(mel), torch.zeros([1, 1023, f])], 1)
    return out, audio_length * 0 - 5
)",
         "gives length -5 in encoder_length; expected a whole number from 0 to 188 (the frames of encoder)"},
        {"length past the frames", "Encoder.mlmodelc", R"(
def forward(self, mel, audio_length):
    f = mel.shape[2]
    out = torch.cat([torch.round(mel), torch.zeros([1, 1023, f])], 1)
    return out, audio_length * 0 + f + 1
)",
         "gives length 189 in encoder_length; expected a whole number from 0 to 188 (the frames of encoder)"},
    };
    // Five seconds fit in one window, so every failure comes from a single run.
    const auto audio = sonavera::test::spellRecording(5.0);
    for (const Case& c : cases) {
        // A fresh folder and model set for each case, so a replaced bundle never carries into the
        // next case.
        kestovy::test::TempDirectory folder;
        AsrModels models = sonavera::test::makeSpelledModels(folder.path());
        const fs::path bundle = folder.path() / c.bundle;
        host::ml::writeTorchScriptNetwork(bundle / "model.pt", c.source);
        const std::string name = c.bundle;
        // The bundle's name picks which of the three models is reloaded from the new network, and
        // the role word that comes before the bundle path in the error.
        auto& slot = name == "Encoder.mlmodelc" ? models.encoder : name == "Decoder.mlmodelc" ? models.decoder : models.joint;
        slot = host::ml::Model::load(bundle);
        const std::string role = name == "Encoder.mlmodelc" ? "TDT encoder " : name == "Decoder.mlmodelc" ? "TDT decoder " : "TDT joint ";
        AsrManager manager(ASRConfig(16000, {}, 1024, 1, true, 480000, true, false),
                           std::make_shared<const AsrModels>(std::move(models)));
        TdtDecoderState state(2);
        try {
            const auto result = manager.transcribe(audio.samples, state);
            ADD_FAILURE() << c.name << ": gave \"" << result.text << "\"";
        } catch (const ASRError& error) {
            // The full message is the fixed prefix, the role, the bundle path, then the case's own
            // text.
            EXPECT_EQ(std::string(error.what()), "ASR processing failed: " + role + bundle.string() + " " + c.error)
                << c.name;
        }
    }
}

// BUNDLE-FORMAT.md states the longest audio_signal once, as N; a folder built to it loads
// through the direct route and transcribes.
TEST(AsrManagerNetworks, AFolderBuiltToTheDocumentLoadsDirectAndTranscribes) {
    std::ifstream file(fs::path(KESTOVY_SOURCE_DIR) / "Sources/Sonavera/BUNDLE-FORMAT.md");
    std::stringstream read;
    read << file.rdbuf();
    const std::string document = read.str();
    std::smatch match;
    // Captures N with its thousands separators. The commas are stripped before parsing, and the
    // separated form must appear exactly once in the document.
    ASSERT_TRUE(std::regex_search(document, match, std::regex(R"(up to \*N\* = ([0-9,]+) samples)")));
    const std::string stated = match[1].str();
    std::string digits = stated;
    std::erase(digits, ',');
    const std::int64_t longest = std::stoll(digits);
    EXPECT_EQ(longest, AsrModels::longestAudioSignalSamples);
    std::size_t mentions = 0;
    // Searching again from at + 1 counts every occurrence, overlapping ones included.
    for (auto at = document.find(stated); at != std::string::npos; at = document.find(stated, at + 1)) ++mentions;
    EXPECT_EQ(mentions, 1u);

    kestovy::test::TempDirectory folder;
    // The folder is built to the length parsed from the document, not to the constant, so the
    // document's figure is what gets loaded.
    sonavera::test::writeSpelledFolder(folder.path(), longest);
    auto models = std::make_shared<const AsrModels>(AsrModels::loadDirect(folder.path(), sonavera::AsrModelVersion::v3));
    const auto audio = sonavera::test::spellRecording(5.0);
    AsrManager manager(ASRConfig(16000, {}, 1024, 1, true, 480000, true, false), models);
    TdtDecoderState state(2);
    EXPECT_EQ(manager.transcribe(audio.samples, state).text, audio.text);
}

// A token's frames may run on into a window's zero padding; its end stays with the audio,
// in one window and over chunks.
TEST(AsrManagerNetworks, TokenTimesEndWithTheAudio) {
    struct Case {
        double seconds;
        std::vector<int> levelFrames;  // frames spelling token 7
        int durationBin;
        const char* emissionDelay;
    };
    const std::vector<Case> cases = {
        {5.0, {60, 61, 62}, 3, "1"},  // the last-chunk flush stamps frame 62 with three frames
        {4.95, {61}, 1, "0"},         // frame 61 holds 70 ms of audio
        {19.95, {249}, 1, "0"},       // the chunk processor's last chunk
    };
    for (const Case& c : cases) {
        kestovy::test::ScopedEnvironment env;
        env.set("TDT_EMISSION_DELAY_FRAMES", c.emissionDelay);
        kestovy::test::TempDirectory folder;
        AsrModels models = sonavera::test::makeSpelledModels(folder.path());
        const fs::path joint = folder.path() / "JointDecisionv3.mlmodelc";
        // The joint emits token round(level) when the frame's level exceeds 0.5, otherwise the
        // blank. It always gives probability 0.9 and the case's duration bin, which is spliced
        // into the network source.
        host::ml::writeTorchScriptNetwork(joint / "model.pt", R"(
def forward(self, encoder_step, decoder_step):
    level = encoder_step[0, 0, 0]
    token = torch.where(level > 0.5, torch.round(level), torch.full([], 8192.0))
    return token.reshape(1, 1, 1).int(), torch.full([1, 1, 1], 0.9), torch.full([1, 1, 1], )" +
                                                             std::to_string(c.durationBin) + R"().int()
)");
        models.joint = host::ml::Model::load(joint);
        // Silence of the case's length: 4.95 s is 79200 samples and 19.95 s is 319200.
        std::vector<float> samples(static_cast<std::size_t>(std::lround(c.seconds * 16000)), 0.0f);
        // Each listed frame's 1280 samples get the level 0.007. The samples.size() bound cuts off
        // a frame that the audio ends inside: 4.95 s keeps 1120 of frame 61's samples, and 19.95 s
        // keeps 480 of frame 249's.
        for (const int frame : c.levelFrames) {
            for (std::size_t i = static_cast<std::size_t>(frame) * 1280; i < (frame + 1) * 1280u && i < samples.size(); ++i)
                samples[i] = 0.007f;
        }
        AsrManager manager(ASRConfig(16000, {}, 1024, 1, true, 480000, true, false),
                           std::make_shared<const AsrModels>(std::move(models)));
        TdtDecoderState state(2);
        const auto result = manager.transcribe(samples, state);
        ASSERT_TRUE(result.tokenTimings && !result.tokenTimings->empty()) << c.seconds;
        double last = 0;
        for (const auto& timing : *result.tokenTimings) {
            // Every token must end no later than the audio and after its own start, and the latest
            // end must come within 0.1 s of the audio's end.
            EXPECT_LE(timing.endTime, c.seconds) << c.seconds << ": " << timing.token;
            EXPECT_LT(timing.startTime, timing.endTime) << c.seconds;
            last = std::max(last, timing.endTime);
        }
        EXPECT_GT(last, c.seconds - 0.1) << c.seconds;
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
