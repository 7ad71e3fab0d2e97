/*
 * Implements the speaker records. Construction and updates L2-normalise embeddings, and each
 * speaker keeps a bounded list of per-segment embeddings whose normalised mean becomes its main
 * embedding. Merging combines two such lists, and JSON coding writes and reads every field.
 * SendableSpeaker turns the string id into an integer, either read as a decimal number or hashed.
 * Decoding goes through SpeakerCoding, a friend that uses the private default constructors, so
 * fields are filled exactly as stored and no embedding is normalised again.
 */
#include "Sonavera/Diarizer/Clustering/Speaker.hpp"

#include "Sonavera/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Sonavera/Shared/JSONFields.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace sonavera {

namespace {

// ASCII digits only, independent of locale.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// FNV-1a: unlike std::hash it gives the same number in every process.
std::int64_t stableHash(std::string_view text) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    // Clearing the top bit keeps the result a non-negative int64.
    return static_cast<std::int64_t>(h & 0x7fffffffffffffffull);
}

}  // namespace

// from_chars accepts a leading '-' but not a '+', so a '+' is stripped by hand. The first
// character after the sign must be a digit, which rejects "+-5", "-" and "". The whole text must
// be consumed, and out-of-range values fail. So "+42" gives 42, "-7" gives -7, and "12a" gives
// none.
std::optional<std::int64_t> numericSpeakerId(std::string_view id) {
    std::string_view digits = id;
    const bool plus = !digits.empty() && digits.front() == '+';
    if (plus) digits.remove_prefix(1);
    const std::size_t firstDigit = (!plus && !digits.empty() && digits.front() == '-') ? 1 : 0;
    if (digits.size() <= firstDigit || !isDigit(digits[firstDigit])) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

RawEmbedding::RawEmbedding(host::UUID segmentId, std::span<const float> embedding, host::Date timestamp)
    : segmentId(segmentId), embedding(VDSPOperations::l2Normalize(embedding)), timestamp(timestamp) {}

// The id is resolved before the name so that the name can default to it. A single reading of now
// makes createdAt equal updatedAt when neither is given.
Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name, std::span<const float> embedding,
                 float duration, std::optional<host::Date> createdAt, std::optional<host::Date> updatedAt,
                 bool isPermanent)
    : duration(duration), isPermanent(isPermanent) {
    const host::Date now = host::Date::now();
    this->id = id ? std::move(*id) : host::UUID::random().uuidString();
    this->name = name ? std::move(*name) : this->id;
    currentEmbedding = VDSPOperations::l2Normalize(embedding);
    this->createdAt = createdAt.value_or(now);
    this->updatedAt = updatedAt.value_or(now);
}

void Speaker::updateMainEmbedding(float segmentDuration, std::span<const float> embedding, host::UUID segmentId,
                                  float alpha) {
    // A squared norm of 0.01 or less is rejected; the negated comparison rejects NaN as well.
    if (!(VDSPOperations::sumOfSquares(embedding) > 0.01f)) return;
    const std::vector<float> e = VDSPOperations::l2Normalize(embedding);
    const host::Date now = host::Date::now();
    // The history is updated first, so currentEmbedding becomes the mean including e before the
    // blend. With alpha 0.9, that mean weighs 0.9 and the new segment 0.1.
    addRawEmbedding(RawEmbedding(segmentId, e, now));
    // On a length mismatch, the recomputed mean stands unblended; duration, updatedAt and
    // updateCount still change.
    if (currentEmbedding.size() == e.size()) {
        std::vector<float> blended(e.size());
        for (std::size_t i = 0; i < e.size(); ++i) blended[i] = alpha * currentEmbedding[i] + (1 - alpha) * e[i];
        currentEmbedding = VDSPOperations::l2Normalize(blended);
    }
    duration += segmentDuration;
    updatedAt = now;
    updateCount += 1;
}

void Speaker::addRawEmbedding(const RawEmbedding& raw) {
    if (!(VDSPOperations::sumOfSquares(raw.embedding) > 0.01f)) return;
    // Once the list holds 50 entries, the front one is erased before the append, so the size never
    // exceeds 50.
    if (rawEmbeddings.size() > maxRawEmbeddings - 1) rawEmbeddings.erase(rawEmbeddings.begin());
    rawEmbeddings.push_back(raw);
    recalculateMainEmbedding();
}

// Entries whose length differs from the first entry's are skipped. With no entries, or an empty
// first entry, currentEmbedding and updatedAt stay as they were.
void Speaker::recalculateMainEmbedding() {
    if (rawEmbeddings.empty()) return;
    const std::size_t dimension = rawEmbeddings.front().embedding.size();
    if (dimension == 0) return;
    std::vector<float> sum(dimension, 0.0f);
    std::size_t count = 0;
    for (const RawEmbedding& raw : rawEmbeddings) {
        if (raw.embedding.size() != dimension) continue;
        for (std::size_t i = 0; i < dimension; ++i) sum[i] += raw.embedding[i];
        ++count;
    }
    if (count == 0) return;
    for (float& v : sum) v /= static_cast<float>(count);
    currentEmbedding = VDSPOperations::l2Normalize(sum);
    updatedAt = host::Date::now();
}

// Only the first entry with that segment id is removed. Removing the last entry leaves
// currentEmbedding unchanged, because the recalculation returns on an empty list.
std::optional<RawEmbedding> Speaker::removeRawEmbedding(host::UUID segmentId) {
    const auto found = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                                    [&](const RawEmbedding& raw) { return raw.segmentId == segmentId; });
    if (found == rawEmbeddings.end()) return std::nullopt;
    RawEmbedding removed = *found;
    rawEmbeddings.erase(found);
    recalculateMainEmbedding();
    return removed;
}

void Speaker::mergeWith(const Speaker& other, std::optional<std::string> keepName) {
    std::vector<RawEmbedding> combined = rawEmbeddings;
    combined.insert(combined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
    // With 50 or fewer entries in total, the order is this speaker's entries, then the other's.
    // Otherwise they are sorted newest first, ties keeping that order, and the list stays in
    // newest-first order after trimming.
    if (combined.size() > maxRawEmbeddings) {
        std::stable_sort(combined.begin(), combined.end(),
                         [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
        combined.erase(combined.begin() + maxRawEmbeddings, combined.end());
    }
    rawEmbeddings = std::move(combined);
    duration = other.duration + duration;
    if (keepName) name = std::move(*keepName);
    recalculateMainEmbedding();
    updatedAt = host::Date::now();
    // The id and isPermanent stay this speaker's own, and the other speaker is not modified.
    updateCount += other.updateCount;
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

// The id is the parsed number when the whole id is decimal; otherwise it is the FNV-1a hash, which
// is the same in every process.
SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : id(numericSpeakerId(speaker.id).value_or(stableHash(speaker.id))), name(speaker.name),
      duration(speaker.duration), mainEmbedding(speaker.currentEmbedding), createdAt(speaker.createdAt),
      updatedAt(speaker.updatedAt) {}

std::string SendableSpeaker::label() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

// JSON coding --------------------------------------------------------------------------

struct SpeakerCoding {
    // Each value is passed through jsonfields::floatValue and stored as a double.
    static nlohmann::ordered_json floats(const std::vector<float>& values) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (float v : values) array.push_back(jsonfields::floatValue(v).get<double>());
        return array;
    }
    static std::vector<float> readFloats(const nlohmann::json& value) {
        if (!value.is_array()) throw std::invalid_argument("embedding is not an array");
        std::vector<float> result;
        result.reserve(value.size());
        for (const auto& v : value) result.push_back(jsonfields::number32(v));
        return result;
    }
    static host::UUID readUUID(const nlohmann::json& value) {
        const auto uuid = host::UUID::fromString(jsonfields::string(value));
        if (!uuid) throw std::invalid_argument("not a UUID");
        return *uuid;
    }
    static host::Date readDate(const nlohmann::json& value) {
        return host::Date::fromSecondsSince1970(jsonfields::number(value));
    }
    // Every key must be present, and isPermanent must be a JSON boolean. Raw embeddings are read
    // as stored, without normalising them.
    static Speaker decode(const nlohmann::json& o) {
        using jsonfields::required;
        Speaker s;
        s.id = jsonfields::string(required(o, "id"));
        s.name = jsonfields::string(required(o, "name"));
        s.currentEmbedding = readFloats(required(o, "currentEmbedding"));
        s.duration = jsonfields::number32(required(o, "duration"));
        s.createdAt = readDate(required(o, "createdAt"));
        s.updatedAt = readDate(required(o, "updatedAt"));
        s.updateCount = jsonfields::integer(required(o, "updateCount"));
        const nlohmann::json& raws = required(o, "rawEmbeddings");
        if (!raws.is_array()) throw std::invalid_argument("rawEmbeddings is not an array");
        for (const auto& r : raws) {
            RawEmbedding raw;
            raw.segmentId = readUUID(required(r, "segmentId"));
            raw.embedding = readFloats(required(r, "embedding"));
            raw.timestamp = readDate(required(r, "timestamp"));
            s.rawEmbeddings.push_back(std::move(raw));
        }
        const nlohmann::json& permanent = required(o, "isPermanent");
        if (!permanent.is_boolean()) throw std::invalid_argument("isPermanent is not a boolean");
        s.isPermanent = permanent.get<bool>();
        return s;
    }
};

// ordered_json keeps insertion order, so keys come out in the same order each time. dump writes
// compact text with no indentation.
std::string Speaker::toJSON() const {
    nlohmann::ordered_json o;
    o["id"] = id;
    o["name"] = name;
    o["currentEmbedding"] = SpeakerCoding::floats(currentEmbedding);
    o["duration"] = jsonfields::floatValue(duration);
    o["createdAt"] = createdAt.secondsSince1970;
    o["updatedAt"] = updatedAt.secondsSince1970;
    o["updateCount"] = updateCount;
    nlohmann::ordered_json raws = nlohmann::ordered_json::array();
    for (const RawEmbedding& raw : rawEmbeddings) {
        nlohmann::ordered_json r;
        r["segmentId"] = raw.segmentId.uuidString();
        r["embedding"] = SpeakerCoding::floats(raw.embedding);
        r["timestamp"] = raw.timestamp.secondsSince1970;
        raws.push_back(std::move(r));
    }
    o["rawEmbeddings"] = std::move(raws);
    o["isPermanent"] = isPermanent;
    return o.dump();
}

// Parse and type errors from nlohmann are rethrown as std::invalid_argument with the same message;
// a top-level value that is not an object is rejected too.
Speaker Speaker::fromJSON(std::string_view json) {
    try {
        const nlohmann::json object = nlohmann::json::parse(json);
        if (!object.is_object()) throw std::invalid_argument("a speaker is a JSON object");
        return SpeakerCoding::decode(object);
    } catch (const nlohmann::json::exception& error) {
        throw std::invalid_argument(error.what());
    }
}

}  // namespace sonavera
