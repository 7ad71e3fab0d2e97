/*
 * Turns languages and speakers into codes, indices and names by position in fixed tables. It also
 * builds each MagpieError with its code, its arguments as payload text and a readable message.
 * Lookups index by enum value, so each table must stay in enum order.
 */
#include "Sonavera/TTS/Magpie/MagpieTypes.hpp"

namespace sonavera {

namespace {
// rawValue(german) reads index 2, "de"; mandarin is plain "zh" here.
constexpr std::array<std::string_view, 8> languageCodes = {"en", "es", "de", "fr", "it", "vi", "zh", "hi"};
}  // namespace

std::string_view MagpieLanguages::rawValue(MagpieLanguage language) {
    return languageCodes[static_cast<std::size_t>(language)];
}

std::optional<MagpieLanguage> MagpieLanguages::fromRawValue(std::string_view code) {
    for (std::size_t i = 0; i < languageCodes.size(); ++i) {
        if (languageCodes[i] == code) {
            // fromRawValue("fr") matches index 3 and returns allCases[3], french; "FR" or "en-US"
            // give nullopt.
            return allCases[i];
        }
    }
    return std::nullopt;
}

std::optional<MagpieSpeaker> MagpieSpeakers::fromRawValue(std::int64_t index) {
    // fromRawValue(4) gives leo; -1 and 5 give nullopt rather than an out-of-range enum.
    if (index < 0 || index >= static_cast<std::int64_t>(allCases.size())) {
        return std::nullopt;
    }
    return allCases[static_cast<std::size_t>(index)];
}

std::string_view MagpieSpeakers::displayName(MagpieSpeaker speaker) {
    // Indexed by enum value, so speaker 4 gets the fifth name.
    static constexpr std::array<std::string_view, 5> names = {"John", "Sofia", "Aria", "Jason", "Leo"};
    return names[static_cast<std::size_t>(speaker)];
}

double MagpieSynthesisResult::durationSeconds() const {
    if (sampleRate <= 0) {
        return 0;
    }
    // 44100 samples at 22050 Hz give 2.0 s.
    return static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
}

MagpieError MagpieError::modelFileNotFound(const std::string& name) {
    return {Code::modelFileNotFound, {name}, "Magpie model file not found: " + name};
}
MagpieError MagpieError::corruptedModel(const std::string& name, const std::string& underlying) {
    // Keeps both name and underlying detail in the payload; the message wraps the detail in
    // parentheses.
    return {Code::corruptedModel, {name, underlying}, "Magpie model appears corrupted: " + name + " (" + underlying + ")"};
}
MagpieError MagpieError::downloadFailed(const std::string& detail) {
    return {Code::downloadFailed, {detail}, "Magpie download failed: " + detail};
}
MagpieError MagpieError::invalidConstants(const std::string& detail) {
    return {Code::invalidConstants, {detail}, "Magpie constants invalid: " + detail};
}
MagpieError MagpieError::unsupportedLanguage(const std::string& code) {
    return {Code::unsupportedLanguage, {code}, "Magpie does not support language code: " + code};
}
MagpieError MagpieError::tokenizerDataMissing(const std::string& language, const std::string& file) {
    return {Code::tokenizerDataMissing, {language, file}, "Tokenizer data missing for " + language + ": " + file};
}
MagpieError MagpieError::textTooLong(std::int64_t tokenCount, std::int64_t maxLength) {
    // textTooLong(300, 256) carries the payload {"300", "256"} and the message "Text produced 300
    // tokens; Magpie accepts at most 256."
    return {Code::textTooLong,
            {std::to_string(tokenCount), std::to_string(maxLength)},
            "Text produced " + std::to_string(tokenCount) + " tokens; Magpie accepts at most " +
                std::to_string(maxLength) + "."};
}
MagpieError MagpieError::invalidNpyFile(const std::string& path, const std::string& reason) {
    return {Code::invalidNpyFile, {path, reason}, "Invalid .npy file at " + path + ": " + reason};
}
MagpieError MagpieError::inferenceFailed(const std::string& stage, const std::string& underlying) {
    return {Code::inferenceFailed, {stage, underlying}, "Magpie " + stage + " inference failed: " + underlying};
}
MagpieError MagpieError::invalidSpeakerIndex(std::int64_t index) {
    // The range in the message is fixed text, not read from the speaker count.
    return {Code::invalidSpeakerIndex,
            {std::to_string(index)},
            "Invalid Magpie speaker index " + std::to_string(index) + " (valid range: 0..<5)."};
}
MagpieError MagpieError::notInitialized() {
    // The only error with an empty payload.
    return {Code::notInitialized, {}, "Magpie TTS manager has not been initialized. Call initialize() first."};
}

}  // namespace sonavera
