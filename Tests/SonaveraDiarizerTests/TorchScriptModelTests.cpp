// Real networks: TorchScript bundles run by the model runtime's product backend.
#include "Sonavera/Diarizer/Core/DiarizerManager.hpp"

#include "Host/ML/TorchScriptWriter.hpp"
#include "Sonavera/Shared/DiarizerError.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;

namespace {

// Slot 0 speaks where a 270-sample hop's mean magnitude exceeds 0.05.
const char* segmentationSource = R"(
def forward(self, audio):
    frames = audio[0, 0, 0:159030].reshape(589, 270)
    energy = frames.abs().mean(dim=1, keepdim=True)
    silence = torch.full_like(energy, 0.05)
    rest = torch.zeros(589, 5)
    return torch.cat([silence, energy, rest], dim=1).unsqueeze(0)
)";

// The embedding is the projection of the masked audio's mean magnitude onto one axis.
const char* embeddingSource = R"(
def forward(self, waveform, mask):
    level = waveform[0].abs().mean() * mask[0].sum() / mask[0].sum().clamp(min=1.0)
    return self.axis * level
)";

}  // namespace

// Slot 1 of the segmentation output carries each hop's mean magnitude and slot 0 a constant 0.05.
// The first 80000 of the 160000 samples are 0.3 and the rest silent, so only the first half should
// come out, as one speaker's segment.
TEST(TorchScriptModels, RunThroughTheProductBackend) {
    kestovy::test::TempDirectory folder;
    const auto seg = folder.path() / "pyannote_segmentation.mlmodelc";
    const auto emb = folder.path() / "wespeaker_v2.mlmodelc";
    // Both bundles declare the shapes the scripts produce. 589 hops of 270 samples cover 159030 of
    // the 160000 samples, and the 7 columns hold the two used slots plus five zero ones.
    kestovy::test::writeModelBundle(seg, "torchscript", {{"audio", {1, 1, 160000}}}, {{"segments", {1, 589, 7}}}, {},
                                    "model.pt");
    kestovy::test::writeModelBundle(emb, "torchscript", {{"waveform", {3, 160000}}, {"mask", {3, 589}}},
                                    {{"embedding", {1, 256}}}, {}, "model.pt");
    host::ml::writeTorchScriptNetwork(seg / "model.pt", segmentationSource);
    // The axis is one-hot at index 7 and is handed to the embedding script as its `axis` attribute
    // of shape 1x256.
    std::vector<float> axis(256, 0.0f);
    axis[7] = 1;
    host::ml::writeTorchScriptNetwork(emb / "model.pt", embeddingSource, {{"axis", {{1, 256}, axis}}});

    DiarizerManager manager;
    manager.initialize(DiarizerModels::load(seg, emb));
    std::vector<float> samples(160000, 0.0f);
    std::fill_n(samples.begin(), 80000, 0.3f);
    const auto result = manager.performCompleteDiarization(samples);
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments[0].speakerId, "1");
    EXPECT_FLOAT_EQ(result.segments[0].startTimeSeconds, 0);
    // The last loud hop starts at sample 79920 and still averages 80 loud samples over 270, about
    // 0.089, which is above 0.05. The segment may therefore run a little past the halfway mark,
    // and the tolerance absorbs that rounding to hop boundaries.
    EXPECT_NEAR(result.segments[0].endTimeSeconds, 5.0, 0.02);
    // The stored embedding is expected to equal the bare axis, not the axis scaled by the audio
    // level that the script multiplies in.
    EXPECT_EQ(manager.speakerManager.getSpeaker("1")->currentEmbedding, axis);
}

// A network giving NaN or infinity would leave every slot silent or every embedding
// rejected: no speakers and no error. It fails the chunk, naming its bundle.
TEST(TorchScriptModels, NonFiniteOutputsFailNamingTheBundle) {
    // Each case pairs one faulty script with the working script for the other model, plus the
    // expected error detail.
    struct Case {
        const char* segmentation;
        const char* embedding;
        std::string error;  // after "<bundle> gives "
    };
    // In the first case every silence value is energy divided by zero: infinity on loud hops and
    // NaN on silent ones. All 589 values of column 0 fail (589 of 589*7 = 4123), the first at
    // index 0. In the second case only element 3 of the 256-value embedding is set to infinity.
    const std::vector<Case> cases = {
        {R"(
def forward(self, audio):
    frames = audio[0, 0, 0:159030].reshape(589, 270)
    energy = frames.abs().mean(dim=1, keepdim=True)
    return torch.cat([energy / 0.0, energy, torch.zeros(589, 5)], dim=1).unsqueeze(0)
)",
         embeddingSource, "inf in segments (589 of 4123 values are NaN or infinite, the first at index 0)"},
        {segmentationSource, R"(
def forward(self, waveform, mask):
    out = self.axis * waveform[0].abs().mean()
    out[0, 3] = float('inf')
    return out
)",
         "inf in embedding (1 of 256 values are NaN or infinite, the first at index 3)"},
    };
    for (const Case& c : cases) {
        kestovy::test::TempDirectory folder;
        const auto seg = folder.path() / "pyannote_segmentation.mlmodelc";
        const auto emb = folder.path() / "wespeaker_v2.mlmodelc";
        kestovy::test::writeModelBundle(seg, "torchscript", {{"audio", {1, 1, 160000}}}, {{"segments", {1, 589, 7}}},
                                        {}, "model.pt");
        kestovy::test::writeModelBundle(emb, "torchscript", {{"waveform", {3, 160000}}, {"mask", {3, 589}}},
                                        {{"embedding", {1, 256}}}, {}, "model.pt");
        host::ml::writeTorchScriptNetwork(seg / "model.pt", c.segmentation);
        std::vector<float> axis(256, 0.0f);
        axis[7] = 1;
        host::ml::writeTorchScriptNetwork(emb / "model.pt", c.embedding, {{"axis", {{1, 256}, axis}}});

        DiarizerManager manager;
        manager.initialize(DiarizerModels::load(seg, emb));
        std::vector<float> samples(160000, 0.0f);
        std::fill_n(samples.begin(), 80000, 0.3f);
        // The pointer comparison is true only in the first case, which reuses embeddingSource.
        // That case blames the segmentation bundle, and the other blames the embedding bundle.
        const std::string model = c.embedding == embeddingSource ? "Segmentation model " + seg.string()
                                                                 : "Embedding model " + emb.string();
        try {
            const auto result = manager.performCompleteDiarization(samples);
            // Reaching this line means nothing was thrown; the segment count shows what came out
            // instead.
            ADD_FAILURE() << model << ": " << result.segments.size() << " segments";
        } catch (const DiarizerError& error) {
            // The whole message reads "<Kind> model <bundle path> gives <detail>; expected finite
            // numbers".
            EXPECT_EQ(error.message(), model + " gives " + c.error + "; expected finite numbers");
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
