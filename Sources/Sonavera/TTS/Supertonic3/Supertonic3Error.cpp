/*
 * Factory functions for Supertonic3Error, each pairing one Code with a message that starts
 * "Supertonic3" and embeds the given names, paths or reasons. inferenceFailed and
 * invalidTensorShape carry the pipeline stage, so one message form reports any model or tensor
 * step. unsupportedLanguage lists every supported code, and voiceStyleShapeMismatch renders its
 * shapes with the same shapeText that the tensor code uses.
 */
#include "Sonavera/TTS/Supertonic3/Supertonic3Error.hpp"

#include "Host/ML/MultiArray.hpp"
#include "Sonavera/TTS/Supertonic3/Supertonic3Constants.hpp"

namespace sonavera {

using Code = Supertonic3Error::Code;

Supertonic3Error Supertonic3Error::modelFileNotFound(const std::string& name) {
    return {Code::modelFileNotFound, "Supertonic3 model file not found: " + name};
}

Supertonic3Error Supertonic3Error::corruptedModel(const std::string& name, const std::string& underlying) {
    return {Code::corruptedModel, "Supertonic3 model appears corrupted: " + name + " (" + underlying + ")"};
}

Supertonic3Error Supertonic3Error::downloadFailed(const std::string& message) {
    return {Code::downloadFailed, "Supertonic3 download failed: " + message};
}

Supertonic3Error Supertonic3Error::unsupportedLanguage(const std::string& language) {
    std::string available;
    // Joins Supertonic3Constants::availableLanguages with ", " in array order, so the list shown
    // matches what isAvailableLanguage accepts.
    for (const std::string_view code : Supertonic3Constants::availableLanguages) {
        if (!available.empty()) available += ", ";
        available += code;
    }
    return {Code::unsupportedLanguage, "Supertonic3 unsupported language '" + language + "'. Available: " + available};
}

Supertonic3Error Supertonic3Error::voiceStyleLoadFailed(const std::string& path, const std::string& underlying) {
    return {Code::voiceStyleLoadFailed, "Supertonic3 voice style load failed at " + path + ": " + underlying};
}

Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(const std::string& component,
                                                           const std::vector<std::int64_t>& expected,
                                                           const std::vector<std::int64_t>& got) {
    // expected and got are each rendered by host::ml::shapeText, so both shapes read in the same
    // form.
    return {Code::voiceStyleShapeMismatch, "Supertonic3 voice style " + component + " shape mismatch: expected " +
                                               host::ml::shapeText(expected) + ", got " + host::ml::shapeText(got)};
}

Supertonic3Error Supertonic3Error::unicodeIndexerLoadFailed(const std::string& message) {
    return {Code::unicodeIndexerLoadFailed, "Supertonic3 unicode_indexer.json load failed: " + message};
}

Supertonic3Error Supertonic3Error::configLoadFailed(const std::string& message) {
    return {Code::configLoadFailed, "Supertonic3 tts.json load failed: " + message};
}

// charCount 120 against 110 reads "Supertonic3 input chunk has 120 chars; max chunk length is
// 110."
Supertonic3Error Supertonic3Error::textTooLong(std::int64_t charCount, std::int64_t maxLength) {
    return {Code::textTooLong, "Supertonic3 input chunk has " + std::to_string(charCount) +
                                   " chars; max chunk length is " + std::to_string(maxLength) + "."};
}

// For stage "vocoder" and reason "missing 'wav' output", the text is "Supertonic3 vocoder
// inference failed: missing 'wav' output"; the synthesizer passes its stage names here.
Supertonic3Error Supertonic3Error::inferenceFailed(const std::string& stage, const std::string& underlying) {
    return {Code::inferenceFailed, "Supertonic3 " + stage + " inference failed: " + underlying};
}

Supertonic3Error Supertonic3Error::invalidTensorShape(const std::string& stage, const std::string& expected,
                                                      const std::string& got) {
    // expected and got are free text: callers pass a shape text, a count, or "len=N (...)".
    return {Code::invalidTensorShape,
            "Supertonic3 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got};
}

Supertonic3Error Supertonic3Error::notInitialized() {
    return {Code::notInitialized, "Supertonic3 manager has not been initialized. Call initialize() first."};
}

// The synthesizer raises this when encoding yields no ids or no mask row.
Supertonic3Error Supertonic3Error::emptyText() {
    return {Code::emptyText, "Supertonic3 received empty text after normalization."};
}

}  // namespace sonavera
