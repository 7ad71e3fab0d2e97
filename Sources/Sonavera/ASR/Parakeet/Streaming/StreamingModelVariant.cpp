/*
 * Maps each of the six variant cases to its raw string, display name, engine family, chunk size
 * and model repo, and builds the matching recogniser. The two chunk-size accessors decide
 * everything else: engineFamily and repo both depend on whether eouChunkSize is present, and
 * createManager picks its recogniser class the same way.
 */
#include "Sonavera/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"

#include "Sonavera/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

namespace sonavera {

std::optional<StreamingModelVariant> StreamingModelVariant::fromRawValue(std::string_view rawValue) {
    // A linear scan compares against rawValue() of each case, so the match is exact and
    // case-sensitive; "Nemotron-560ms" yields nullopt.
    for (const Case c : allCases()) {
        if (StreamingModelVariant(c).rawValue() == rawValue) return StreamingModelVariant(c);
    }
    return std::nullopt;
}

std::string_view StreamingModelVariant::rawValue() const {
    switch (case_) {
        case parakeetEou160ms: return "parakeet-eou-160ms";
        case parakeetEou320ms: return "parakeet-eou-320ms";
        case parakeetEou1280ms: return "parakeet-eou-1280ms";
        case nemotron2240ms: return "nemotron-2240ms";
        case nemotron1120ms: return "nemotron-1120ms";
        case nemotron560ms: return "nemotron-560ms";
    }
    // Reached only for a case_ outside the six enumerators, and gives an empty view.
    return {};
}

std::string StreamingModelVariant::displayName() const {
    switch (case_) {
        case parakeetEou160ms: return "Parakeet EOU 120M (160ms)";
        case parakeetEou320ms: return "Parakeet EOU 120M (320ms)";
        case parakeetEou1280ms: return "Parakeet EOU 120M (1280ms)";
        case nemotron2240ms: return "Nemotron 0.6B (2240ms)";
        case nemotron1120ms: return "Nemotron 0.6B (1120ms)";
        case nemotron560ms: return "Nemotron 0.6B (560ms)";
    }
    return {};
}

StreamingModelVariant::EngineFamily StreamingModelVariant::engineFamily() const {
    // Every case without an EOU chunk size has a Nemotron one, so a missing EOU size means
    // Nemotron.
    return eouChunkSize() ? EngineFamily::parakeetEou : EngineFamily::nemotron;
}

std::optional<StreamingChunkSize> StreamingModelVariant::eouChunkSize() const {
    switch (case_) {
        case parakeetEou160ms: return StreamingChunkSize::ms160;
        case parakeetEou320ms: return StreamingChunkSize::ms320;
        case parakeetEou1280ms: return StreamingChunkSize::ms1280;
        default: return std::nullopt;
    }
}

std::optional<NemotronChunkSize> StreamingModelVariant::nemotronChunkSize() const {
    switch (case_) {
        case nemotron2240ms: return NemotronChunkSize::ms2240;
        case nemotron1120ms: return NemotronChunkSize::ms1120;
        case nemotron560ms: return NemotronChunkSize::ms560;
        default: return std::nullopt;
    }
}

Repo StreamingModelVariant::repo() const {
    if (const auto eou = eouChunkSize()) return eou->repo();
    // Here eouChunkSize is absent, and each of the three remaining enumerators has a Nemotron
    // size, so the dereference has a value for them.
    return nemotronChunkSize()->repo();
}

std::unique_ptr<StreamingAsrManager> StreamingModelVariant::createManager(
    std::optional<host::ml::ModelConfiguration> configuration) const {
    // A missing configuration becomes a value-initialised ModelConfiguration.
    const host::ml::ModelConfiguration chosen = configuration.value_or(host::ml::ModelConfiguration{});
    if (const auto eou = eouChunkSize()) {
        // 1280 is the end-of-utterance debounce in milliseconds, and false turns feature capture
        // off.
        return std::make_unique<StreamingEouAsrManager>(chosen, *eou, 1280, false);
    }
    // The Nemotron recogniser receives the optional chunk size unchanged; it holds a value for
    // every Nemotron case.
    return std::make_unique<StreamingNemotronAsrManager>(chosen, nemotronChunkSize());
}

std::string_view rawValue(StreamingModelVariant::EngineFamily family) {
    return family == StreamingModelVariant::EngineFamily::parakeetEou ? "parakeet-eou" : "nemotron";
}

std::optional<StreamingModelVariant::EngineFamily> streamingEngineFamilyFromRawValue(std::string_view rawValue) {
    // An exact, case-sensitive match against the strings that rawValue(EngineFamily) returns.
    if (rawValue == "parakeet-eou") return StreamingModelVariant::EngineFamily::parakeetEou;
    if (rawValue == "nemotron") return StreamingModelVariant::EngineFamily::nemotron;
    return std::nullopt;
}

}  // namespace sonavera
