#pragma once

// The six streaming model variants (three end-of-utterance, three English Nemotron), what
// each answers, and the factory that builds a ready-to-load recogniser for one.

#include "Host/ML/Model.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Sonavera/Shared/Repo.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sonavera {

class StreamingModelVariant {
public:
    enum Case : std::uint8_t {
        parakeetEou160ms,
        parakeetEou320ms,
        parakeetEou1280ms,
        nemotron2240ms,
        nemotron1120ms,
        nemotron560ms,
    };
    enum class EngineFamily { parakeetEou, nemotron };

    constexpr StreamingModelVariant(Case value) : case_(value) {}
    static constexpr std::array<Case, 6> allCases() {
        return {parakeetEou160ms, parakeetEou320ms, parakeetEou1280ms, nemotron2240ms, nemotron1120ms, nemotron560ms};
    }
    // Exactly one of the six raw values ("parakeet-eou-160ms", ..., "nemotron-560ms").
    static std::optional<StreamingModelVariant> fromRawValue(std::string_view rawValue);

    constexpr Case value() const { return case_; }
    std::string_view rawValue() const;
    std::string displayName() const;  // "Parakeet EOU 120M (160ms)", "Nemotron 0.6B (2240ms)"
    EngineFamily engineFamily() const;
    Repo repo() const;
    // Exactly one of the two is present, as the family tells.
    std::optional<StreamingChunkSize> eouChunkSize() const;
    std::optional<NemotronChunkSize> nemotronChunkSize() const;

    // A new recogniser with no models loaded, for loadModels(): the end-of-utterance one
    // with a 1,280 ms debounce and no feature capture, or the Nemotron one for the chunk
    // size. Without a configuration, a plain default configuration. Never throws.
    std::unique_ptr<StreamingAsrManager> createManager(
        std::optional<host::ml::ModelConfiguration> configuration = std::nullopt) const;

    friend constexpr bool operator==(StreamingModelVariant a, StreamingModelVariant b) { return a.case_ == b.case_; }

private:
    Case case_;
};

std::string_view rawValue(StreamingModelVariant::EngineFamily family);  // "parakeet-eou", "nemotron"
std::optional<StreamingModelVariant::EngineFamily> streamingEngineFamilyFromRawValue(std::string_view rawValue);

}  // namespace sonavera

template <>
struct std::hash<sonavera::StreamingModelVariant> {
    std::size_t operator()(sonavera::StreamingModelVariant variant) const noexcept {
        return std::hash<int>{}(variant.value());
    }
};
