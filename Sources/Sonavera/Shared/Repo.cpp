/*
 * Maps each Repo case to a constant row found by its enum value. The rows must therefore stay in
 * the enum's declaration order and number caseCount. Every accessor reads that row. rawValue
 * prefixes the owner, and remotePath keeps the name up to its first slash. subPath turns an empty
 * field into nullopt. folderName uses the row's folder or derives one from the name. fromRawValue
 * searches the rows linearly.
 */
#include "Sonavera/Shared/Repo.hpp"

#include <utility>

namespace sonavera {

namespace {

// Ends in a slash so names join to it directly.
constexpr std::string_view owner = "Orlimar/";

struct RepoRow {
    std::string_view name;
    std::string_view subPath;     // empty: the whole repository
    std::string_view folderName;  // empty: the name without every "-coreml"
};

// Aggregate initialisation rejects more than caseCount rows; fewer would leave trailing rows with
// empty strings.
constexpr std::array<RepoRow, Repo::caseCount> rows = {{
    {"silero-vad-coreml", "", ""},
    {"parakeet-tdt-0.6b-v3-coreml", "", ""},
    {"parakeet-tdt-0.6b-v2-coreml", "", ""},
    {"parakeet-ctc-110m-coreml", "", "parakeet-ctc-110m-coreml"},
    {"parakeet-ctc-0.6b-coreml", "", "parakeet-ctc-0.6b-coreml"},
    {"parakeet-ctc-0.6b-zh-cn-coreml", "", "parakeet-ctc-zh-cn"},
    {"sensevoice-small-coreml", "", ""},
    {"paraformer-large-zh-coreml", "", ""},
    {"parakeet-0.6b-ja-coreml", "", "parakeet-ja"},
    {"parakeet-realtime-eou-120m-coreml/160ms", "160ms", "parakeet-eou-streaming/160ms"},
    {"parakeet-realtime-eou-120m-coreml/320ms", "320ms", "parakeet-eou-streaming/320ms"},
    {"parakeet-realtime-eou-120m-coreml/1280ms", "1280ms", "parakeet-eou-streaming/1280ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/2240ms", "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/1120ms", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/560ms", "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {"Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "", "nemotron-multilingual"},
    {"speaker-diarization-coreml", "", ""},
    {"kokoro-82m-coreml", "", "kokoro"},
    {"kokoro-82m-coreml/ANE", "ANE", "kokoro-82m-coreml/ANE"},
    {"kokoro-82m-coreml/ANE-zh", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {"diar-streaming-sortformer-coreml", "", "sortformer"},
    {"ls-eend-coreml/optimized/ami", "optimized/ami", "ls-eend/ami"},
    {"ls-eend-coreml/optimized/ch", "optimized/ch", "ls-eend/ch"},
    {"ls-eend-coreml/optimized/dih2", "optimized/dih2", "ls-eend/dih2"},
    {"ls-eend-coreml/optimized/dih3", "optimized/dih3", "ls-eend/dih3"},
    {"pocket-tts-coreml", "", ""},
    {"qwen3-asr-0.6b-coreml/f32", "f32", ""},
    {"qwen3-asr-0.6b-coreml/int8", "int8", ""},
    {"charsiu-g2p-byt5-coreml", "", ""},
    {"parakeet-tdt-ctc-110m-coreml", "", "parakeet-tdt-ctc-110m"},
    {"cohere-transcribe-03-2026-coreml/q8", "q8", "cohere-transcribe/q8"},
    {"magpie-tts-multilingual-357m-coreml", "", "magpie-tts"},
    {"StyleTTS-2-coreml/iteration_3/compiled", "iteration_3/compiled", "styletts2"},
    {"supertonic-3-coreml", "", "supertonic-3"},
}};

// Expands the index pack 0...N-1 into one Repo per case at compile time.
template <std::size_t... Index>
constexpr std::array<Repo, sizeof...(Index)> makeAllCases(std::index_sequence<Index...>) {
    return {Repo(static_cast<Repo::Case>(Index))...};
}

constexpr std::array<Repo, Repo::caseCount> allRepos = makeAllCases(std::make_index_sequence<Repo::caseCount>());

const RepoRow& row(Repo repo) { return rows[repo.value()]; }

}  // namespace

const std::array<Repo, Repo::caseCount>& Repo::allCases() { return allRepos; }

std::optional<Repo> Repo::fromRawValue(std::string_view rawValue) {
    // substr clips at the end, so a shorter input such as "" compares unequal and gives nullopt
    // instead of throwing.
    if (rawValue.substr(0, owner.size()) != owner) return std::nullopt;
    const std::string_view name = rawValue.substr(owner.size());
    for (std::size_t i = 0; i < caseCount; ++i) {
        // Whole-name match only: the owner plus "pocket-tts-coreml" gives pocketTts, while a name
        // with an extra segment gives nothing.
        if (rows[i].name == name) return Repo(static_cast<Case>(i));
    }
    return std::nullopt;
}

std::string Repo::rawValue() const { return std::string(owner) + std::string(name()); }

std::string_view Repo::name() const { return row(*this).name; }

std::string Repo::remotePath() const {
    const std::string_view full = name();
    // Without a slash, find gives npos and substr keeps the whole name;
    // "ls-eend-coreml/optimized/ami" gives the owner plus "ls-eend-coreml".
    return std::string(owner) + std::string(full.substr(0, full.find('/')));
}

std::optional<std::string_view> Repo::subPath() const {
    const std::string_view path = row(*this).subPath;
    if (path.empty()) return std::nullopt;
    return path;
}

std::string Repo::folderName() const {
    if (!row(*this).folderName.empty()) return std::string(row(*this).folderName);
    std::string folder(name());
    constexpr std::string_view suffix = "-coreml";
    // The search resumes at `at` because the text after an erase shifts into that spot;
    // "pocket-tts-coreml" becomes "pocket-tts" and "qwen3-asr-0.6b-coreml/f32" becomes
    // "qwen3-asr-0.6b/f32".
    for (std::size_t at = folder.find(suffix); at != std::string::npos; at = folder.find(suffix, at)) {
        folder.erase(at, suffix.size());
    }
    return folder;
}

}  // namespace sonavera
