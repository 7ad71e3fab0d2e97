#pragma once

// The LS-EEND engine's shared values: the model's own configuration (read from the
// model file), the six recurrent tensors it carries from chunk to chunk, and its error.

#include "Host/ML/MultiArray.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace sonavera {

class LSEENDError : public std::exception {
public:
    enum class Case { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };

    LSEENDError(Case c, std::string message = {});
    Case errorCase() const noexcept { return case_; }
    const std::string& message() const noexcept { return message_; }
    // The payload; notInitialized, which has none, names its case.
    const char* what() const noexcept override;

private:
    Case case_;
    std::string message_;
};

struct LSEENDMetadata {
    std::int64_t chunkSize = 0;
    float frameDurationSeconds = 0;
    std::int64_t maxSpeakers = 0;
    std::int64_t sampleRate = 0;
    std::int64_t maxNspks = 0;
    std::int64_t hopLength = 0;
    std::int64_t winLength = 0;
    std::int64_t nMels = 0;
    std::int64_t contextSize = 0;
    std::int64_t subsampling = 0;
    std::int64_t convDelay = 0;
    std::int64_t nUnits = 0;
    std::int64_t nHeads = 0;
    std::int64_t encNLayers = 0;
    std::int64_t decNLayers = 0;
    std::int64_t convKernelSize = 0;

    // Feature frames per model step: (chunkSize - 1) x subsampling + 2 x contextSize + 1.
    std::int64_t melFrames() const;
    // The smallest power of two >= winLength (0 for a window <= 0).
    std::int64_t nFFT() const;
    std::int64_t headDim() const { return nHeads == 0 ? 0 : nUnits / nHeads; }

    // All sixteen members required, each spelt in camel case or in snake case (the
    // styles may mix). Decoding errors are the JSON library's, unchanged.
    static LSEENDMetadata decode(std::string_view json);
    // Camel-case keys.
    std::string encode() const;
    // The model file is outside input: refuses with initializationFailed, naming the
    // key, sizes below 1 (contextSize and convDelay below 0), a sample rate below 1, a
    // frame duration that is not finite and positive, more than 64 speakers, a headDim
    // below 1, and geometry whose products overflow or whose state passes 1 GiB.
    void validate() const;
    friend bool operator==(const LSEENDMetadata&, const LSEENDMetadata&) = default;
};

// Six float32 tensors in aligned storage with padded rows; copies go through strides.
// Copying the record shares the tensors; copy() duplicates them.
struct LSEENDState {
    host::ml::MultiArrayPtr encRetKv;      // [encNLayers, 1, nHeads, headDim, headDim]
    host::ml::MultiArrayPtr encRetScale;   // [encNLayers, 1]
    host::ml::MultiArrayPtr encConvCache;  // [encNLayers, 1, convKernelSize, nUnits]
    host::ml::MultiArrayPtr cnnWindow;     // [1, nUnits, 2 x convDelay]
    host::ml::MultiArrayPtr decRetKv;      // [decNLayers, maxNspks, nHeads, headDim, headDim]
    host::ml::MultiArrayPtr decRetScale;   // [decNLayers, 1]

    // Zero tensors of the metadata's shapes; DiarizerError(memoryAllocationFailed) or
    // ANEMemoryError when storage cannot be had.
    static LSEENDState make(const LSEENDMetadata& metadata);
    // Zeroes every tensor in place (holders of the tensors see the zeros).
    void reset() const;
    LSEENDState copy() const;
    // Into another state of the same metadata; allocates nothing.
    void copy(const LSEENDState& to) const;
};

}  // namespace sonavera
