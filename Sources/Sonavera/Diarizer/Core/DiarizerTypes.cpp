/*
 * Holds the pipeline timing record and the per-chunk embedding record, each with JSON output and
 * strict JSON input. PipelineTimings fixes its two totals at construction, then reports stage
 * shares and the slowest stage over six stages. The stage names and the stages() array must stay
 * in the same order. Decoding parses the text, requires a JSON object and fetches every field
 * through jsonfields. Library parse and type errors are turned into std::invalid_argument.
 */
#include "Sonavera/Diarizer/Core/DiarizerTypes.hpp"

#include "Sonavera/Shared/JSONFields.hpp"

#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace sonavera {

namespace {

using nlohmann::ordered_json;

// Index i here names element i of stages(). Reordering one without the other mislabels percentages
// and the bottleneck.
constexpr const char* stageNames[6] = {"Model Compilation",    "Audio Loading",      "Segmentation",
                                       "Embedding Extraction", "Speaker Clustering", "Post Processing"};

std::array<double, 6> stages(const PipelineTimings& t) {
    return {t.modelCompilationSeconds, t.audioLoadingSeconds,      t.segmentationSeconds,
            t.embeddingExtractionSeconds, t.speakerClusteringSeconds, t.postProcessingSeconds};
}

template <class Decode>
auto decodeStrictly(std::string_view json, Decode decode) {
    try {
        const nlohmann::json object = nlohmann::json::parse(json);
        if (!object.is_object()) throw std::invalid_argument("not an object");
        return decode(object);
    } catch (const nlohmann::json::exception& error) {
        throw std::invalid_argument(error.what());
    }
}

// Fetches a required field and also insists that it is an array, which the element loops below
// depend on.
const nlohmann::json& requiredArray(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json& value = jsonfields::required(object, key);
    if (!value.is_array()) throw std::invalid_argument(std::string(key) + " is not an array");
    return value;
}

}  // namespace

// Inference covers only segmentation, embedding and clustering. For stages 1, 0, 2, 3, 0.5 and 0,
// inference is 5.5 and processing is 6.5.
PipelineTimings::PipelineTimings(double modelCompilation, double audioLoading, double segmentation,
                                 double embeddingExtraction, double speakerClustering, double postProcessing)
    : modelCompilationSeconds(modelCompilation), audioLoadingSeconds(audioLoading),
      segmentationSeconds(segmentation), embeddingExtractionSeconds(embeddingExtraction),
      speakerClusteringSeconds(speakerClustering), postProcessingSeconds(postProcessing),
      totalInferenceSeconds(segmentation + embeddingExtraction + speakerClustering),
      totalProcessingSeconds(modelCompilation + audioLoading + segmentation + embeddingExtraction +
                             speakerClustering + postProcessing) {}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> result;
    // The negated test also returns an empty map for a zero, negative or NaN total, so the
    // division below never meets zero.
    if (!(totalProcessingSeconds > 0)) return result;
    const auto values = stages(*this);
    // With the example above, segmentation takes 2 / 6.5 × 100 ≈ 30.8 percent.
    for (std::size_t i = 0; i < values.size(); ++i) result[stageNames[i]] = values[i] / totalProcessingSeconds * 100;
    return result;
}

std::string PipelineTimings::bottleneckStage() const {
    const auto values = stages(*this);
    std::size_t best = 0;
    // Only a strictly larger value replaces the best, so ties and all-zero timings go to the
    // earliest stage, and a NaN stage never wins.
    for (std::size_t i = 1; i < values.size(); ++i)
        if (values[i] > values[best]) best = i;
    return stageNames[best];
}

std::string PipelineTimings::toJSON() const {
    // ordered_json writes the keys in insertion order.
    ordered_json object;
    object["modelCompilationSeconds"] = modelCompilationSeconds;
    object["audioLoadingSeconds"] = audioLoadingSeconds;
    object["segmentationSeconds"] = segmentationSeconds;
    object["embeddingExtractionSeconds"] = embeddingExtractionSeconds;
    object["speakerClusteringSeconds"] = speakerClusteringSeconds;
    object["postProcessingSeconds"] = postProcessingSeconds;
    object["totalInferenceSeconds"] = totalInferenceSeconds;
    object["totalProcessingSeconds"] = totalProcessingSeconds;
    return object.dump();
}

PipelineTimings PipelineTimings::fromJSON(std::string_view json) {
    // The totals are read as stored, not recomputed, so they can disagree with the stage values.
    return decodeStrictly(json, [](const nlohmann::json& o) {
        using jsonfields::number;
        using jsonfields::required;
        PipelineTimings t;
        t.modelCompilationSeconds = number(required(o, "modelCompilationSeconds"));
        t.audioLoadingSeconds = number(required(o, "audioLoadingSeconds"));
        t.segmentationSeconds = number(required(o, "segmentationSeconds"));
        t.embeddingExtractionSeconds = number(required(o, "embeddingExtractionSeconds"));
        t.speakerClusteringSeconds = number(required(o, "speakerClusteringSeconds"));
        t.postProcessingSeconds = number(required(o, "postProcessingSeconds"));
        t.totalInferenceSeconds = number(required(o, "totalInferenceSeconds"));
        t.totalProcessingSeconds = number(required(o, "totalProcessingSeconds"));
        return t;
    });
}

std::string ChunkEmbedding::toJSON() const {
    ordered_json object;
    object["speakerId"] = speakerId;
    object["chunkIndex"] = chunkIndex;
    object["speakerIndex"] = speakerIndex;
    object["startTimeSeconds"] = startTimeSeconds;
    object["endTimeSeconds"] = endTimeSeconds;
    ordered_json values = ordered_json::array();
    for (float v : embedding256) values.push_back(jsonfields::floatValue(v).get<double>());
    object["embedding256"] = std::move(values);
    object["rho128"] = rho128;
    return object.dump();
}

ChunkEmbedding ChunkEmbedding::fromJSON(std::string_view json) {
    return decodeStrictly(json, [](const nlohmann::json& o) {
        using namespace jsonfields;
        ChunkEmbedding c;
        c.speakerId = string(required(o, "speakerId"));
        c.chunkIndex = integer(required(o, "chunkIndex"));
        c.speakerIndex = integer(required(o, "speakerIndex"));
        c.startTimeSeconds = number(required(o, "startTimeSeconds"));
        c.endTimeSeconds = number(required(o, "endTimeSeconds"));
        // Both arrays are appended element by element, and their lengths are not checked against
        // 256 or 128 here.
        for (const auto& v : requiredArray(o, "embedding256")) c.embedding256.push_back(number32(v));
        for (const auto& v : requiredArray(o, "rho128")) c.rho128.push_back(number(v));
        return c;
    });
}

}  // namespace sonavera
