#pragma once

// Synthetic meeting speech for the real speech backend's tests and benchmarks: the clip
// (espeak-ng and sox, made at run time), word error rates, and pocketsphinx used directly
// with the backend's own settings as the yardstick.

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

namespace kestovy::test {

// The ten sentences of the clip, in order.
const std::vector<std::string>& meetingSentences();

// The sentences, each followed by 1 s of silence, `copies` times over, as 48 kHz stereo
// WAV at `path` (made in its folder); gives where each sentence starts, in seconds.
// Throws when espeak-ng or sox fails.
std::vector<double> makeMeetingClip(const std::filesystem::path& path, int copies);

// The spoken text of `copies` clips.
std::string meetingReference(int copies);

// Lower-case words of letters, digits and apostrophes.
std::vector<std::string> spokenWords(const std::string& text);

double wordErrorRate(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis);

// The words the decoder can say (its pronunciation dictionary, variants folded).
const std::unordered_set<std::string>& pocketSphinxVocabulary();

// How the bare decoder splits the audio: utterances ended by its own voice detection
// (which needs it to drop silence), or the whole file as one utterance with exactly the
// backend's settings.
enum class BareUtterances { voiceDetection, wholeFile };

// pocketsphinx alone on the audio (converted by sox): the backend's settings and input
// level; the hypotheses joined by spaces.
std::string barePocketSphinxTranscript(const std::filesystem::path& audio,
                                       BareUtterances utterances = BareUtterances::voiceDetection);

}  // namespace kestovy::test
