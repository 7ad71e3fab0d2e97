#pragma once

// A PocketTTS voice made from a recording: the Mimi encoder turns 10 s of 24 kHz audio
// into conditioning frames of 1024 values, of which the frames the recording covers are
// kept. Such a voice is saved as bare little-endian floats and loaded back. Stateless.

#include "Host/ML/MultiArray.hpp"
#include "Sonavera/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace host::ml {
class Model;
}

namespace sonavera {

struct PocketTtsVoiceCloner {
    static constexpr std::int64_t sampleRate = 24000;
    static constexpr std::int64_t frameSize = 1920;
    static constexpr std::int64_t encoderInputSamples = 240000;
    static constexpr std::int64_t maxVoiceFrames = 125;
    static constexpr std::int64_t embeddingDim = 1024;
    static constexpr double minDurationSeconds = 1.0;
    static constexpr double maxDurationSeconds = 10.0;

    // The recording decoded to mono 24 kHz; PocketTTSError::processingFailed wraps every
    // failure, an empty recording included.
    static std::vector<float> loadAudio(const std::filesystem::path& file);

    static PocketTtsVoiceData cloneVoice(const std::filesystem::path& file, const host::ml::Model& encoder);
    // At least 1 s of mono 24 kHz samples; longer recordings are cut to 10 s, shorter
    // ones padded with silence. Keeps ceil(used samples / 1920) frames.
    static PocketTtsVoiceData cloneVoice(const std::vector<float>& samples, const host::ml::Model& encoder);

    // Writes the prompt atomically; a prompt that is not 1 to 125 whole frames is
    // refused (processingFailed) and nothing is written.
    static void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
    // A file of 1 to 125 frames of 4096 bytes (1 to 3 extra bytes ignored).
    static PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

    // frames x embDim floats of batch 0, frame-major, read through the array's strides
    // (float16 widened). Empty when those elements do not lie inside the array's storage.
    static std::vector<float> extractConditioning(const host::ml::MultiArray& array, std::int64_t frames,
                                                  std::int64_t embDim);
};

}  // namespace sonavera
