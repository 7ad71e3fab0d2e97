#pragma once

// Two espeak-ng voices in conversation at 16 kHz, with the reference turns: generated
// speech for the diarizers' tests (espeak-ng runs at test time).

#include "Sonavera/Diarizer/DiarizationDER.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace kestovy::test {

// A lower male and a higher female voice, about an octave apart in pitch.
const std::vector<std::string>& conversationVoices();
// Sixteen sentences without commas, so a turn has no pause of its own.
const std::vector<std::string>& conversationSentences();

// One sentence at 16 kHz with the synthesiser's leading and trailing silence cut. Throws
// when espeak-ng fails or gives silence. `folder` receives a scratch file.
std::vector<float> speak(const std::filesystem::path& folder, const std::string& voice, const std::string& text);

struct SpokenConversation {
    std::vector<float> samples;
    std::vector<sonavera::DERSpeakerSegment> reference;
};

// Turns alternate between the voices, one sentence each, with pauses of 0.3-0.6 s, after
// 0.5 s of silence, until `seconds` are filled.
SpokenConversation converse(const std::filesystem::path& folder, double seconds);

}  // namespace kestovy::test
