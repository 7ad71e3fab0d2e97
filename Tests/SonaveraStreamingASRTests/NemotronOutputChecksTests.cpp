// The English Nemotron recogniser refuses model outputs that are absent or of the wrong
// form with a clear error, storing nothing of the chunk (scripted models).

#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

#include "Sonavera/Shared/ASRError.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using kestovy::test::FeatureLayout;

// Every declared output is filled with a fresh array of its declared shape and type. The
// prediction network's output echoes the token fed; the logits name token 5 when the
// token fed (input `fed`'s first value) is blank, else blank: one token in all.
void fillOutputs(host::ml::BackendPrediction& p, const std::vector<FeatureLayout>& outputs, std::size_t fed) {
    // Int32 is used only when declared, and float32 otherwise.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto type = outputs[i].dataType == "int32" ? MultiArrayDataType::int32 : MultiArrayDataType::float32;
        auto array = MultiArray::make(outputs[i].shape, type);
        // Logits of 1024 entries or fewer, such as the empty [1, 0] case, are left all zero. Id
        // 1024 is blank. When the fed value is blank, index 5 is set; otherwise index 1024 is set.
        if (outputs[i].name == "logits" && array->count() > 1024) {
            const bool fedBlank = p.inputs[fed]->number(0) == 1024;
            array->setNumber(fedBlank ? 5 : 1024, 1.0);
        }
        // Worked: the decoder is fed blank 1024, so decoder_out starts with 1024; the joint reads
        // 1024 and picks 5. Then 5 is fed back, the joint picks blank, and the frame ends.
        if (outputs[i].name == "decoder_out") array->setNumber(0, p.inputs[0]->number(0));
        p.outputs[i] = array;
    }
}

// The default layouts are well formed. Each case changes one field, and `fused` is empty unless a
// case asks for it.
struct Layouts {
    std::vector<FeatureLayout> mel{{"mel", {1, 128, 225}}};
    std::vector<FeatureLayout> encoded{{"encoded", {1, 2, 3}}};
    std::vector<FeatureLayout> decoder{{"decoder_out", {1, 4, 1}}, {"h_out", {2, 1, 640}}, {"c_out", {2, 1, 640}}};
    std::vector<FeatureLayout> joint{{"logits", {1, 1025}}};
    std::optional<std::vector<FeatureLayout>> fused;
};

// Registers one scripted backend per network and writes bundles that name those backends. The
// object owns the temporary folder and the backends, so it must outlive the manager's use of them.
struct ScriptedNemotron {
    explicit ScriptedNemotron(const Layouts& layouts) {
        const auto outputsOf = [](std::vector<FeatureLayout> outputs, std::size_t fed = 0) {
            return [outputs, fed](host::ml::BackendPrediction& p) { fillOutputs(p, outputs, fed); };
        };
        // The same h and c state inputs are declared on the decoder and on the fused model.
        const std::vector<FeatureLayout> state{{"h_in", {2, 1, 640}}, {"c_in", {2, 1, 640}}};
        const fs::path folder = dir.path();
        backends.emplace_back(std::make_unique<kestovy::test::ScriptedModelBackend>("nemo-check-pre", outputsOf(layouts.mel)));
        backends.emplace_back(std::make_unique<kestovy::test::ScriptedModelBackend>("nemo-check-enc", outputsOf(layouts.encoded)));
        backends.emplace_back(std::make_unique<kestovy::test::ScriptedModelBackend>("nemo-check-dec", outputsOf(layouts.decoder)));
        backends.emplace_back(std::make_unique<kestovy::test::ScriptedModelBackend>("nemo-check-joint", outputsOf(layouts.joint, 1)));
        // The 35840-sample audio input and the 233-frame encoder mel input match the 2240 ms
        // figures used below.
        kestovy::test::writeModelBundle(folder / "preprocessor.mlmodelc", "nemo-check-pre",
                                        {{"audio", {1, 35840}}, {"audio_length", {1}, "int32"}}, layouts.mel);
        kestovy::test::writeModelBundle(folder / "encoder" / "encoder_int8.mlmodelc", "nemo-check-enc",
                                        {{"mel", {1, 128, 233}},
                                         {"mel_length", {1}, "int32"},
                                         {"cache_channel", {1, 24, 70, 1024}},
                                         {"cache_time", {1, 24, 1024, 8}},
                                         {"cache_len", {1}, "int32"}},
                                        layouts.encoded);
        std::vector<FeatureLayout> decoderInputs{{"token", {1, 1}, "int32"}, {"token_length", {1}, "int32"}};
        decoderInputs.insert(decoderInputs.end(), state.begin(), state.end());
        kestovy::test::writeModelBundle(folder / "decoder.mlmodelc", "nemo-check-dec", decoderInputs, layouts.decoder);
        kestovy::test::writeModelBundle(folder / "joint.mlmodelc", "nemo-check-joint",
                                        {{"encoder", {1, 2, 1}}, {"decoder", {1, 4, 1}}}, layouts.joint);
        // The fused bundle is written only when a case sets `fused`. Its inputs are the decoder's
        // inputs plus one encoder frame.
        if (layouts.fused) {
            backends.emplace_back(
                std::make_unique<kestovy::test::ScriptedModelBackend>("nemo-check-fused", outputsOf(*layouts.fused)));
            auto fusedInputs = decoderInputs;
            fusedInputs.push_back({"encoder", {1, 2, 1}});
            kestovy::test::writeModelBundle(folder / "decoder_joint.mlmodelc", "nemo-check-fused", fusedInputs, *layouts.fused);
        }
        // Only id 5 has a vocabulary entry, and it decodes to the word "five".
        std::ofstream(folder / "tokenizer.json") << R"({"5": "\u2581five"})";
    }
    kestovy::test::TempDirectory dir;
    std::vector<std::unique_ptr<kestovy::test::ScriptedModelBackend>> backends;
};

TEST(NemotronOutputChecks, AbsentOrMisshapenOutputsFailTheChunkAndStoreNothing) {
    struct Case {
        const char* what;
        std::function<void(Layouts&)> change;
        const char* message;
    };
    // Each message is a substring that must appear in the error text, so for example "Encoder
    // output has shape" matches both the rank case and the integer case.
    const Case cases[] = {
        {"every output as expected", nullptr, nullptr},
        {"no mel", [](Layouts& l) { l.mel = {{"features", {1, 128, 225}}}; }, "Preprocessor failed to produce mel output"},
        {"mel of other bins", [](Layouts& l) { l.mel = {{"mel", {1, 80, 225}}}; }, "Preprocessor mel has 80 bins"},
        {"no encoded", [](Layouts& l) { l.encoded = {{"frames", {1, 2, 3}}}; }, "Encoder failed to produce output"},
        {"encoded of rank 2", [](Layouts& l) { l.encoded = {{"encoded", {2, 3}}}; }, "Encoder output has shape [2, 3]"},
        {"encoded of integers", [](Layouts& l) { l.encoded = {{"encoded", {1, 2, 3}, "int32"}}; }, "Encoder output has shape"},
        {"no h_out", [](Layouts& l) { l.decoder = {{"decoder_out", {1, 4, 1}}, {"c_out", {2, 1, 640}}}; }, "Decoder failed"},
        {"no logits", [](Layouts& l) { l.joint = {{"scores", {1, 1025}}}; }, "Joint failed"},
        {"empty logits", [](Layouts& l) { l.joint = {{"logits", {1, 0}}}; }, "Joint logits has shape [1, 0]"},
        {"integer logits", [](Layouts& l) { l.joint = {{"logits", {1, 1025}, "int32"}}; }, "Joint logits has shape"},
        {"fused without c_out",
         [](Layouts& l) { l.fused = std::vector<FeatureLayout>{{"logits", {1, 1025}}, {"h_out", {2, 1, 640}}}; },
         "Fused decoder_joint failed"},
    };
    for (const Case& c : cases) {
        Layouts layouts;
        // A null change keeps the well-formed layouts.
        if (c.change) c.change(layouts);
        ScriptedNemotron models(layouts);
        StreamingNemotronAsrManager manager;
        manager.loadModels(models.dir.path());
        // Exactly one chunk of 35840 zero samples at 16 kHz, enough for processBufferedAudio to
        // run the whole pipeline once.
        AudioPCMBuffer chunk(AudioFormat::monoFloat(16000), 35840);
        chunk.setFrameLength(35840);
        std::fill(chunk.floatChannelData(0), chunk.floatChannelData(0) + 35840, 0.0f);
        manager.appendAudio(chunk);
        // The unchanged case proves the harness decodes "five", so every error below comes from
        // the one changed output.
        if (!c.message) {
            manager.processBufferedAudio();
            EXPECT_EQ(manager.getPartialTranscript(), "five") << c.what;
            continue;
        }
        try {
            manager.processBufferedAudio();
            ADD_FAILURE() << "no failure for " << c.what;
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed) << c.what;
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.what << ": " << error.what();
        }
        // A failed chunk keeps nothing: no text, no counted chunk, and all 35840 samples still
        // pending.
        EXPECT_EQ(manager.getPartialTranscript(), "") << c.what;
        EXPECT_EQ(manager.processedChunks(), 0) << c.what;
        EXPECT_EQ(manager.pendingSampleCount(), 35840u) << c.what;
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
