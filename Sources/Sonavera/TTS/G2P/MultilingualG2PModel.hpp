#pragma once

// One word of nine languages to its phoneme characters, through a byte-level
// encoder-decoder decoded greedily (at most 128 steps). The models must already lie in
// "Models/kokoro" of the speech-synthesis cache; nothing is downloaded here.

#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

class MultilingualG2PLanguage {
public:
    enum Case { americanEnglish, britishEnglish, spanish, french, hindi, italian, japanese, brazilianPortuguese, mandarinChinese };

    constexpr MultilingualG2PLanguage(Case value) : case_(value) {}
    static const std::array<MultilingualG2PLanguage, 9>& allCases();
    static std::optional<MultilingualG2PLanguage> fromRawValue(std::string_view rawValue);
    // By the voice name's first two characters ("af_heart" -> americanEnglish).
    static std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice);

    constexpr Case value() const { return case_; }
    std::string_view charsiuCode() const;
    std::string_view rawValue() const { return charsiuCode(); }
    // "<" + code + ">: "
    std::string prefix() const;

    friend constexpr bool operator==(MultilingualG2PLanguage a, MultilingualG2PLanguage b) { return a.case_ == b.case_; }

private:
    Case case_;
};

class MultilingualG2PError : public std::exception {
public:
    enum class Code { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
    static MultilingualG2PError modelLoadFailed(const std::string& text) {
        return {Code::modelLoadFailed, "Failed to load multilingual G2P CoreML model: " + text};
    }
    static MultilingualG2PError encoderPredictionFailed() {
        return {Code::encoderPredictionFailed, "Multilingual G2P encoder prediction failed."};
    }
    static MultilingualG2PError decoderPredictionFailed() {
        return {Code::decoderPredictionFailed, "Multilingual G2P decoder prediction failed."};
    }
    Code code() const noexcept { return code_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    MultilingualG2PError(Code code, std::string description) : code_(code), description_(std::move(description)) {}
    Code code_;
    std::string description_;
};

class MultilingualG2PModel {
public:
    static constexpr std::int32_t padTokenId = 0;
    static constexpr std::int32_t eosTokenId = 1;
    static constexpr std::int32_t byteOffset = 3;
    static constexpr int maxDecodeSteps = 128;

    static MultilingualG2PModel& shared();
    // A separate instance (tests).
    MultilingualG2PModel();

    void ensureModelsAvailable();
    // One text per output character, whitespace dropped; nothing for an empty or
    // ill-formed output, or when loading fails while the environment holds "CI".
    std::optional<std::vector<std::string>> phonemize(std::string_view word, MultilingualG2PLanguage language);

private:
    void loadLocked();

    AppLogger logger_{"MultilingualG2PModel"};
    std::mutex mutex_;
    std::shared_ptr<host::ml::Model> encoder_;
    std::shared_ptr<host::ml::Model> decoder_;
};

}  // namespace sonavera
