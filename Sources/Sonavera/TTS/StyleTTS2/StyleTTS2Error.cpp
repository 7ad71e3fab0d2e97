/*
 * Each factory pairs a Code with a fixed English prefix plus the caller's details, and the result
 * becomes what().
 */
#include "Sonavera/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include "Sonavera/TTS/StyleTTS2/StyleTTS2Constants.hpp"

namespace sonavera {

StyleTTS2Error StyleTTS2Error::modelFileNotFound(const std::string& name) {
    return {Code::modelFileNotFound, "StyleTTS2 model file not found: " + name};
}
StyleTTS2Error StyleTTS2Error::corruptedModel(const std::string& name, const std::string& underlying) {
    return {Code::corruptedModel, "StyleTTS2 model appears corrupted: " + name + " (" + underlying + ")"};
}
StyleTTS2Error StyleTTS2Error::downloadFailed(const std::string& message) {
    return {Code::downloadFailed, "StyleTTS2 download failed: " + message};
}
StyleTTS2Error StyleTTS2Error::unsupportedReferenceAudio(const std::string& message) {
    return {Code::unsupportedReferenceAudio, "StyleTTS2 reference audio could not be loaded: " + message};
}
// For example, textTooLong(300, 256) reads "Text produced 300 tokens; StyleTTS2 max bucket holds
// 256."
StyleTTS2Error StyleTTS2Error::textTooLong(std::int64_t tokenCount, std::int64_t maxLength) {
    return {Code::textTooLong, "Text produced " + std::to_string(tokenCount) + " tokens; StyleTTS2 max bucket holds " +
                                   std::to_string(maxLength) + "."};
}
// The limit shown is the last bucket in the constants: with buckets {64, 128, 256},
// noBucketAvailable(300) names 300 tokens and a max bucket of 256.
StyleTTS2Error StyleTTS2Error::noBucketAvailable(std::int64_t tokenCount) {
    return {Code::noBucketAvailable, "No StyleTTS2 token-axis bucket fits " + std::to_string(tokenCount) +
                                         " tokens (max bucket = " +
                                         std::to_string(StyleTTS2Constants::bucketTokenSizes.back()) + ")."};
}
StyleTTS2Error StyleTTS2Error::phonemizationFailed(const std::string& message) {
    return {Code::phonemizationFailed, "StyleTTS2 phonemization failed: " + message};
}
// The stage name goes into the text so the failing model can be told apart in logs.
StyleTTS2Error StyleTTS2Error::inferenceFailed(const std::string& stage, const std::string& underlying) {
    return {Code::inferenceFailed, "StyleTTS2 " + stage + " inference failed: " + underlying};
}
// expected and got are passed through as strings, so the caller chooses how shapes are written.
StyleTTS2Error StyleTTS2Error::invalidTensorShape(const std::string& stage, const std::string& expected,
                                                  const std::string& got) {
    return {Code::invalidTensorShape,
            "StyleTTS2 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got};
}
// Takes no details, so the message is the same every time.
StyleTTS2Error StyleTTS2Error::notInitialized() {
    return {Code::notInitialized, "StyleTTS2 manager has not been initialized. Call initialize() first."};
}

}  // namespace sonavera
