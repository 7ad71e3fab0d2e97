/*
 * Defines the diarizer's error text, the metadata's JSON decoding, encoding and validation, and
 * the creation, zeroing and copying of the six state tensors. One table of fifteen integer fields
 * drives decode, encode and validate, so an entry added there is read, written and range-checked
 * together. Decoding takes each key in camelCase or snake_case, while encoding writes camelCase
 * only. validate checks minimums and every derived size with overflow-checked arithmetic before
 * those sizes are used to allocate tensors.
 */
#include "Sonavera/Diarizer/LSEEND/LSEENDTypes.hpp"

#include "Sonavera/Shared/ANEMemory.hpp"
#include "Sonavera/Shared/JSONFields.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

namespace sonavera {

LSEENDError::LSEENDError(Case c, std::string message) : case_(c), message_(std::move(message)) {}

// notInitialized always gives this fixed text, whatever message it carries.
const char* LSEENDError::what() const noexcept {
    return case_ == Case::notInitialized ? "LSEENDError.notInitialized" : message_.c_str();
}

namespace {

// Pairs both spellings of a key with the metadata member it fills.
struct Field {
    const char* camel;
    const char* snake;
    std::int64_t LSEENDMetadata::*integer;
};

constexpr std::array<Field, 15> integerFields{{
    {"chunkSize", "chunk_size", &LSEENDMetadata::chunkSize},
    {"maxSpeakers", "max_speakers", &LSEENDMetadata::maxSpeakers},
    {"sampleRate", "sample_rate", &LSEENDMetadata::sampleRate},
    {"maxNspks", "max_nspks", &LSEENDMetadata::maxNspks},
    {"hopLength", "hop_length", &LSEENDMetadata::hopLength},
    {"winLength", "win_length", &LSEENDMetadata::winLength},
    {"nMels", "n_mels", &LSEENDMetadata::nMels},
    {"contextSize", "context_size", &LSEENDMetadata::contextSize},
    {"subsampling", "subsampling", &LSEENDMetadata::subsampling},
    {"convDelay", "conv_delay", &LSEENDMetadata::convDelay},
    {"nUnits", "n_units", &LSEENDMetadata::nUnits},
    {"nHeads", "n_heads", &LSEENDMetadata::nHeads},
    {"encNLayers", "enc_n_layers", &LSEENDMetadata::encNLayers},
    {"decNLayers", "dec_n_layers", &LSEENDMetadata::decNLayers},
    {"convKernelSize", "conv_kernel_size", &LSEENDMetadata::convKernelSize},
}};

// The snake key is used only when the camel key is absent and the snake key is present; in every
// other case the camel key goes to jsonfields::required.
const nlohmann::json& member(const nlohmann::json& object, const char* camel, const char* snake) {
    if (object.is_object() && !object.contains(camel) && object.contains(snake)) {
        return jsonfields::required(object, snake);
    }
    return jsonfields::required(object, camel);
}

// For example, "Invalid model metadata: maxSpeakers must be at most 64".
[[noreturn]] void refuse(const std::string& key, const std::string& why) {
    throw LSEENDError(LSEENDError::Case::initializationFailed, "Invalid model metadata: " + key + " " + why);
}

// a x b, refusing an overflow under the key's name.
std::int64_t times(std::int64_t a, std::int64_t b, const char* key) {
    std::int64_t product = 0;
    // The builtin returns true when the exact product does not fit in 64 bits.
    if (__builtin_mul_overflow(a, b, &product)) refuse(key, "makes a size overflow");
    return product;
}

std::int64_t plus(std::int64_t a, std::int64_t b, const char* key) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) refuse(key, "makes a size overflow");
    return sum;
}

}  // namespace

// For example, chunkSize 10, subsampling 10 and contextSize 7 give 9*10 + 14 + 1 = 105 frames.
std::int64_t LSEENDMetadata::melFrames() const {
    return (chunkSize - 1) * subsampling + 2 * contextSize + 1;
}

// Returns the smallest power of two at or above winLength: 400 gives 512, 512 stays 512, and a
// non-positive length gives 0.
std::int64_t LSEENDMetadata::nFFT() const {
    if (winLength <= 0) return 0;
    std::int64_t n = 1;
    while (n < winLength) n *= 2;
    return n;
}

LSEENDMetadata LSEENDMetadata::decode(std::string_view text) {
    // Malformed JSON throws from the parser. Every table field and frameDurationSeconds must be
    // present.
    const auto json = nlohmann::json::parse(text);
    LSEENDMetadata metadata;
    for (const auto& field : integerFields) {
        metadata.*field.integer = jsonfields::integer(member(json, field.camel, field.snake));
    }
    metadata.frameDurationSeconds =
        jsonfields::number32(member(json, "frameDurationSeconds", "frame_duration_seconds"));
    return metadata;
}

std::string LSEENDMetadata::encode() const {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& field : integerFields) json[field.camel] = this->*field.integer;
    json["frameDurationSeconds"] = jsonfields::floatValue(frameDurationSeconds);
    return json.dump();
}

void LSEENDMetadata::validate() const {
    for (const auto& field : integerFields) {
        const std::string_view key = field.camel;
        // contextSize and convDelay may be zero; every other integer must be at least 1.
        const std::int64_t minimum = (key == "contextSize" || key == "convDelay") ? 0 : 1;
        if (this->*field.integer < minimum) refuse(field.camel, "must be at least " + std::to_string(minimum));
    }
    if (!std::isfinite(frameDurationSeconds) || frameDurationSeconds <= 0) {
        refuse("frameDurationSeconds", "must be finite and positive");
    }
    if (maxSpeakers > 64) refuse("maxSpeakers", "must be at most 64");
    if (headDim() < 1) refuse("nHeads", "must not exceed nUnits");
    // This cap keeps nFFT's doubling loop from going past 2^30.
    if (winLength > (std::int64_t{1} << 30)) refuse("winLength", "is too large");
    // Every derived size and tensor, checked before anything is allocated.
    const std::int64_t melFrameCount =
        plus(plus(times(chunkSize - 1, subsampling, "subsampling"), times(contextSize, 2, "contextSize"), "contextSize"),
             1, "contextSize");
    times(melFrameCount, nMels, "nMels");
    times(times(chunkSize, subsampling, "subsampling"), hopLength, "hopLength");
    times(hopLength, plus(contextSize, times(convDelay, subsampling, "convDelay"), "convDelay"), "hopLength");
    const std::int64_t head = headDim();
    const std::int64_t kv = times(head, head, "nUnits");
    std::int64_t floats = 0;
    // One bound per state tensor, in the order make creates them.
    const std::int64_t parts[] = {
        times(times(encNLayers, nHeads, "encNLayers"), kv, "encNLayers"),
        encNLayers,
        times(times(encNLayers, convKernelSize, "convKernelSize"), nUnits + 16, "convKernelSize"),
        times(nUnits, 2 * convDelay + 16, "convDelay"),
        times(times(times(decNLayers, maxNspks, "maxNspks"), nHeads, "decNLayers"), kv, "decNLayers"),
        decNLayers,
    };
    for (const std::int64_t part : parts) floats = plus(floats, part, "nUnits");
    // At 4 bytes per float, the limit is 268,435,456 floats.
    if (floats > (std::int64_t{1} << 30) / 4) refuse("nUnits", "makes the state larger than 1 GiB");
}

LSEENDState LSEENDState::make(const LSEENDMetadata& m) {
    const auto aligned = [](Shape shape) {
        return ANEMemoryUtils::createAlignedArray(shape, MultiArrayDataType::float32, true);
    };
    const std::int64_t head = m.headDim();
    // Shapes follow the metadata directly. The conv window holds 2 * convDelay frames of nUnits
    // each.
    return {aligned({m.encNLayers, 1, m.nHeads, head, head}), aligned({m.encNLayers, 1}),
            aligned({m.encNLayers, 1, m.convKernelSize, m.nUnits}), aligned({1, m.nUnits, 2 * m.convDelay}),
            aligned({m.decNLayers, m.maxNspks, m.nHeads, head, head}), aligned({m.decNLayers, 1})};
}

// Marked const because only the tensors' contents change. The whole storage, padding included, is
// zeroed.
void LSEENDState::reset() const {
    for (const auto* tensor : {&encRetKv, &encRetScale, &encConvCache, &cnnWindow, &decRetKv, &decRetScale}) {
        std::memset((*tensor)->dataPointer(), 0, (*tensor)->storageBytes());
    }
}

LSEENDState LSEENDState::copy() const {
    const auto duplicate = [](const MultiArrayPtr& source) {
        // Fresh aligned tensors of the same shape and type are created. The copy is stride-aware
        // because source and destination may be laid out differently, so the result shares no
        // storage with the source.
        auto copy = ANEMemoryUtils::createAlignedArray(source->shape(), source->dataType(), true);
        ANEMemoryUtils::strideAwareCopy(*source, *copy);
        return copy;
    };
    return {duplicate(encRetKv), duplicate(encRetScale), duplicate(encConvCache),
            duplicate(cnnWindow), duplicate(decRetKv),   duplicate(decRetScale)};
}

// Writes into the destination's existing tensors and keeps them. Anything bound to those tensors,
// such as an LSEENDInput's output backings, therefore stays valid.
void LSEENDState::copy(const LSEENDState& to) const {
    ANEMemoryUtils::strideAwareCopy(*encRetKv, *to.encRetKv);
    ANEMemoryUtils::strideAwareCopy(*encRetScale, *to.encRetScale);
    ANEMemoryUtils::strideAwareCopy(*encConvCache, *to.encConvCache);
    ANEMemoryUtils::strideAwareCopy(*cnnWindow, *to.cnnWindow);
    ANEMemoryUtils::strideAwareCopy(*decRetKv, *to.decRetKv);
    ANEMemoryUtils::strideAwareCopy(*decRetScale, *to.decRetScale);
}

}  // namespace sonavera
