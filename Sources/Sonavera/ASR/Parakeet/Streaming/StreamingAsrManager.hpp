#pragma once

// What every interchangeable streaming recogniser offers: audio arrives piece by piece,
// complete chunks are decoded on request, and a transcript grows until finish().
//
// Recognisers are thread-safe service objects. Decoding calls (loadModels,
// processBufferedAudio, finish, reset, cleanup) run one at a time and block while models
// run; appendAudio, getPartialTranscript and the callback setter never wait for a model,
// so a capture thread may append while a chunk is being decoded (the samples join the
// pending buffer and the running decode picks them up). Blocking calls take a stop token
// and end with host::CancellationError when a stop is requested before the next chunk;
// the chunk's samples then stay pending. Callbacks run synchronously on the decoding
// thread, outside the recogniser's state lock, and must not wait for a decoding call of
// the same recogniser.

#include "Sonavera/Shared/AudioConverter.hpp"

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace sonavera {

using StreamingTranscriptCallback = std::function<void(const std::string& transcript)>;

class StreamingAsrManager {
public:
    virtual ~StreamingAsrManager() = default;

    // The recogniser and its model variant, for people.
    virtual std::string displayName() const = 0;
    // Makes the default model folder available (downloading it when not cached) and loads
    // every model; throws the failing step's error.
    virtual void loadModels(std::stop_token stopToken = {}) = 0;
    // Converts to 16 kHz mono float and appends to the pending audio; decodes nothing.
    // Throws the converter's error, appending nothing.
    virtual void appendAudio(const AudioPCMBuffer& buffer) = 0;
    // Decodes every complete chunk pending, leaving the remainder.
    virtual void processBufferedAudio(std::stop_token stopToken = {}) = 0;
    // Decodes what is pending (filled with zeros to one chunk), returns the transcript and
    // clears the accumulated tokens.
    virtual std::string finish(std::stop_token stopToken = {}) = 0;
    // Forgets pending audio, tokens and streaming model state; keeps the models. Never throws.
    virtual void reset() = 0;
    // Resets, then releases the models. Never throws.
    virtual void cleanup() = 0;
    // Receives the whole transcript so far after a chunk that produced tokens.
    virtual void setPartialTranscriptCallback(StreamingTranscriptCallback callback) = 0;
    // The transcript of every token since the last finish() or reset().
    virtual std::string getPartialTranscript() const = 0;
};

// Optional extras of a recogniser, one value per accumulated token or utterance end.
class StreamingAsrTokenTimestampProvider {
public:
    virtual ~StreamingAsrTokenTimestampProvider() = default;
    virtual std::vector<std::int64_t> getTokenTimestampsMs() const = 0;  // start of each token
};

class StreamingAsrRawTokenProvider {
public:
    virtual ~StreamingAsrRawTokenProvider() = default;
    virtual std::vector<std::string> getRawTokenStrings() const = 0;  // vocabulary piece of each token
};

class StreamingAsrEouProvider {
public:
    virtual ~StreamingAsrEouProvider() = default;
    virtual std::vector<std::int64_t> getEouTimestampsMs() const = 0;  // stream time of each confirmed end
};

}  // namespace sonavera
