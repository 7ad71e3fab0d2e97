/*
 * Implements the shared synthesis error, the compute-unit preset lookups and the cache root. Each
 * preset's raw value, command-line value and accepted command-line spellings sit in one row of
 * presetRows, and every preset lookup reads that table, either by index or by scanning it. An
 * error's message is built once, when the error is constructed, from its code and payload.
 */
#include "Sonavera/TTS/Shared/TtsShared.hpp"

#include "Host/FileSystem/AppFolders.hpp"
#include "Host/Text/Text.hpp"

#include <system_error>

namespace sonavera {

namespace {

// Builds the text that what() returns; modelNotFound with payload "x" gives "Model x not found".
// The final return is reached only for a value outside the four named codes.
std::string describe(TTSError::Code code, const std::string& payload) {
    switch (code) {
        case TTSError::Code::downloadFailed:
            return "Download failed: " + payload;
        case TTSError::Code::corruptedModel:
            return "Model " + payload + " is corrupted";
        case TTSError::Code::modelNotFound:
            return "Model " + payload + " not found";
        case TTSError::Code::processingFailed:
            return "Processing failed: " + payload;
    }
    return payload;
}

// rawValue is matched case-sensitively, cliValue is what cliValue() reports, and forms holds the
// lower-case command-line inputs accepted, padded with empty strings.
struct PresetRow {
    TtsComputeUnitPreset::Case value;
    std::string_view rawValue;
    std::string_view cliValue;
    std::array<std::string_view, 3> forms;
};

constexpr std::array<PresetRow, 4> presetRows{{
    {TtsComputeUnitPreset::defaultPreset, "default", "default", {"default", "", ""}},
    {TtsComputeUnitPreset::allAne, "allAne", "all-ane", {"all-ane", "ane", "neural-engine"}},
    {TtsComputeUnitPreset::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", {"cpu-and-gpu", "cpuandgpu", "gpu"}},
    {TtsComputeUnitPreset::cpuOnly, "cpuOnly", "cpu-only", {"cpu-only", "cpu", "cpuonly"}},
}};

// Indexes the table by the enum's numeric value, so presetRows must stay in the order of Case,
// defaultPreset first and cpuOnly last.
const PresetRow& rowOf(TtsComputeUnitPreset::Case value) { return presetRows[static_cast<std::size_t>(value)]; }

}  // namespace

// Members initialise in declaration order, so code_ and payload_ are set before describe reads
// them; description_ lives as long as the error, which keeps what()'s pointer valid.
TTSError::TTSError(Code code, std::string payload)
    : code_(code), payload_(std::move(payload)), description_(describe(code_, payload_)) {}

const std::array<TtsComputeUnitPreset, 4>& TtsComputeUnitPreset::allCases() {
    static const std::array<TtsComputeUnitPreset, 4> cases{defaultPreset, allAne, cpuAndGpu, cpuOnly};
    return cases;
}

// Input is lowered first, so "GPU" becomes "gpu" and matches cpuAndGpu's third form; empty input
// gives no preset, and the empty padding forms are skipped so they never match.
std::optional<TtsComputeUnitPreset> TtsComputeUnitPreset::fromCLIValue(std::string_view text) {
    const std::string lowered = host::Text::lowercased(text);
    if (lowered.empty()) return std::nullopt;
    for (const PresetRow& row : presetRows) {
        for (const std::string_view form : row.forms) {
            if (!form.empty() && form == lowered) return TtsComputeUnitPreset(row.value);
        }
    }
    return std::nullopt;
}

std::optional<TtsComputeUnitPreset> TtsComputeUnitPreset::fromRawValue(std::string_view text) {
    for (const PresetRow& row : presetRows) {
        if (row.rawValue == text) return TtsComputeUnitPreset(row.value);
    }
    return std::nullopt;
}

std::string_view TtsComputeUnitPreset::rawValue() const { return rowOf(case_).rawValue; }
std::string_view TtsComputeUnitPreset::cliValue() const { return rowOf(case_).cliValue; }

std::optional<host::ml::ComputeUnits> TtsComputeUnitPreset::uniformUnits() const {
    switch (case_) {
        case defaultPreset:
            return std::nullopt;
        case allAne:
            return host::ml::ComputeUnits::cpuAndNeuralEngine;
        case cpuAndGpu:
            return host::ml::ComputeUnits::cpuAndGPU;
        case cpuOnly:
            return host::ml::ComputeUnits::cpuOnly;
    }
    return std::nullopt;
}

std::filesystem::path TtsCacheDirectory::ensure() {
    const std::optional<std::filesystem::path> cache = host::cacheHomeDirectory();
    if (!cache) {
        throw std::filesystem::filesystem_error("No cache or home folder for the synthesis cache",
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    }
    const std::filesystem::path root = *cache / "sonavera";
    std::error_code error;
    // Anything at the path counts as present, as the engines expect; they fail later
    // on a plain file.
    if (!std::filesystem::exists(std::filesystem::symlink_status(root, error))) {
        // A failed status check reads as absent, so the creation attempt runs and, having no
        // error_code, reports any failure as std::filesystem::filesystem_error.
        std::filesystem::create_directories(root);
    }
    return root;
}

}  // namespace sonavera
