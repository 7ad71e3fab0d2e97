#pragma once

// Seven scripted Kokoro stage models written as bundles of a repository folder. Each
// stage declares the element types the chain must feed it and answers with chosen
// element types and shapes; the durations the duration stage predicts are the test's.

#include "Host/ML/Model.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurSynthesizer.hpp"
#include "Support/ScriptedModelBackend.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

namespace kestovy::test {

struct StageBundles {
    // Per token raw durations; when empty, every token gets `defaultDuration`.
    std::vector<float> durations;
    float defaultDuration = 2.0f;

    // What the stages saw.
    float speedSeen = 0;
    std::vector<std::int32_t> predDurSeen;
    std::vector<float> styleSeen;
    std::vector<std::string> stagesRun;

    explicit StageBundles(const std::filesystem::path& repo);
    ~StageBundles();
    // Rewrites a stage's description without one output (only the noise stage's
    // "x_source_1" is supported by its script).
    void dropOutput(sonavera::ZuradiDurStage stage, const std::string& name) const;

    std::filesystem::path repo;
    std::vector<std::unique_ptr<ScriptedModelBackend>> backends;
};

// A stage table for the chain that loads the bundles found in `repo` (tests remove some).
class BundleStageModels : public sonavera::ZuradiDurStageModels {
public:
    explicit BundleStageModels(const std::filesystem::path& repo);
    std::shared_ptr<host::ml::Model> model(sonavera::ZuradiDurStage stage) const override;

private:
    std::map<sonavera::ZuradiDurStage, std::shared_ptr<host::ml::Model>> models_;
};

}  // namespace kestovy::test
