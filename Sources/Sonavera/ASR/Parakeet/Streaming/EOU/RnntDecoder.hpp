#pragma once

// Greedy transducer decoding of one chunk of end-of-utterance encoder output. For each
// frame the prediction network ("decoder") is fed the last emitted token and the joint
// network ("joint_decision") names the frame's token: the end-of-utterance token stops
// the chunk at once (tested before blank), blank moves to the next frame, any other token
// is emitted (at most two per frame) and its prediction-network state becomes the state.
// State carries from chunk to chunk. Not thread-safe: its owner calls it one call at a time.

#include "Host/ML/Model.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sonavera {

class RnntDecoderError : public std::exception {
public:
    enum class Case { missingOutput };
    // "RNNT decoder missing expected output: " + name.
    static RnntDecoderError missingOutput(std::string name);

    Case errorCase() const noexcept { return Case::missingOutput; }
    const std::string& outputName() const noexcept { return name_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    RnntDecoderError(std::string name, std::string description)
        : name_(std::move(name)), description_(std::move(description)) {}
    std::string name_;
    std::string description_;
};

class RnntDecoder {
public:
    struct DecodeResult {
        std::vector<std::int64_t> tokenIds;
        std::vector<std::int64_t> tokenFrames;  // frame of each token, from frame 0 of the output given
        bool eouDetected = false;
    };

    static constexpr std::int32_t blankId = 1026;
    static constexpr std::int32_t eouId = 1024;
    static constexpr int maxSymbolsPerStep = 2;
    static constexpr std::int64_t hiddenSize = 640;
    static constexpr std::int64_t layers = 1;

    RnntDecoder(std::shared_ptr<const host::ml::Model> decoderModel, std::shared_ptr<const host::ml::Model> jointModel);

    // Zero states, last token blank.
    void resetState();

    // Decodes frames [skipFrames, min(T, validOutLen)) of `encoderOutput` ([1, H, T] of
    // floats, read through its strides). `timeOffset` does not change the result. Throws
    // the models' errors, RnntDecoderError for an absent output, ASRError(processingFailed)
    // for an encoder output of another form or an empty "token_id". On failure the chunk's
    // result is lost; tokens emitted before it keep their effect on the state.
    DecodeResult decodeWithEOU(const host::ml::MultiArray& encoderOutput, std::int64_t timeOffset = 0,
                               std::int64_t skipFrames = 0, std::optional<std::int64_t> validOutLen = std::nullopt);

    const host::ml::MultiArrayPtr& hState() const { return hState_; }
    const host::ml::MultiArrayPtr& cState() const { return cState_; }
    std::int32_t lastToken() const { return lastToken_; }

private:
    std::shared_ptr<const host::ml::Model> decoderModel_;
    std::shared_ptr<const host::ml::Model> jointModel_;
    host::ml::MultiArrayPtr hState_;
    host::ml::MultiArrayPtr cState_;
    std::int32_t lastToken_ = blankId;
    host::ml::MultiArrayPtr targets_;       // [1, 1] int32, refilled per prediction
    host::ml::MultiArrayPtr targetLength_;  // [1] int32 holding 1
};

}  // namespace sonavera
