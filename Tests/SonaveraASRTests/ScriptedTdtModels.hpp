#pragma once

// Decoder and joint models run by test scripts. The decoder's output carries the fed
// token in element 0 and adds 1 to element 0 of its hidden state per feed; the joint
// reads the frame index from element 0 of its encoder step and the label from element 0
// of its decoder step and answers what the test's table says.

#include "Host/ML/Model.hpp"
#include "Support/ScriptedModelBackend.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace sonavera::test {

struct JointAnswer {
    int token = 0;
    float probability = 0.9f;
    int durationBin = 1;
    std::vector<int> topKIds;
    std::vector<float> topKLogits;
};

class ScriptedTdtModels {
public:
    using Table = std::function<JointAnswer(int frame, int label)>;
    // topK > 0 declares "top_k_ids"/"top_k_logits" of that length.
    ScriptedTdtModels(const std::filesystem::path& folder, Table table, int layers = 2, int hiddenSize = 8,
                      int topK = 0);

    std::shared_ptr<host::ml::Model> decoder;
    std::shared_ptr<host::ml::Model> joint;

    std::vector<int> fed() const;
    std::vector<int> jointFrames() const;
    void clearRecords();

    // [1, hidden, frames] (or [1, frames, hidden]) with the frame index in element 0 of
    // every frame.
    host::ml::MultiArrayPtr encoderOutput(int frames, bool hiddenFirst = true) const;

    int hiddenSize() const { return hiddenSize_; }

private:
    struct Records {
        std::mutex mutex;
        std::vector<int> fed;
        std::vector<int> frames;
    };
    int hiddenSize_;
    std::shared_ptr<Records> records_ = std::make_shared<Records>();
    std::unique_ptr<kestovy::test::ScriptedModelBackend> decoderBackend_;
    std::unique_ptr<kestovy::test::ScriptedModelBackend> jointBackend_;
};

}  // namespace sonavera::test
