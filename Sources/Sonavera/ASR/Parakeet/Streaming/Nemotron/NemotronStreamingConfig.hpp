#pragma once

// The English Nemotron streaming models: the three chunk lengths they are exported for,
// and the model dimensions read from a variant's "metadata.json".

#include "Sonavera/Shared/Repo.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

class NemotronChunkSize {
public:
    enum Case : std::int32_t { ms2240 = 2240, ms1120 = 1120, ms560 = 560 };

    constexpr NemotronChunkSize(Case value) : case_(value) {}
    // Exactly 2240, 1120 or 560.
    static std::optional<NemotronChunkSize> fromRawValue(std::int64_t rawValue);
    static constexpr std::array<Case, 3> allCases() { return {ms2240, ms1120, ms560}; }

    constexpr Case value() const { return case_; }
    constexpr std::int32_t rawValue() const { return case_; }
    Repo repo() const;                // nemotronStreaming2240 / 1120 / 560
    std::string subdirectory() const;  // "nemotron_coreml_2240ms"

    friend constexpr bool operator==(NemotronChunkSize a, NemotronChunkSize b) { return a.case_ == b.case_; }

private:
    Case case_;
};

struct NemotronStreamingConfig {
    std::int64_t sampleRate = 16000;
    std::int64_t melFeatures = 128;
    std::int64_t chunkMelFrames = 224;   // new mel frames per chunk
    std::int64_t chunkMs = 2240;
    std::int64_t preEncodeCache = 9;     // mel frames carried from the previous chunk
    std::int64_t totalMelFrames = 233;   // carried plus new, what the encoder receives
    std::int64_t vocabSize = 1024;
    std::int64_t blankIdx = 1024;
    std::int64_t encoderDim = 1024;
    std::int64_t decoderHidden = 640;
    std::int64_t decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape{1, 24, 70, 1024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};

    // The 2240 ms model's figures.
    NemotronStreamingConfig() = default;

    // Reads a "metadata.json". Each key absent or unusable (not a number with an exact
    // integer value; for the shapes, not an array of such numbers) takes its fallback,
    // which for the chunk figures are the 1120 ms model's (112, 1120, 121). The file comes
    // with a download, so the values that size arrays and loops are checked: throws
    // ASRError(processingFailed) for a top level that is not an object ("Invalid
    // metadata.json format"), fewer than 1 chunk, mel or decoder units, a negative
    // carried-frame count or fewer total frames than carried ones, a shape that is empty
    // or has a dimension below 1, or an array it implies of more than 2^28 elements.
    // A file that is not JSON gives the same error with the parser's reason in brackets.
    // The file is read as a ModelFile (no FIFO wait, no symbolic link, at most 64 MiB);
    // read failures throw host::FileSystemError.
    explicit NemotronStreamingConfig(const std::filesystem::path& metadataFile);

    // Samples of 16 kHz audio per chunk: one mel frame is 160 samples.
    std::int64_t chunkSamples() const { return chunkMelFrames * 160; }

    friend bool operator==(const NemotronStreamingConfig&, const NemotronStreamingConfig&) = default;
};

// Reading of the Nemotron metadata files, shared with the multilingual configuration.
namespace NemotronMetadata {

// The whole file parsed; ASRError(processingFailed) with `invalidFormatMessage` when the
// top level is not an object, followed by the parser's reason when it is not JSON;
// host::FileSystemError when it cannot be read as a ModelFile.
nlohmann::json readObject(const std::filesystem::path& file, std::string_view invalidFormatMessage);
// The member as an integer when it is a number with an exact 64-bit integer value.
std::optional<std::int64_t> integer(const nlohmann::json& object, std::string_view key);
// The member as integers when it is an array of such numbers, each one.
std::optional<std::vector<std::int64_t>> integers(const nlohmann::json& object, std::string_view key);
// Elements of an array of that shape; nullopt when a dimension is below 1 or the
// product passes 2^28 (or when the shape is empty).
std::optional<std::int64_t> checkedElementCount(const std::vector<std::int64_t>& shape);
inline constexpr std::int64_t maxArrayElements = std::int64_t{1} << 28;

}  // namespace NemotronMetadata

}  // namespace sonavera

template <>
struct std::hash<sonavera::NemotronChunkSize> {
    std::size_t operator()(sonavera::NemotronChunkSize size) const noexcept { return std::hash<int>{}(size.value()); }
};
