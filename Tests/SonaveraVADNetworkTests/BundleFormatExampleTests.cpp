#include "Host/ML/Model.hpp"
#include "Sonavera/VAD/VadManager.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;

std::string bundleFormatText() {
    std::ifstream file(fs::path(KESTOVY_SOURCE_DIR) / "Sources" / "Sonavera" / "BUNDLE-FORMAT.md");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The body of the first fenced block of `language` in the bundle format's description.
std::string fencedBlock(const std::string& language) {
    const std::string document = bundleFormatText();
    const std::string open = "```" + language + "\n";
    const auto begin = document.find(open);
    if (begin == std::string::npos) return {};
    const auto end = document.find("\n```", begin + open.size());
    return end == std::string::npos ? std::string() : document.substr(begin + open.size(), end - begin - open.size() + 1);
}

// Follows the worked example as written: its script, run by Debian's Python in an empty
// folder, makes a bundle the voice-activity engine loads straight from that folder and runs.
TEST(BundleFormatExample, TheScriptsBundleLoadsInTheVoiceActivityEngine) {
    const std::string script = fencedBlock("python");
    ASSERT_NE(script.find("torch.jit.script(EnergyVad())"), std::string::npos) << script;
    kestovy::test::TempDirectory folder;
    kestovy::test::writeFile(folder / "make_vad_bundle.py", script);
    const std::string command = "cd '" + folder.path().string() + "' && /usr/bin/python3 make_vad_bundle.py";
    ASSERT_EQ(std::system(command.c_str()), 0) << "python3-torch is needed: " << command;

    const fs::path bundle = folder / "Models/silero-vad/silero-vad-unified-256ms-v6.0.0.mlmodelc";
    // The description the text shows is the one the script writes.
    EXPECT_EQ(nlohmann::json::parse(kestovy::test::readFile(bundle / "coremldata.bin")),
              nlohmann::json::parse(fencedBlock("json")));

    // The text loads it straight from the folder, as the test does.
    EXPECT_NE(bundleFormatText().find(
                  "sonavera::VadManager detector(sonavera::VadConfig{}, host::ml::Model::load(bundle));"),
              std::string::npos);
    VadManager detector(VadConfig{}, host::ml::Model::load(bundle));
    std::vector<float> audio(8192, 0.1f);
    audio.insert(audio.end(), 4096, 0.0f);
    const auto results = detector.processAudioSamples(audio);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_GT(results[0].probability, 0.95f);  // log10(0.01) = -2: loud
    EXPECT_GT(results[1].probability, 0.95f);
    EXPECT_LT(results[2].probability, 0.01f);  // silence
    EXPECT_NEAR(results[0].outputState.hiddenState[0], -1.0f, 1e-4);
    EXPECT_NEAR(results[1].outputState.cellState[127], -1.5f, 1e-4);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
