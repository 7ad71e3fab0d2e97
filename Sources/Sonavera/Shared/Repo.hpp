#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonavera {

// The model repositories of the library on the model hub, one case per variant.
//   rawValue    "Orlimar/" + name, e.g. "Orlimar/kokoro-82m-coreml/ANE"
//   remotePath  the hub repository: "Orlimar/" + the first segment of name
//   subPath     the folder inside the hub repository holding the variant, if any
//   folderName  the variant's folder in the local model cache (may hold "/")
class Repo {
public:
    enum Case : std::uint8_t {
        vad,
        parakeetV3,
        parakeetV2,
        parakeetCtc110m,
        parakeetCtc06b,
        parakeetCtcZhCn,
        senseVoiceSmall,
        paraformerLargeZh,
        parakeetJa,
        parakeetEou160,
        parakeetEou320,
        parakeetEou1280,
        nemotronStreaming2240,
        nemotronStreaming1120,
        nemotronStreaming560,
        nemotronMultilingual,
        diarizer,
        kokoro,
        zuradiDur,
        zuradiDurZh,
        sortformer,
        lseendAmi,
        lseendCallHome,
        lseendDihard2,
        lseendDihard3,
        pocketTts,
        qwen3Asr,
        qwen3AsrInt8,
        multilingualG2p,
        parakeetTdtCtc110m,
        cohereTranscribeCoreml,
        magpieTts,
        styletts2,
        supertonic3,
    };
    static constexpr std::size_t caseCount = 34;

    constexpr Repo(Case value) : case_(value) {}

    // Every case in declaration order.
    static const std::array<Repo, caseCount>& allCases();
    // Exactly one of the 34 raw values, compared case-sensitively; else nullopt.
    static std::optional<Repo> fromRawValue(std::string_view rawValue);

    constexpr Case value() const { return case_; }
    std::string rawValue() const;
    std::string_view name() const;
    std::string remotePath() const;
    std::optional<std::string_view> subPath() const;
    std::string folderName() const;

    friend constexpr bool operator==(Repo a, Repo b) { return a.case_ == b.case_; }
    friend constexpr bool operator==(Repo a, Case b) { return a.case_ == b; }

private:
    Case case_;
};

}  // namespace sonavera

template <>
struct std::hash<sonavera::Repo> {
    std::size_t operator()(sonavera::Repo repo) const noexcept { return std::hash<int>{}(repo.value()); }
};
