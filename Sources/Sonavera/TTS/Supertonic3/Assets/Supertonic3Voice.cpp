/*
 * Maps the ten voice cases to their names and file paths, and reads voice-style documents.
 * `component` walks "data" as three nested arrays, narrowing each number to float, then reads
 * "dims" and "type"; `componentJSON` writes the same layout back. `load` reads the file with a
 * size cap and decodes it, wrapping a failure at either step in voiceStyleLoadFailed. It then
 * checks both components' dims against the constants and flattens each component's data into one
 * contiguous vector for inference.
 */
#include "Sonavera/TTS/Supertonic3/Assets/Supertonic3Voice.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Text/Text.hpp"
#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/Shared/JSONFields.hpp"
#include "Sonavera/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Sonavera/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonavera/Shared/ModelFile.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

namespace sonavera {

namespace {

using Component = Supertonic3VoiceStyleData::Component;

// Returns the same value once it is known to be an array, because range-for would otherwise also
// iterate a JSON object. Error 302 is the library's own type-error code, so callers see the usual
// exception type.
const nlohmann::json& array(const nlohmann::json& value) {
    if (!value.is_array()) {
        throw nlohmann::json::type_error::create(302, "type must be array, but is " + std::string(value.type_name()),
                                                 &value);
    }
    return value;
}

// Values beyond float range, for example 1e39, become infinite when narrowed and are refused.
// Values within range are only rounded.
float single(const nlohmann::json& value) {
    const double number = jsonfields::number(value);
    const auto narrowed = static_cast<float>(number);
    if (!std::isfinite(narrowed)) {
        throw std::out_of_range("number " + value.dump() + " does not fit a 32-bit float");
    }
    return narrowed;
}

// Rows of different lengths are accepted, since only the order of the values is used later.
Component component(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json& json = jsonfields::required(object, key);
    Component c;
    for (const nlohmann::json& plane : array(jsonfields::required(json, "data"))) {
        auto& rows = c.data.emplace_back();
        for (const nlohmann::json& row : array(plane)) {
            auto& values = rows.emplace_back();
            // The row is checked to be an array before the loop below iterates it.
            values.reserve(array(row).size());
            for (const nlohmann::json& value : row) values.push_back(single(value));
        }
    }
    for (const nlohmann::json& dim : array(jsonfields::required(json, "dims"))) c.dims.push_back(jsonfields::integer(dim));
    c.type = jsonfields::string(jsonfields::required(json, "type"));
    return c;
}

nlohmann::json componentJSON(const Component& c) {
    nlohmann::json data = nlohmann::json::array();
    for (const auto& plane : c.data) {
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& row : plane) {
            nlohmann::json values = nlohmann::json::array();
            for (const float value : row) values.push_back(jsonfields::floatValue(value));
            rows.push_back(std::move(values));
        }
        data.push_back(std::move(rows));
    }
    return {{"data", std::move(data)}, {"dims", c.dims}, {"type", c.type}};
}

// Called once the dims are checked, so their product is small.
std::vector<float> flattened(const Component& c) {
    // The product of the dims, for example 1*50*256 = 12800, is only a reserve hint. The values
    // appended are whatever the data holds, which may be more or fewer.
    std::size_t count = 1;
    for (const std::int64_t d : c.dims) count *= static_cast<std::size_t>(d);
    std::vector<float> values;
    values.reserve(count);
    for (const auto& plane : c.data) {
        for (const auto& row : plane) values.insert(values.end(), row.begin(), row.end());
    }
    return values;
}

// The whole vector is compared, so a difference in rank fails just like a wrong size.
void checkDims(const Component& c, const char* name, std::vector<std::int64_t> expected) {
    if (c.dims != expected) throw Supertonic3Error::voiceStyleShapeMismatch(name, expected, c.dims);
}

}  // namespace

// This order must match the Case enum and the raw-name table in `rawValue`, because `rawValue`
// indexes that table by the case value.
const std::array<Supertonic3Voice, 10>& Supertonic3Voice::allCases() {
    static constexpr std::array<Supertonic3Voice, 10> cases{f1, f2, f3, f4, f5, m1, m2, m3, m4, m5};
    return cases;
}

// A linear, case-sensitive scan of the ten names; "f3" gives nullopt here, while `fromName`
// upper-cases it first.
std::optional<Supertonic3Voice> Supertonic3Voice::fromRawValue(std::string_view text) {
    for (const Supertonic3Voice voice : allCases()) {
        if (voice.rawValue() == text) return voice;
    }
    return std::nullopt;
}

std::optional<Supertonic3Voice> Supertonic3Voice::fromName(std::string_view name) {
    return fromRawValue(host::Text::uppercased(name));
}

std::string_view Supertonic3Voice::rawValue() const {
    static constexpr std::array<std::string_view, 10> raw{"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"};
    // Indexes by the enumerator's position, so the case must be one of the ten enumerators.
    return raw[static_cast<std::size_t>(case_)];
}

std::string Supertonic3Voice::fileName() const { return "voice_styles/" + std::string(rawValue()) + ".json"; }

// `parse` throws on malformed text. Brace-init lists evaluate left to right, so an error in
// "style_ttl" is the one reported when both components are bad.
Supertonic3VoiceStyleData Supertonic3VoiceStyleData::fromJSON(std::string_view text) {
    const nlohmann::json json = nlohmann::json::parse(text);
    return {component(json, "style_ttl"), component(json, "style_dp")};
}

std::string Supertonic3VoiceStyleData::toJSON() const {
    const nlohmann::json json{{"style_ttl", componentJSON(styleTtl)}, {"style_dp", componentJSON(styleDp)}};
    return json.dump();
}

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& file) {
    std::string contents;
    try {
        // Any exception from the capped read is rewrapped with the file's path.
        contents = ModelFile::readWhole(file, ModelFileLimits::textBytes);
    } catch (...) {
        throw Supertonic3Error::voiceStyleLoadFailed(file.string(), localizedDescription(std::current_exception()));
    }
    Supertonic3VoiceStyleData data;
    try {
        data = Supertonic3VoiceStyleData::fromJSON(contents);
    } catch (...) {
        throw Supertonic3Error::voiceStyleLoadFailed(file.string(),
                                                     "decode: " + localizedDescription(std::current_exception()));
    }
    using C = Supertonic3Constants;
    // "style_ttl" is checked first, so when both shapes are wrong only its mismatch is reported;
    // this error is not wrapped in voiceStyleLoadFailed.
    checkDims(data.styleTtl, "style_ttl", {1, C::ttlStyleTokens, C::ttlStyleDim});
    checkDims(data.styleDp, "style_dp", {1, C::dpStyleTokens, C::dpStyleDim});
    // The name comes from stem(), which drops only the last extension: "F3.json" gives "F3" and
    // "a.b.json" gives "a.b".
    return {file.stem().string(), flattened(data.styleTtl), data.styleTtl.dims, flattened(data.styleDp),
            data.styleDp.dims};
}

}  // namespace sonavera
