// Every embedding with its cluster, as one JSON array.
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Sonavera/Shared/JSONFields.hpp"

#include <nlohmann/json.hpp>

namespace sonavera {

// Records follow the order of `embeddings`, and the two vectors are paired by index. Record i
// takes assignments[i] as its cluster, or -1 when `assignments` is shorter, and extra assignments
// are never read. Times and vector values go through the jsonfields helpers rather than straight
// into the JSON.
void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<std::int64_t>& assignments, const std::string& path,
                                              const AppLogger& logger) {
    nlohmann::json records = nlohmann::json::array();
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const TimedEmbedding& e = embeddings[i];
        nlohmann::json embedding256 = nlohmann::json::array();
        for (const float v : e.embedding256) embedding256.push_back(jsonfields::floatValue(v));
        nlohmann::json rho128 = nlohmann::json::array();
        for (const double v : e.rho128) rho128.push_back(jsonfields::doubleValue(v));
        records.push_back({
            {"chunkIndex", e.chunkIndex},
            {"speakerIndex", e.speakerIndex},
            {"startFrame", e.startFrame},
            {"endFrame", e.endFrame},
            {"startTime", jsonfields::doubleValue(e.startTime)},
            {"endTime", jsonfields::doubleValue(e.endTime)},
            {"embedding256", std::move(embedding256)},
            {"rho128", std::move(rho128)},
            {"cluster", i < assignments.size() ? assignments[i] : std::int64_t{-1}},
        });
    }
    // The array is serialized once and written whole with mode 0644 (owner read-write, everyone
    // else read-only). The logged count includes records whose cluster is -1.
    host::writeFileAtomically(std::filesystem::path(path), records.dump(), 0644);
    logger.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

}  // namespace sonavera
