#pragma once

// The vocabulary every synthesis engine shares: the common error, the engines, the
// compute-unit presets, the recommended voice and the one cache root of all synthesis
// models and assets.

#include "Host/ML/Model.hpp"

#include <array>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sonavera {

class TTSError : public std::exception {
public:
    enum class Code { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    static TTSError downloadFailed(std::string message) { return {Code::downloadFailed, std::move(message)}; }
    static TTSError corruptedModel(std::string name) { return {Code::corruptedModel, std::move(name)}; }
    static TTSError modelNotFound(std::string name) { return {Code::modelNotFound, std::move(name)}; }
    static TTSError processingFailed(std::string message) { return {Code::processingFailed, std::move(message)}; }

    Code code() const noexcept { return code_; }
    const std::string& payload() const noexcept { return payload_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    TTSError(Code code, std::string payload);

    Code code_;
    std::string payload_;
    std::string description_;
};

enum class TtsBackend { pocketTts, zuradiDur, styletts2, supertonic3 };

class TtsComputeUnitPreset {
public:
    enum Case { defaultPreset, allAne, cpuAndGpu, cpuOnly };

    constexpr TtsComputeUnitPreset(Case value) : case_(value) {}

    static const std::array<TtsComputeUnitPreset, 4>& allCases();
    // One of the accepted command-line forms after full lower-casing (no trimming).
    static std::optional<TtsComputeUnitPreset> fromCLIValue(std::string_view text);
    // Exactly one of the raw values, case-sensitive.
    static std::optional<TtsComputeUnitPreset> fromRawValue(std::string_view text);

    constexpr Case value() const { return case_; }
    std::string_view rawValue() const;
    std::string_view cliValue() const;
    // One compute-unit setting for every model of an engine; none for the default,
    // which leaves each engine its own per-model choice.
    std::optional<host::ml::ComputeUnits> uniformUnits() const;

    friend constexpr bool operator==(TtsComputeUnitPreset a, TtsComputeUnitPreset b) { return a.case_ == b.case_; }

private:
    Case case_;
};

struct TtsConstants {
    static constexpr std::string_view recommendedVoice = "af_heart";
};

struct TtsCacheDirectory {
    // "$XDG_CACHE_HOME/sonavera" (default ~/.cache/sonavera), created with its parents
    // when nothing exists there; every call checks again. Throws
    // std::filesystem::filesystem_error when it cannot be created, or when there is no
    // cache or home folder at all.
    static std::filesystem::path ensure();
};

}  // namespace sonavera
