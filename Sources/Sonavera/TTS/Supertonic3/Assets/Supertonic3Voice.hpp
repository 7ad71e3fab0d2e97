#pragma once

// The ten built-in voices and voice styles: the JSON document a style is stored in and
// the flattened form every synthesis request carries.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

class Supertonic3Voice {
public:
    enum Case { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };

    constexpr Supertonic3Voice(Case value) : case_(value) {}

    static const std::array<Supertonic3Voice, 10>& allCases();
    static constexpr Supertonic3Voice defaultVoice() { return m1; }
    // Exactly "F1" ... "M5".
    static std::optional<Supertonic3Voice> fromRawValue(std::string_view text);
    // The name upper-cased (full Unicode mapping), then matched: "m3" and "M3" give m3.
    static std::optional<Supertonic3Voice> fromName(std::string_view name);

    constexpr Case value() const { return case_; }
    std::string_view rawValue() const;
    // "voice_styles/" + raw value + ".json", relative to the repository folder.
    std::string fileName() const;

    friend constexpr bool operator==(Supertonic3Voice a, Supertonic3Voice b) { return a.case_ == b.case_; }

private:
    Case case_;
};

// The voice-style document: {"style_ttl": Component, "style_dp": Component}, each
// component {"data": [[[numbers]]], "dims": [integers], "type": string}, every key
// required, other keys ignored.
struct Supertonic3VoiceStyleData {
    struct Component {
        // Only the order of the values counts, not how they are grouped.
        std::vector<std::vector<std::vector<float>>> data;
        std::vector<std::int64_t> dims;
        std::string type;  // kept, never interpreted
        friend bool operator==(const Component&, const Component&) = default;
    };

    Component styleTtl;
    Component styleDp;

    // Throws the JSON library's error (or std::out_of_range for a number no 32-bit float
    // holds) when the document does not decode.
    static Supertonic3VoiceStyleData fromJSON(std::string_view text);
    std::string toJSON() const;

    friend bool operator==(const Supertonic3VoiceStyleData&, const Supertonic3VoiceStyleData&) = default;
};

struct Supertonic3VoiceStyle {
    std::string name;
    std::vector<float> ttlValues;
    std::vector<std::int64_t> ttlDims;
    std::vector<float> dpValues;
    std::vector<std::int64_t> dpDims;

    // Reads a voice-style document: the dims must be [1, 50, 256] and [1, 8, 16]
    // (voiceStyleShapeMismatch, "style_ttl" first); the values are flattened without
    // counting them, which inference checks. The name is the file name without its last
    // extension. Throws Supertonic3Error::voiceStyleLoadFailed when the file cannot be
    // read or decoded ("decode: " + the reason).
    static Supertonic3VoiceStyle load(const std::filesystem::path& file);

    friend bool operator==(const Supertonic3VoiceStyle&, const Supertonic3VoiceStyle&) = default;
};

}  // namespace sonavera
