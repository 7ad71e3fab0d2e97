#pragma once

// A v3 model set of real TorchScript networks that decodes "spelled" audio: every
// 80 ms frame whose samples average level / 1000 names token `level` (0 is silence).
// The preprocessor sums frames, the encoder (fed "audio_length" from the preprocessor's
// input) puts each frame's level in its first hidden value, the joint names that token
// for one frame, and the decoder runs h_out = flip(h_in) * 0.5 + onehot(target) into the
// very arrays it reads, so a state written before it is read shows in h.

#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace sonavera::test {

// Writes the four bundles into `folder` and loads them as a v3 set with the vocabulary
// id -> "▁w<id>".
AsrModels makeSpelledModels(const std::filesystem::path& folder);
// The same bundles with parakeet_vocab.json, as a v3 folder for AsrModels::loadDirect;
// the preprocessor takes "audio_signal" [1, 1 ... longestAudioSignal].
void writeSpelledFolder(const std::filesystem::path& folder, std::int64_t longestAudioSignal);

struct SpelledAudio {
    std::vector<float> samples;
    std::string text;  // what a faithful recogniser returns
};

// `seconds` of audio with a token every fourth frame (ids 1 ... 900 in turn), silent
// for the last 12 frames.
SpelledAudio spellRecording(double seconds);

}  // namespace sonavera::test
