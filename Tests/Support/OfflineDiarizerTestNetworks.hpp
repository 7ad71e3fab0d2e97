#pragma once

// Small TorchScript networks honouring the offline diarizer's model contracts, for tests
// and tools only (never linked into the application). They carry signal:
// - Segmentation: "audio" [w, 1, 160000] -> "segments" [w, 589, 7] log-probabilities.
//   Speech where a 991-sample frame (hop 270) has energy; the local speaker from the
//   frame's pitch (low or high voice, by autocorrelation) or, where it has none, its
//   spectral balance (first-difference to signal energy), smoothed over 0.5 s and
//   numbered by first appearance in the window.
// - FBank: "audio" [w, 1, 160000] -> "fbank_features" [w, 998, 80] log band energies
//   (400-sample frames, hop 160; 40 bands of 50 Hz below 2 kHz, 40 of 150 Hz above).
// - Embedding: "fbank_features" [1, 998, 80] + "weights" [1, 589] -> "embedding" [1, 256]:
//   the weights resampled to 998 frames, the weighted mean of the frames' log energies
//   with each frame's own mean removed, beside the frames' harmonic spacing (the peaks of
//   the low bands' ripple), through a fixed projection to 256.
// - PldaRho: "embeddings" [n, 256] -> "rho" [n, 128], a fixed orthonormal projection; psi
//   runs from 5.0 down to 0.1.

#include <filesystem>

namespace kestovy::test {

// Writes Segmentation.mlmodelc, FBank.mlmodelc, Embedding.mlmodelc, PldaRho.mlmodelc and
// plda-parameters.json into `folder` (created).
void writeOfflineDiarizerNetworks(const std::filesystem::path& folder);

}  // namespace kestovy::test
