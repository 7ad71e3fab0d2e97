#pragma once

// The one decode loop behind whole-file conversion and the disk-backed sources: decodes
// a file block by block, averages its channels and, when the file's rate differs from the
// target, changes the rate continuously across blocks (the filter state runs on), so the
// result is that of one conversion over the whole file with bounded memory.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace host {
class AudioDecoder;
class AudioResampler;
}  // namespace host

namespace sonavera {

class MonoAudioReader {
public:
    // Throws host::MediaError when no converter can be made for the rates.
    MonoAudioReader(host::AudioDecoder& decoder, double targetRate, std::int64_t blockFrames);
    ~MonoAudioReader();
    MonoAudioReader(const MonoAudioReader&) = delete;
    MonoAudioReader& operator=(const MonoAudioReader&) = delete;

    // Hands every converted block to `sink` (blocks may be empty) until the file ends,
    // then the samples the rate converter still held. Returns the frames decoded. Read
    // and decode failures are host::MediaError, unchanged.
    std::int64_t run(const std::function<void(std::span<const float>)>& sink);

private:
    host::AudioDecoder& decoder_;
    std::int64_t blockFrames_;
    std::unique_ptr<host::AudioResampler> resampler_;
    std::vector<std::vector<float>> channels_;
    std::vector<float> mono_;
    std::vector<float> output_;
};

}  // namespace sonavera
