/*
 * Loads the four networks and the PLDA psi vector used by offline diarization. load goes through
 * DownloadUtils in two batches, segmentation, embedding and PLDA rho on all compute units and then
 * fbank on the CPU only, and turns any missing or null entry into modelNotLoaded with the
 * network's short name. loadDirect reads the same files straight from a folder with the same split
 * of units. Both read psi through loadPLDAPsi, which finds the parameter JSON, Base64-decodes its
 * psi tensor and reads little-endian 32-bit floats, and both record the elapsed time as
 * compilationDuration.
 */
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Text/NumberText.hpp"
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/ModelFile.hpp"
#include "Sonavera/Shared/ModelNames.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"
#include "Sonavera/Shared/Repo.hpp"
#include "Sonavera/Shared/SystemInfo.hpp"

#include <nlohmann/json.hpp>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace sonavera {

namespace {

namespace names = ModelNames::OfflineDiarizer;

// The size cap handed to readRegularFile for the parameter JSON: 16 << 20 bytes, that is 16 MiB.
constexpr std::uintmax_t maximumParameterFileSize = 16u << 20;

const AppLogger& modelsLogger() {
    static const AppLogger logger("OfflineDiarizerModels");
    return logger;
}

// Standard Base64 with characters outside the alphabet skipped; nullopt when the
// characters left end in a lone sextet (no whole byte can come of it).
std::optional<std::string> decodeBase64(const std::string& text) {
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3 + 3);
    // Only the low bits that are not yet emitted matter; higher bits shifted past 32 are lost
    // harmlessly because each byte is masked out below.
    std::uint32_t accumulator = 0;
    int bits = 0;
    int sextets = 0;
    for (const char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '+') value = 62;
        else if (c == '/') value = 63;
        else if (c == '=') break;
        else continue;
        ++sextets;
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        // Each sextet adds 6 bits and a byte comes out once 8 are waiting: 4 sextets give 24 bits
        // and 3 bytes, 3 give 2 bytes with 2 bits left over and dropped, 2 give 1 byte.
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
        }
    }
    // A remainder of one sextet holds only 6 bits, too few for a byte, so the text is rejected.
    if (sextets % 4 == 1) return std::nullopt;
    return bytes;
}

std::shared_ptr<host::ml::Model> take(std::map<std::string, std::shared_ptr<host::ml::Model>>& models,
                                      std::string_view file, std::string_view shortName) {
    const auto found = models.find(std::string(file));
    // An entry that is present but holds a null model also counts as not loaded.
    if (found == models.end() || !found->second)
        throw OfflineDiarizationError::modelNotLoaded(std::string(shortName));
    return found->second;
}

}  // namespace

std::filesystem::path OfflineDiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt);
}

// The configuration argument is unused: each network's compute units are fixed below.
OfflineDiarizerModels OfflineDiarizerModels::load(std::optional<std::filesystem::path> from,
                                                  std::optional<host::ml::ModelConfiguration> /*configuration*/,
                                                  const DownloadUtils::ProgressHandler& progressHandler,
                                                  std::stop_token stopToken) {
    const AppLogger& logger = modelsLogger();
    const std::filesystem::path folder = from ? *from : defaultModelsDirectory();
    logger.info("Loading offline diarization models from " + folder.string());
    const auto start = std::chrono::steady_clock::now();
    static const AppLogger downloadLogger("DownloadUtils");
    SystemInfo::logOnce(downloadLogger);

    OfflineDiarizerModels set;
    {
        // The map lives only in this block; the set keeps its own shared pointers to the models it
        // takes.
        auto models = DownloadUtils::loadModels(
            Repo::diarizer,
            {std::string(names::segmentationFile), std::string(names::embeddingFile), std::string(names::pldaRhoFile)},
            folder, host::ml::ComputeUnits::all, "offline", progressHandler, stopToken);
        set.segmentationModel = take(models, names::segmentationFile, names::segmentation);
        set.embeddingModel = take(models, names::embeddingFile, names::embedding);
        set.pldaRhoModel = take(models, names::pldaRhoFile, names::pldaRho);
    }
    SystemInfo::logOnce(downloadLogger);
    {
        auto models = DownloadUtils::loadModels(Repo::diarizer, {std::string(names::fbankFile)}, folder,
                                                host::ml::ComputeUnits::cpuOnly, "offline", progressHandler,
                                                stopToken);
        set.fbankModel = take(models, names::fbankFile, names::fbank);
    }
    set.pldaPsi = loadPLDAPsi(folder);
    set.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger.info("Offline diarization models ready (compile: " + host::Text::formatFixed(set.compilationDuration, 3) +
                "s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)");
    return set;
}

OfflineDiarizerModels OfflineDiarizerModels::loadDirect(const std::filesystem::path& folder) {
    const AppLogger& logger = modelsLogger();
    logger.info("Loading offline diarization models directly from " + folder.string());
    const auto start = std::chrono::steady_clock::now();
    const auto bundle = [&](std::string_view file, host::ml::ComputeUnits units) {
        host::ml::ModelConfiguration configuration;
        configuration.computeUnits = units;
        return host::ml::Model::load(folder / file, configuration);
    };
    OfflineDiarizerModels set;
    set.segmentationModel = bundle(names::segmentationFile, host::ml::ComputeUnits::all);
    set.embeddingModel = bundle(names::embeddingFile, host::ml::ComputeUnits::all);
    set.pldaRhoModel = bundle(names::pldaRhoFile, host::ml::ComputeUnits::all);
    set.fbankModel = bundle(names::fbankFile, host::ml::ComputeUnits::cpuOnly);
    set.pldaPsi = loadPLDAPsi(folder);
    set.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return set;
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const std::filesystem::path& folder) {
    const std::string file(names::pldaParameters);
    // The first candidate that exists wins, so a file directly in the folder shadows those in the
    // subfolders.
    const std::filesystem::path candidates[] = {
        folder / file,
        folder / "speaker-diarization" / file,
        folder / "speaker-diarization-coreml" / file,
        folder / "speaker-diarization-offline" / file,
    };
    const std::filesystem::path* chosen = nullptr;
    for (const auto& candidate : candidates) {
        // The first candidate for which fileStatusNoFollow reports a status is chosen.
        if (host::fileStatusNoFollow(candidate)) {
            chosen = &candidate;
            break;
        }
    }
    if (!chosen) throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + folder.string());

    const auto fail = [] { return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters"); };
    nlohmann::json document;
    std::string why;
    // Unreadable JSON and every missing or mistyped key below give the same decode error.
    if (!parseModelJSON(host::readRegularFile(*chosen, maximumParameterFileSize), document, why)) throw fail();
    if (!document.is_object()) throw fail();
    const auto tensors = document.find("tensors");
    if (tensors == document.end() || !tensors->is_object()) throw fail();
    const auto psi = tensors->find("psi");
    if (psi == tensors->end() || !psi->is_object()) throw fail();
    const auto data = psi->find("data_base64");
    if (data == psi->end() || !data->is_string()) throw fail();
    const auto bytes = decodeBase64(data->get<std::string>());
    if (!bytes) throw fail();
    // Fewer than 4 bytes cannot hold one float.
    if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");

    // One value per whole 4-byte word; 1 to 3 trailing bytes are ignored, so 10 bytes give 2
    // values.
    std::vector<double> values(bytes->size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t word;
        std::memcpy(&word, bytes->data() + 4 * i, 4);
        // The tensor is stored little-endian, so words are byte-swapped only on big-endian hosts.
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
        const float value = std::bit_cast<float>(word);
        // A single NaN or infinity rejects the whole tensor.
        if (!std::isfinite(value)) throw fail();
        values[i] = value;
    }
    return values;
}

}  // namespace sonavera
