#pragma once

// Helpers for the tests of the ALAC writer, the M4A export, the playback mix and the
// transcoder.

#include "Host/Media/AudioEncoder.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kestovy::test {

// What the ALAC writer stores for x: x × 32768 rounded half away from zero, clamped
// to 16 bits; not finite → 0.
std::int16_t alacStoredSample(float x);

// Names in `folder` that look like our hidden temporary files ("." … ".tmp.m4a").
std::vector<std::string> temporaryFiles(const std::filesystem::path& folder);

// An MPEG-4 file with a short video track and no audio.
void writeVideoOnlyFile(const std::filesystem::path& path);

// Encoders that fail on purpose, as a full disk or a broken encoder would.
struct FailingEncoders {
    enum class When { creating, creatingUnsupported, onWrite, onFinish };
    When when = When::onWrite;
    int writesBeforeFailure = 1;  // onWrite: successful writes before the failing one
    int created = 0;

    // A factory that makes real encoders wrapped to fail as configured.
    host::AudioEncoderFactory factory();
};

// Root mean square of the samples of channel `channel` in [startFrame, endFrame) of a
// decoded file.
double rms(const std::vector<std::vector<float>>& channels, std::size_t channel, std::int64_t startFrame,
           std::int64_t endFrame);

// Every sample of a file as our decoder delivers it, per channel.
std::vector<std::vector<float>> decodeAll(const std::filesystem::path& path, double* sampleRate = nullptr);

}  // namespace kestovy::test
