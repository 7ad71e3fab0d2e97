#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kestovy {

// Where the samples of an uncompressed WAV or CAF file lie and how they are stored,
// read from the container's own chunks so that frame counts and windows are exact.
// Internal to the readers of this module.
struct PCMFileLayout {
    enum class SampleEncoding { unsigned8, signed8, signed16, signed24, signed32, float32, float64 };

    double sampleRate = 0;
    std::int64_t channelCount = 0;
    std::int64_t bitsPerChannel = 0;  // as the container reports it
    SampleEncoding encoding = SampleEncoding::signed16;
    bool bigEndian = false;
    std::int64_t dataOffset = 0;  // of the first sample byte
    std::int64_t bytesPerFrame = 0;
    std::int64_t frameCount = 0;  // whole frames present in the file

    std::int64_t bytesPerSample() const noexcept { return bytesPerFrame / channelCount; }
};

// The most channels a file may have; more is treated as damage, since every read
// buffer grows with the channel count.
inline constexpr std::int64_t maximumReadableChannelCount = 256;

// The sample rates a file may have: what the decoders and our writers handle. Outside
// it a header is treated as damage: a tiny rate turns every per-second measure into
// one entry per frame, a huge one overflows frame counts.
inline constexpr double minimumReadableSampleRate = 1000;
inline constexpr double maximumReadableSampleRate = 768000;

inline bool isReadableSampleRate(double sampleRate) {
    return sampleRate >= minimumReadableSampleRate && sampleRate <= maximumReadableSampleRate;
}

// Chunk walks stop after this many chunks: real files have a handful before the
// samples, and a file of endless empty chunks is not worth walking.
inline constexpr int maximumWalkedChunkCount = 4096;

// How a file's layout was found.
enum class PCMLayoutOutcome {
    parsed,     // an uncompressed WAV or CAF file: `layout` is set
    notPCM,     // another container, or a WAV/CAF holding a codec we leave to the decoder
    malformed,  // a WAV or CAF file whose structure is damaged or truncated
};

struct PCMLayoutResult {
    PCMLayoutOutcome outcome = PCMLayoutOutcome::notPCM;
    std::optional<PCMFileLayout> layout;
};

// Random access to the bytes of a file. Returns the bytes read into `buffer`
// (fewer only at the end of the file); throws on an I/O error.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::int64_t size() const = 0;
    virtual std::int64_t readAt(std::int64_t offset, std::span<std::uint8_t> buffer) const = 0;
};

// Reads only headers and chunk headers; chunk walking stops after a bounded number of
// chunks and never trusts a size that points outside the file (a data chunk that
// claims more than the file holds, or CAF's "to the end of the file", ends at the
// last whole frame present).
PCMLayoutResult parsePCMFileLayout(const ByteSource& source);

// Converts `frameCount` stored frames in `bytes` into one float sequence per channel
// (integers scaled by 2^(bits-1), unsigned 8-bit centred first), writing at each
// channel's `outputOffset`.
void decodePCMFrames(const PCMFileLayout& layout, std::span<const std::uint8_t> bytes, std::int64_t frameCount,
                     std::span<float* const> channels, std::int64_t outputOffset);

}  // namespace kestovy
