#pragma once

// The output names of a conditioning or FlowLM model, found by the exact shape of each
// output and put into layer order, so no cache or state name is written into the code.

#include "Host/ML/ModelDescription.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::ml {
class Model;
}

namespace sonavera {

struct PocketTtsLayerKeys {
    enum class ModelKind { conditioning, flowlm };

    class DiscoveryError : public std::exception {
    public:
        enum class Case { shapeMismatch, positionMismatch, missingFlowLMOutputs };

        static DiscoveryError shapeMismatch(std::string modelName, std::int64_t expectedLayers,
                                            std::int64_t actualCaches);
        static DiscoveryError positionMismatch(std::string modelName, std::int64_t cacheCount,
                                               std::int64_t positionCount);
        static DiscoveryError missingFlowLMOutputs(std::string modelName, bool hasTransformer, bool hasEos);

        Case errorCase() const noexcept { return case_; }
        const std::string& modelName() const noexcept { return modelName_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        DiscoveryError(Case errorCase, std::string modelName, std::string description)
            : case_(errorCase), modelName_(std::move(modelName)), description_(std::move(description)) {}
        Case case_;
        std::string modelName_;
        std::string description_;
    };

    std::vector<std::string> cacheKeys;     // element i: layer i's [2, 1, 512, 16, 64] cache
    std::vector<std::string> positionKeys;  // element i: layer i's [1] position
    std::optional<std::string> transformerOut;  // [1, 1, 1024], FlowLM only
    std::optional<std::string> eosLogit;        // [1, 1, 1], FlowLM only

    friend bool operator==(const PocketTtsLayerKeys&, const PocketTtsLayerKeys&) = default;

    // Caches are ordered by the number after "new_cache_" ((N - 1) / 2 is the layer),
    // positions by their trailing number; names without a number last, ties by name.
    // Throws DiscoveryError when the counts differ from expectedLayers or a FlowLM model
    // lacks its two extra outputs; modelName only names the model in messages.
    static PocketTtsLayerKeys discover(const host::ml::ModelDescription& description, ModelKind kind,
                                       std::int64_t expectedLayers, const std::string& modelName);
    static PocketTtsLayerKeys discover(const host::ml::Model& model, ModelKind kind, std::int64_t expectedLayers,
                                       const std::string& modelName);

    // The layer of a "new_cache_<N>_..." name, or none.
    static std::optional<std::int64_t> cacheLayerIndex(std::string_view name);
    // The number the name ends with (ASCII digits; other numeric characters end the
    // run but make it unreadable), or none.
    static std::optional<std::int64_t> trailingNumber(std::string_view name);
    // Stable order by key, names without one last, equal keys by name.
    static void sortByKey(std::vector<std::string>& names,
                          std::optional<std::int64_t> (*key)(std::string_view name));
};

}  // namespace sonavera
