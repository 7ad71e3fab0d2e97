#pragma once

// Small TorchScript networks with the Kokoro chain's feature names and element types,
// written as the bundles of a repository folder and run by the product backend. Every
// network asserts the element type of each input it is given, so a description that
// declares another type fails the stage. Their arithmetic is simple enough to follow by
// hand (h() = rounding to 16 bits):
// - albert: "bert_dur" [1, T, 4] float32, every channel the token id;
// - postAlbert: "duration" [1, T] float32 = the repository's durations (first T),
//   "d" [1, T, 3] float16 = the id, "t_en" [1, 2, T] float32 = h(id * speed);
// - alignment: "en" [1, 3, F] float16 and "asr" [1, 2, F] float32, each frame the value
//   of the token that owns it (pred_dur repeats);
// - prosody: "F0" [1, 2F] float32 and "N" [1, 2F] float16, two samples per frame;
// - noise: "x_source_0" [1, 1, 2F] float32 = F0 + mean(timbre), "x_source_1" float16 = 2 F0;
// - vocoder: "x_pre" [1, 2F] float16 = F0 + N + both sources + asr + mean(timbre);
// - tail: "audio" = x_pre.
// So with a zero timbre, sample j of a token with id i reads h(5 i + h(i h(speed))).

#include <filesystem>
#include <string>
#include <vector>

namespace sonavera::test {

// The seven bundles; `durations` feeds the duration stage (at most 512 values, the first
// T used for T tokens). `styleSType` is what the postAlbert description declares for
// "style_s" (the network insists on float16).
void writeZuradiDurNetworks(const std::filesystem::path& repo, const std::vector<float>& durations,
                            const std::string& styleSType = "float16");

// The English grapheme-to-phoneme networks and vocabulary in `folder`: the decoder spells
// the word back, one known grapheme id per step, then ends.
void writeG2PNetworks(const std::filesystem::path& folder);

}  // namespace sonavera::test
