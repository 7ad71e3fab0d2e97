#pragma once

// The English grapheme-to-phoneme model: one word in, its phoneme symbols out, through
// an encoder and a decoder decoded greedily (at most 64 steps, no cache). Its files lie
// in "Models/kokoro" of the speech-synthesis cache. Calls are serialised.

#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonavera {

class G2PModelError : public std::exception {
public:
    enum class Code { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
    static G2PModelError vocabLoadFailed(const std::string& message);
    static G2PModelError modelLoadFailed(const std::string& message);
    static G2PModelError encoderPredictionFailed();
    static G2PModelError decoderPredictionFailed();

    Code code() const noexcept { return code_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    G2PModelError(Code code, std::string description) : code_(code), description_(std::move(description)) {}
    Code code_;
    std::string description_;
};

class G2PModel {
public:
    static constexpr int maxDecodeSteps = 64;

    // The process-wide instance the engines share.
    static G2PModel& shared();
    // A separate instance (tests).
    G2PModel();

    // Loads "g2p_vocab.json" and both models unless loaded. Throws G2PModelError (an
    // unreadable or malformed vocabulary included) or the model layer's errors.
    void loadIfNeeded();
    // The word's phonemes, or nothing when the model yields none. A load failure while
    // the environment holds "CI" is a warning and no result.
    std::optional<std::vector<std::string>> phonemize(std::string_view word);

private:
    void loadLocked();

    AppLogger logger_{"G2PModel"};
    std::mutex mutex_;
    std::optional<std::unordered_map<std::string, std::int32_t>> graphemeToId_;
    std::optional<std::unordered_map<std::int32_t, std::string>> idToPhoneme_;
    std::int32_t bosTokenId_ = 1;
    std::int32_t eosTokenId_ = 2;
    std::int32_t unkTokenId_ = 3;
    std::shared_ptr<host::ml::Model> encoder_;
    std::shared_ptr<host::ml::Model> decoder_;
};

}  // namespace sonavera
