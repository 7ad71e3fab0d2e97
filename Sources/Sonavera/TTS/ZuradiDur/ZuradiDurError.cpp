/*
 * Builds every ZuradiDurError from its code and a readable message that embeds the caller's
 * details. It also defines the variant's list of cases and its parse from a raw name. The
 * factories are the only way to make an error, since the constructor is private.
 */
#include "Sonavera/TTS/ZuradiDur/ZuradiDurError.hpp"

#include "Sonavera/TTS/ZuradiDur/ZuradiDurConstants.hpp"

namespace sonavera {

const std::array<ZuradiDurVariant, 2>& ZuradiDurVariant::allCases() {
    // Function-local static, built once on first call; the order is english then mandarin.
    static const std::array<ZuradiDurVariant, 2> cases{english, mandarin};
    return cases;
}

std::optional<ZuradiDurVariant> ZuradiDurVariant::fromRawValue(std::string_view rawValue) {
    // Exact, case-sensitive match, so "English" or " english" yields nullopt.
    if (rawValue == "english") return ZuradiDurVariant(english);
    if (rawValue == "mandarin") return ZuradiDurVariant(mandarin);
    return std::nullopt;
}

ZuradiDurError ZuradiDurError::modelNotLoaded(const std::string& name) {
    // The name is whatever resource was asked for, such as a stage's bundle name passed by the
    // model store.
    return {Code::modelNotLoaded, "ZuradiDur model '" + name + "' not loaded. Call initialize() first."};
}
ZuradiDurError ZuradiDurError::downloadFailed(const std::string& message) {
    return {Code::downloadFailed, "ZuradiDur download failed: " + message};
}
ZuradiDurError ZuradiDurError::vocabMissing(const std::filesystem::path& file) {
    return {Code::vocabMissing, "ZuradiDur vocab.json not found at " + file.string() + "."};
}
ZuradiDurError ZuradiDurError::vocabParseFailed(const std::filesystem::path& file, const std::string& message) {
    return {Code::vocabParseFailed, "ZuradiDur vocab.json at " + file.string() + " is malformed: " + message};
}
ZuradiDurError ZuradiDurError::voicePackMissing(const std::filesystem::path& file) {
    return {Code::voicePackMissing, "ZuradiDur voice pack not found at " + file.string() + "."};
}
ZuradiDurError ZuradiDurError::invalidVoicePack(const std::string& message) {
    return {Code::invalidVoicePack, "ZuradiDur voice pack is invalid: " + message};
}
ZuradiDurError ZuradiDurError::phonemeSequenceTooLong(std::int64_t count) {
    // The text states the 510 limit that ZuradiDurConstants::maxPhonemeLength holds; the count is
    // whatever the caller measured.
    return {Code::phonemeSequenceTooLong,
            "ZuradiDur phoneme sequence has " + std::to_string(count) + " characters (max 510)."};
}
ZuradiDurError ZuradiDurError::inputProcessingFailed(const std::string& message) {
    return {Code::inputProcessingFailed, "ZuradiDur input processing failed: " + message};
}
ZuradiDurError ZuradiDurError::acousticFramesExceedCap(std::int64_t have, std::int64_t cap) {
    // Example: have 2400 and cap 2000 give "ZuradiDur PostAlbert produced T_a=2400 frames >
    // MAX_FRAMES=2000. Chunk the input."
    return {Code::acousticFramesExceedCap, "ZuradiDur PostAlbert produced T_a=" + std::to_string(have) +
                                               " frames > MAX_FRAMES=" + std::to_string(cap) + ". Chunk the input."};
}
ZuradiDurError ZuradiDurError::predictionFailed(const std::string& stage, const std::exception& underlying) {
    // Only the underlying error's what() text is kept; its type and any code it carried are lost.
    return {Code::predictionFailed, "ZuradiDur stage '" + stage + "' failed: " + underlying.what()};
}
ZuradiDurError ZuradiDurError::unexpectedOutputShape(const std::string& stage, const std::string& expected,
                                                     const std::string& got) {
    return {Code::unexpectedOutputShape, "ZuradiDur stage '" + stage + "' returned unexpected shape (expected " +
                                             expected + ", got " + got + ")."};
}
ZuradiDurError ZuradiDurError::audioConversionFailed(const std::string& message) {
    return {Code::audioConversionFailed, "ZuradiDur audio conversion failed: " + message};
}

}  // namespace sonavera
