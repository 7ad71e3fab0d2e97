#pragma once

// Speaker records of the online diarizer: a main embedding kept L2-normalised, the
// speech attributed so far and a bounded history of per-segment embeddings.

#include "Host/Crypto/UUID.hpp"
#include "Host/Time/Date.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

// An id read whole as a signed decimal 64-bit integer ("+"/"-" then ASCII digits).
std::optional<std::int64_t> numericSpeakerId(std::string_view id);

struct RawEmbedding {
    // Stores the L2-normalised embedding.
    RawEmbedding(host::UUID segmentId, std::span<const float> embedding, host::Date timestamp);

    host::UUID segmentId;
    std::vector<float> embedding;
    host::Date timestamp;

private:
    friend struct SpeakerCoding;
    RawEmbedding() = default;
};

enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

struct SendableSpeaker;

struct Speaker {
    static constexpr std::size_t maxRawEmbeddings = 50;

    // No id: a random UUID text; no name: the id; no dates: one reading of now for both.
    Speaker(std::optional<std::string> id, std::optional<std::string> name, std::span<const float> currentEmbedding,
            float duration = 0, std::optional<host::Date> createdAt = std::nullopt,
            std::optional<host::Date> updatedAt = std::nullopt, bool isPermanent = false);

    std::string id;
    std::string name;
    std::vector<float> currentEmbedding;
    float duration = 0;
    host::Date createdAt;
    host::Date updatedAt;
    std::int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings;
    bool isPermanent = false;

    // Adds the segment to the history and blends the history's mean with it (alpha on the
    // mean); an embedding of norm 0.1 or less changes nothing.
    void updateMainEmbedding(float duration, std::span<const float> embedding, host::UUID segmentId, float alpha);
    // Appends (dropping the oldest beyond 50) and recomputes; a weak embedding is ignored.
    void addRawEmbedding(const RawEmbedding& raw);
    // Main embedding = normalised mean of the history entries of the first entry's length.
    void recalculateMainEmbedding();
    std::optional<RawEmbedding> removeRawEmbedding(host::UUID segmentId);
    // Absorbs the other's history (the 50 newest when together they hold more) and duration.
    void mergeWith(const Speaker& other, std::optional<std::string> keepName = std::nullopt);

    SendableSpeaker toSendable() const;

    // Keys in declaration order; dates as seconds since 1970, UUIDs as text. Decoding
    // requires every key and keeps values as stored; it throws std::invalid_argument.
    std::string toJSON() const;
    static Speaker fromJSON(std::string_view json);

    // Identity is the id alone.
    friend bool operator==(const Speaker& a, const Speaker& b) { return a.id == b.id; }

private:
    friend struct SpeakerCoding;
    Speaker() = default;
};

struct SendableSpeaker {
    SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                    host::Date createdAt, host::Date updatedAt)
        : id(id), name(std::move(name)), duration(duration), mainEmbedding(std::move(mainEmbedding)),
          createdAt(createdAt), updatedAt(updatedAt) {}
    // A non-numeric id becomes a stable non-negative hash of its text.
    explicit SendableSpeaker(const Speaker& speaker);

    std::int64_t id;
    std::string name;
    float duration;
    std::vector<float> mainEmbedding;
    host::Date createdAt;
    host::Date updatedAt;

    // The name, or "Speaker #<id>" when it is empty.
    std::string label() const;

    friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) {
        return a.id == b.id && a.name == b.name;
    }
};

}  // namespace sonavera

template <>
struct std::hash<sonavera::Speaker> {
    std::size_t operator()(const sonavera::Speaker& s) const noexcept { return std::hash<std::string>{}(s.id); }
};
template <>
struct std::hash<sonavera::SendableSpeaker> {
    std::size_t operator()(const sonavera::SendableSpeaker& s) const noexcept {
        return std::hash<std::int64_t>{}(s.id);
    }
};
