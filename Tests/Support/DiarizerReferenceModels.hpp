#pragma once

// Reference models for the online diarizer in tests and benchmarks: model bundles in the
// runtime's format whose backends are small signal-processing stand-ins for the
// segmentation and embedding networks, so the whole pipeline runs on generated audio.
// Never linked into the application.
//
// Segmentation: per frame (991 samples, hop 270, 589 frames) the energy decides speech.
// Voiced frames are grouped by pitch; unvoiced ones take the voice of a voiced neighbour
// within 0.2 s, or else are grouped by zero-crossing rate (a spectral-balance feature);
// short silences inside one group's speech are bridged. At most 3 groups, numbered by
// first appearance in the chunk; 7 powerset class scores.
// Embedding, pooled over the frames under mask row 0 of waveform row 0: the mean-removed
// log power spectrum in 192 bands and a 64-bin pitch histogram, each unit length, the
// pitch part weighted 3 to 1, so voices an octave apart stay apart even where their
// spectra look alike.

#include "Sonavera/Diarizer/Core/DiarizerModels.hpp"
#include "Sonavera/Diarizer/DiarizationDER.hpp"
#include "Support/ScriptedModelBackend.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace kestovy::test {

class DiarizerReferenceModels {
public:
    // Registers the backends while the object lives and writes both bundles into folder.
    explicit DiarizerReferenceModels(const std::filesystem::path& folder, bool noOp = false);

    const std::filesystem::path& segmentationBundle() const { return segmentation_; }
    const std::filesystem::path& embeddingBundle() const { return embedding_; }
    sonavera::DiarizerModels load() const { return sonavera::DiarizerModels::load(segmentation_, embedding_); }

    int segmentationCalls() const { return segmentationBackend_->predictions(); }
    int embeddingCalls() const { return embeddingBackend_->predictions(); }

private:
    std::filesystem::path segmentation_;
    std::filesystem::path embedding_;
    std::unique_ptr<ScriptedModelBackend> segmentationBackend_;
    std::unique_ptr<ScriptedModelBackend> embeddingBackend_;
};

// Generated 16 kHz conversations.
enum class Timbre { buzz120Hz, bandNoise2to4kHz, bandNoise5500to7500Hz };

struct GeneratedConversation {
    std::vector<float> samples;
    std::vector<sonavera::DERSpeakerSegment> reference;
};

// Turns of 3-6 s with 0.25 s pauses, cycling through the timbres in a shuffled but
// fixed order (no timbre follows itself), until `seconds` are filled.
GeneratedConversation generateConversation(const std::vector<Timbre>& timbres, double seconds, unsigned seed);

}  // namespace kestovy::test
