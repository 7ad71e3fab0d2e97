#pragma once

// Codes to audio through the codec model, which takes a fixed number of frames per
// call: a window slides over the frames, each window after the first starting with
// frames of left context whose audio is dropped (the first window repeats frame 0 as its
// context, the last repeats the final frame as padding).

#include "Host/ML/Model.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace sonavera {

class MagpieNanocodec {
public:
    // tIn: dimension 2 of the "tokens" input's shape when it has one above 0, else 256.
    // stride: tIn from 256 up, else tIn - 16 but at least 1.
    MagpieNanocodec(std::shared_ptr<host::ml::Model> model, int numCodebooks, int samplesPerFrame);

    int tIn() const { return tIn_; }
    int stride() const { return stride_; }
    int numCodebooks() const { return numCodebooks_; }
    int samplesPerFrame() const { return samplesPerFrame_; }

    // One row per codebook, all of length T; returns T x samplesPerFrame samples (empty
    // without calling the model when T is 0). Rows that are not numCodebooks or of
    // unequal lengths throw inferenceFailed (stage "nanocodec") before any model call;
    // so does a missing "audio" output. Model errors pass through.
    std::vector<float> decode(const std::vector<std::vector<std::int32_t>>& frames) const;

private:
    std::shared_ptr<host::ml::Model> model_;
    int numCodebooks_;
    int tIn_;
    int stride_;
    int samplesPerFrame_;
};

}  // namespace sonavera
