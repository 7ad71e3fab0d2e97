#pragma once

// The model geometry read from "tts.json", and the caller's choice of vector-estimator
// model, which decides what the downloader fetches and what the store loads.

#include "Sonavera/TTS/Supertonic3/Supertonic3Constants.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonavera {

struct Supertonic3Config {
    struct AEConfig {
        std::int64_t sampleRate = Supertonic3Constants::sampleRate;
        std::int64_t baseChunkSize = Supertonic3Constants::baseChunkSize;
        friend bool operator==(const AEConfig&, const AEConfig&) = default;
    };
    struct TTLConfig {
        std::int64_t chunkCompressFactor = Supertonic3Constants::chunkCompressFactor;
        std::int64_t latentDim = Supertonic3Constants::latentDim;
        friend bool operator==(const TTLConfig&, const TTLConfig&) = default;
    };

    AEConfig ae;
    TTLConfig ttl;

    static constexpr Supertonic3Config defaults() { return {}; }

    // {"ae": {"sample_rate", "base_chunk_size"}, "ttl": {"chunk_compress_factor",
    // "latent_dim"}}, every key required, other keys ignored. Throws the JSON library's
    // error for malformed JSON, a missing key or a value that is not an integer, and
    // std::invalid_argument for a value below 1 (each divides a length) or geometry whose
    // products overflow: such a file is no more usable than an undecodable one.
    static Supertonic3Config fromJSON(std::string_view text);
    std::string toJSON() const;

    friend bool operator==(const Supertonic3Config&, const Supertonic3Config&) = default;
};

class Supertonic3Quantization {
public:
    enum Case { int8, int6, int4 };

    constexpr Supertonic3Quantization(Case value) : case_(value) {}

    static const std::array<Supertonic3Quantization, 3>& allCases();
    // Exactly "int8", "int6" or "int4".
    static std::optional<Supertonic3Quantization> fromRawValue(std::string_view text);

    constexpr Case value() const { return case_; }
    std::string_view rawValue() const;

    friend constexpr bool operator==(Supertonic3Quantization a, Supertonic3Quantization b) { return a.case_ == b.case_; }

private:
    Case case_;
};

class Supertonic3VectorEstimator {
public:
    enum class Kind { dynamic, aneBucketed, fp16Dynamic };

    // One quantized model for any latent length.
    static Supertonic3VectorEstimator dynamic(Supertonic3Quantization quantization) {
        return {Kind::dynamic, quantization};
    }
    // One fixed-length quantized model per bucket of ModelNames::Supertonic3::aneBuckets.
    static Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization quantization) {
        return {Kind::aneBucketed, quantization};
    }
    static Supertonic3VectorEstimator fp16Dynamic() { return {Kind::fp16Dynamic, std::nullopt}; }
    static Supertonic3VectorEstimator defaultOption() { return fp16Dynamic(); }

    Kind kind() const { return kind_; }
    std::optional<Supertonic3Quantization> quantization() const { return quantization_; }
    // "dyn-int8", "ane-int4", ...; none for fp16Dynamic.
    std::optional<std::string> downloadVariant() const;
    // The model folder of the single estimator (dynamic, fp16Dynamic) or of one bucket
    // (aneBucketed), relative to the repository folder.
    std::string modelFile(std::optional<int> bucket = std::nullopt) const;

    friend bool operator==(const Supertonic3VectorEstimator&, const Supertonic3VectorEstimator&) = default;

private:
    Supertonic3VectorEstimator(Kind kind, std::optional<Supertonic3Quantization> quantization)
        : kind_(kind), quantization_(quantization) {}

    Kind kind_;
    std::optional<Supertonic3Quantization> quantization_;
};

}  // namespace sonavera
