#pragma once

// Small TorchScript stage networks with the StyleTTS2 chain's feature names, written as
// the bundles of a repository folder. Their arithmetic is simple enough that a test can
// work out by hand what the chain must produce:
// - text encoder: 4 channels per token, channel 0 the token id;
// - BERT: d_en channel 0 the token id under the attention mask, "bert_dur" [T, 2];
// - reference encoder: the 80 band means of the mel, repeated to 256 values;
// - sampler: features + noise_init + 0.5 * the summed auxiliary noise + mean(embedding);
// - duration predictor: token id % 3 + 1 frames (logits +-10), d = (id, id + 100);
// - F0/harmonic source: f0 = [e, e] with e the first channel of en, n = f0 / 2,
//   har = e three times + mean(s);
// - decoder front: f0 + n + mean(ref) on every channel, plus asr tiled;
// - upsampler: (x_pre channel 0 + mean(har) + mean(ref)) repeated 50 times.
// Multi-output stages declare their outputs in an order other than their names' byte
// order (which is the order the chain reads them in).

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonavera::test {

// A dimension of -1 is free (1 and up).
struct Feature {
    std::string name;
    std::vector<std::int64_t> shape;
    std::string dataType = "float32";
};
// A TorchScript bundle of the given features running `source` (its forward method).
void writeBundle(const std::filesystem::path& bundle, const std::vector<Feature>& inputs,
                 const std::vector<Feature>& outputs, const std::string& source);

// The eight default bundles and the bucket pairs for 64, 128 and 256 tokens; the BERT
// and sampler bundles accept only their own padded length.
void writeStyleTTS2Repository(const std::filesystem::path& repo);

// A BERT for `paddedT` tokens whose d_en output keeps only `dEnPositions` positions.
void writeBert(const std::filesystem::path& bundle, int paddedT, std::optional<int> dEnPositions = std::nullopt);
// A duration predictor with the given logits expression (of d_en, s, text_mask; shape
// [1, N, 4]) and, with `extraOutput`, a third output.
void writeDurationPredictor(const std::filesystem::path& bundle, const std::string& logits, bool extraOutput = false);
// An upsampler whose waveform has `samples` samples whatever its input.
void writeFixedLengthUpsampler(const std::filesystem::path& bundle, int samples);

// The default logits expression: token id % 3 + 1 frames per token.
extern const std::string durationByTokenId;

}  // namespace sonavera::test
