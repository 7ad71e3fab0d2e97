#pragma once

// Dimensions and prompt tables of the multilingual Nemotron streaming model, read from
// its folder's "metadata.json".

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

struct NemotronMultilingualStreamingConfig {
    std::int64_t sampleRate = 16000;
    std::int64_t melFeatures = 128;
    std::int64_t chunkMelFrames = 112;
    std::int64_t chunkMs = 1120;
    std::int64_t preEncodeCache = 9;
    std::int64_t totalMelFrames = 121;
    std::int64_t vocabSize = 13087;
    std::int64_t blankIdx = 13087;
    std::int64_t encoderDim = 1024;
    std::int64_t decoderHidden = 640;
    std::int64_t decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape{1, 24, 56, 1024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};
    std::int64_t numPrompts = 128;
    std::int64_t defaultPromptId = 101;
    std::map<std::string, std::int64_t> promptDictionary{{"auto", 101}};
    std::set<std::int64_t> langTagTokenIds;

    // The built-in defaults.
    NemotronMultilingualStreamingConfig() = default;

    // Reads a metadata file. A key that is absent or of another type takes its fallback:
    // "chunk_ms" falls back to chunkMelFrames x 10, "total_mel_frames" to
    // chunkMelFrames + 9 and "blank_idx" to the "vocab_size" read. Throws the read error
    // (host::FileSystemError), the JSON parser's error, or
    // ASRError::processingFailed("Invalid multilingual metadata.json format") when the
    // top level is not an object.
    static NemotronMultilingualStreamingConfig fromFile(const std::filesystem::path& file);

    // 16 kHz samples per chunk.
    std::int64_t chunkSamples() const { return chunkMelFrames * 160; }

    // The prompt for a language code: the code as given, with "_" as "-", as
    // "lower-UPPER" of its two parts, as its lower-cased first part; else defaultPromptId
    // (also for no code or an empty one).
    std::int64_t promptId(std::optional<std::string_view> language) const;

    friend bool operator==(const NemotronMultilingualStreamingConfig&,
                           const NemotronMultilingualStreamingConfig&) = default;
};

}  // namespace sonavera
