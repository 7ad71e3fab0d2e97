/*
 * Reads and writes the Supertonic-3 geometry JSON, and names the quantization and vector-estimator
 * variants. fromJSON takes four required integers from the "ae" and "ttl" objects and rejects
 * values below 1 or products that would overflow. Quantizations convert to and from their raw
 * strings. The estimator choice becomes a download tag and a model file name.
 */
#include "Sonavera/TTS/Supertonic3/Assets/Supertonic3Config.hpp"

#include "Sonavera/Shared/JSONFields.hpp"
#include "Sonavera/Shared/ModelNames.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <stdexcept>

namespace sonavera {

namespace {

// Fetches a required integer and rejects anything below 1, naming the key in the message, e.g.
// "ae.sample_rate must be positive, got 0".
std::int64_t positive(const nlohmann::json& object, std::string_view key, std::string_view owner) {
    const std::int64_t value = jsonfields::integer(jsonfields::required(object, key));
    if (value < 1) {
        throw std::invalid_argument(std::string(owner) + "." + std::string(key) + " must be positive, got " +
                                    std::to_string(value));
    }
    return value;
}

// b is at least 1 here (from positive()), so the division cannot be by zero. With a = 4e18 and b =
// 3, max/3 is about 3.07e18, so the check fails before a*b can overflow.
bool productFits(std::int64_t a, std::int64_t b) { return a <= std::numeric_limits<std::int64_t>::max() / b; }

}  // namespace

Supertonic3Config Supertonic3Config::fromJSON(std::string_view text) {
    const nlohmann::json json = nlohmann::json::parse(text);
    const nlohmann::json& ae = jsonfields::required(json, "ae");
    const nlohmann::json& ttl = jsonfields::required(json, "ttl");
    Supertonic3Config config;
    config.ae.sampleRate = positive(ae, "sample_rate", "ae");
    config.ae.baseChunkSize = positive(ae, "base_chunk_size", "ae");
    config.ttl.chunkCompressFactor = positive(ttl, "chunk_compress_factor", "ttl");
    config.ttl.latentDim = positive(ttl, "latent_dim", "ttl");
    // Only the two products the header calls latent geometry are checked: base chunk times
    // compress factor, and latent dim times compress factor.
    if (!productFits(config.ae.baseChunkSize, config.ttl.chunkCompressFactor) ||
        !productFits(config.ttl.latentDim, config.ttl.chunkCompressFactor)) {
        throw std::invalid_argument("latent geometry overflows a 64-bit integer");
    }
    return config;
}

std::string Supertonic3Config::toJSON() const {
    const nlohmann::json json{
        {"ae", {{"sample_rate", ae.sampleRate}, {"base_chunk_size", ae.baseChunkSize}}},
        {"ttl", {{"chunk_compress_factor", ttl.chunkCompressFactor}, {"latent_dim", ttl.latentDim}}}};
    return json.dump();
}

const std::array<Supertonic3Quantization, 3>& Supertonic3Quantization::allCases() {
    // The array's order is the order fromRawValue tries the cases in.
    static constexpr std::array<Supertonic3Quantization, 3> cases{int8, int6, int4};
    return cases;
}

std::optional<Supertonic3Quantization> Supertonic3Quantization::fromRawValue(std::string_view text) {
    for (const Supertonic3Quantization q : allCases()) {
        if (q.rawValue() == text) return q;
    }
    return std::nullopt;
}

std::string_view Supertonic3Quantization::rawValue() const {
    switch (case_) {
        case int8: return "int8";
        case int6: return "int6";
        // int4 falls through to the return after the switch, so every path returns a string.
        case int4: break;
    }
    return "int4";
}

std::optional<std::string> Supertonic3VectorEstimator::downloadVariant() const {
    // quantization_ is set by the dynamic and aneBucketed factories, the only kinds that
    // dereference it. For example, dynamic(int8) gives "dyn-int8".
    switch (kind_) {
        case Kind::dynamic: return "dyn-" + std::string(quantization_->rawValue());
        case Kind::aneBucketed: return "ane-" + std::string(quantization_->rawValue());
        case Kind::fp16Dynamic: break;
    }
    return std::nullopt;
}

std::string Supertonic3VectorEstimator::modelFile(std::optional<int> bucket) const {
    // fp16Dynamic passes neither a quantization nor a bucket. For the other kinds, the bucket is
    // forwarded only when bucketed, and a dynamic estimator ignores it.
    if (kind_ == Kind::fp16Dynamic) return ModelNames::Supertonic3::vectorEstimatorFileFor(std::nullopt, std::nullopt);
    return ModelNames::Supertonic3::vectorEstimatorFileFor(quantization_->rawValue(),
                                                          kind_ == Kind::aneBucketed ? bucket : std::nullopt);
}

}  // namespace sonavera
