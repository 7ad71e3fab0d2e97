/*
 * Declares the engine's single exception type. It carries a Code for callers that branch on the
 * kind of failure and a message built by one static factory per code.
 */
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

namespace sonavera {

// The one error of the Kokoro engine and of its Mandarin front end; what() is the
// description.
class ZuradiDurError : public std::exception {
public:
    // One value per factory below, with the same names.
    enum class Code {
        modelNotLoaded,
        downloadFailed,
        vocabMissing,
        vocabParseFailed,
        voicePackMissing,
        invalidVoicePack,
        phonemeSequenceTooLong,
        inputProcessingFailed,
        acousticFramesExceedCap,
        predictionFailed,
        unexpectedOutputShape,
        audioConversionFailed,
    };

    static ZuradiDurError modelNotLoaded(const std::string& name);
    static ZuradiDurError downloadFailed(const std::string& message);
    static ZuradiDurError vocabMissing(const std::filesystem::path& file);
    static ZuradiDurError vocabParseFailed(const std::filesystem::path& file, const std::string& message);
    static ZuradiDurError voicePackMissing(const std::filesystem::path& file);
    static ZuradiDurError invalidVoicePack(const std::string& message);
    static ZuradiDurError phonemeSequenceTooLong(std::int64_t count);
    static ZuradiDurError inputProcessingFailed(const std::string& message);
    static ZuradiDurError acousticFramesExceedCap(std::int64_t have, std::int64_t cap);
    static ZuradiDurError predictionFailed(const std::string& stage, const std::exception& underlying);
    static ZuradiDurError unexpectedOutputShape(const std::string& stage, const std::string& expected,
                                                const std::string& got);
    static ZuradiDurError audioConversionFailed(const std::string& message);

    Code code() const noexcept { return code_; }
    // The pointer lives inside description_, so it stays valid only as long as this error object
    // does.
    const char* what() const noexcept override { return description_.c_str(); }

private:
    // Private, so each Code is always paired with the message format of its factory.
    ZuradiDurError(Code code, std::string description) : code_(code), description_(std::move(description)) {}

    Code code_;
    std::string description_;
};

}  // namespace sonavera
