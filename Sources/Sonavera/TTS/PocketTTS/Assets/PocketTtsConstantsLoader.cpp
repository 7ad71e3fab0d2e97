/*
 * Loads PocketTTS language-pack constants and voice caches from the constants_bin folder. load
 * reads a 32-float bos embedding, a text embedding table that must be a nonzero multiple of 1024
 * floats, and a SentencePiece tokenizer. It also reads the optional 1024-float bos_before_voice.
 * loadVoice cleans the voice name and hands the matching safetensors file to loadVoiceSnapshot.
 * loadVoiceSnapshot parses the header with parseSafetensors, pairs each layer's cache and offset
 * tensors, and checks every index, shape, dtype and byte count before it reads any tensor data.
 * Failures are raised as LoadError, which carries a case, a text and, for size errors, expected
 * and actual values.
 */
#include "Sonavera/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Text/JSONNesting.hpp"
#include "Host/Text/Text.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/ModelFile.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace sonavera {

// Tensors are read straight into float lists.
static_assert(std::endian::native == std::endian::little, "little-endian hosts only");

namespace {

using LoadError = PocketTtsConstantsLoader::LoadError;
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// The logger is a function-local static, so it is built on first use.
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsConstantsLoader");
    return instance;
}

// tokenizerLoadFailed breaks out of the switch and reaches the final return. Every case therefore
// returns a name.
std::string caseName(LoadError::Case value) {
    switch (value) {
        case LoadError::Case::fileNotFound: return "fileNotFound";
        case LoadError::Case::invalidSize: return "invalidSize";
        case LoadError::Case::malformed: return "malformed";
        case LoadError::Case::tokenizerLoadFailed: break;
    }
    return "tokenizerLoadFailed";
}

// The header of a safetensors file is JSON; real ones hold a few kilobytes per tensor.
constexpr std::int64_t maximumHeaderBytes = 64 << 20;
// Float tables: the text embedding table is the largest, 4 MiB for a 1,000-token
// vocabulary.
constexpr std::uint64_t maximumTableBytes = 1ull << 30;

std::string bracketed(const std::vector<std::int64_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(values[i]);
    }
    return text + "]";
}

// The error_code overload means a filesystem error gives false instead of an exception. That case
// is then reported as fileNotFound.
bool fileExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// A JSON number as a whole signed 64-bit value; fractions are cut off when `truncate`,
// refused otherwise.
std::optional<std::int64_t> integerOf(const nlohmann::json& value, bool truncate) {
    if (value.is_number_unsigned()) {
        const auto raw = value.get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(int64Max)) return std::nullopt;
        return static_cast<std::int64_t>(raw);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (!value.is_number_float()) return std::nullopt;
    double raw = value.get<double>();
    if (!std::isfinite(raw)) return std::nullopt;
    if (truncate) raw = std::trunc(raw);
    if (raw != std::trunc(raw) || raw < -9.2233720368547758e18 || raw >= 9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(raw);
}

struct SafetensorsTensor {
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::int64_t byteOffset = 0;
    std::int64_t byteCount = 0;
};

// A safetensors file starts with an 8-byte little-endian header length, followed by the JSON
// header, followed by the data area. Tensor offsets count from the start of the data area. The
// file size is capped at int64 max so that signed arithmetic can be used. The header length is
// checked against the file and the 64 MiB limit before the header buffer is allocated.
std::map<std::string, SafetensorsTensor> parseSafetensors(const ModelFile& file, const std::string& fileLabel) {
    const std::string label = fileLabel + ".safetensors: ";
    const auto size = static_cast<std::int64_t>(std::min<std::uint64_t>(file.size(), int64Max));
    if (size < 8) throw LoadError::invalidSize(label + "too small", 8, size);
    unsigned char lengthBytes[8];
    file.read(lengthBytes, 8, 0);
    std::uint64_t headerLength = 0;
    for (int i = 0; i < 8; ++i) headerLength |= std::uint64_t{lengthBytes[i]} << (8 * i);
    if (headerLength > static_cast<std::uint64_t>(int64Max)) {
        throw LoadError::invalidSize(label + "header length " + std::to_string(headerLength) + " exceeds Int.max",
                                     int64Max, size);
    }
    const auto n = static_cast<std::int64_t>(headerLength);
    if (n > size - 8) throw LoadError::invalidSize(label + "header overflow", size, n);
    if (n > maximumHeaderBytes) throw LoadError::invalidSize(label + "header too long", maximumHeaderBytes, n);

    std::string header(static_cast<std::size_t>(n), '\0');
    file.read(header.data(), header.size(), 8);
    nlohmann::json object;
    std::string why;
    // When the nesting check fails, why is set, and the || then skips parseModelJSON, so the deep
    // text is never parsed.
    if (!host::jsonNestingWithin(header, 64)) why = "nesting deeper than 64 levels";
    if (!why.empty() || !parseModelJSON(header, object, why)) {
        throw LoadError::malformed(label + "header JSON parse failed: " + why);
    }
    if (!object.is_object()) throw LoadError::malformed(label + "header is not a JSON object");

    std::map<std::string, SafetensorsTensor> tensors;
    for (const auto& [key, entry] : object.items()) {
        // The __metadata__ entry and any value that is not an object are skipped. They are not
        // treated as errors.
        if (key == "__metadata__" || !entry.is_object()) continue;
        const auto dtype = entry.find("dtype");
        const auto shape = entry.find("shape");
        const auto offsets = entry.find("data_offsets");
        if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
            offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) {
            throw LoadError::malformed(label + "malformed entry '" + shortName(key) + "'");
        }
        SafetensorsTensor tensor;
        tensor.dtype = dtype->get<std::string>();
        for (const auto& dimension : *shape) {
            const auto value = integerOf(dimension, false);
            if (!value || *value < 0) throw LoadError::malformed(label + "bad shape for '" + shortName(key) + "'");
            tensor.shape.push_back(*value);
        }
        // Offsets may be floats, and their fractions are cut off. Shape dimensions must be whole
        // numbers.
        const auto begin = integerOf((*offsets)[0], true);
        const auto end = integerOf((*offsets)[1], true);
        if (!begin || !end) throw LoadError::malformed(label + "bad offsets for '" + shortName(key) + "'");
        if (*end < *begin) throw LoadError::invalidSize(label + "negative span for '" + shortName(key) + "'", *begin, *end);
        if (*begin < 0) throw LoadError::invalidSize(label + "negative offset for '" + shortName(key) + "'", 0, *begin);
        // end <= size here, so 8 + n + end cannot overflow once end is below size.
        if (*end > size - 8 - n) {
            // The absolute end is only computed for the message. It saturates at int64 max instead
            // of overflowing.
            const std::int64_t absolute = *end > int64Max - 8 - n ? int64Max : 8 + n + *end;
            throw LoadError::invalidSize(label + "tensor '" + shortName(key) + "' overflows file", size, absolute);
        }
        tensor.byteOffset = 8 + n + *begin;
        tensor.byteCount = *end - *begin;
        tensors.insert_or_assign(key, std::move(tensor));
    }
    return tensors;
}

// The tensor must hold exactly its shape's elements of `elementSize` bytes.
void checkByteCount(const SafetensorsTensor& tensor, const std::string& name, std::int64_t elementSize,
                    const std::string& label) {
    // need starts at the element size and is multiplied by each dimension. It becomes -1 if the
    // product would overflow, a value no byte count can equal. A cache of shape [2, 1, L, 16, 64]
    // in F32 needs 8192 x L bytes.
    std::int64_t need = elementSize;
    for (const std::int64_t dimension : tensor.shape) {
        if (dimension != 0 && need > int64Max / dimension) {
            need = -1;
            break;
        }
        need *= dimension;
    }
    if (need != tensor.byteCount) {
        throw LoadError::invalidSize(label + ".safetensors: tensor '" + shortName(name) + "' holds " +
                                         std::to_string(tensor.byteCount) + " bytes, its shape " +
                                         bracketed(tensor.shape) + " needs " +
                                         (need < 0 ? std::string("more") : std::to_string(need)),
                                     need, tensor.byteCount);
    }
}

// Accepts a signed decimal number with no other characters. A negative index is kept as it is, and
// is then refused by the contiguity check, because layer indices must start at 0.
std::optional<std::int64_t> layerIndex(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value > (int64Max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

std::string indexList(const std::map<std::int64_t, std::string>& map) {
    std::vector<std::int64_t> keys;
    for (const auto& entry : map) keys.push_back(entry.first);
    return bracketed(keys);
}

}  // namespace

// The description is built once, for example "invalidSize(bos_emb, expected: 32, actual: 16)". The
// other cases leave out the numbers.
PocketTtsConstantsLoader::LoadError::LoadError(Case errorCase, std::string text, std::int64_t expected,
                                               std::int64_t actual)
    : case_(errorCase), text_(std::move(text)), expected_(expected), actual_(actual) {
    description_ = caseName(case_) + "(" + text_;
    if (case_ == Case::invalidSize) {
        description_ += ", expected: " + std::to_string(expected_) + ", actual: " + std::to_string(actual_);
    }
    description_ += ")";
}

// Keeps each grapheme whose first scalar is a letter or a number, and underscores. Dots, slashes
// and all other characters are dropped, so "en/Alba-1" becomes "enAlba1" and the result is a bare
// file-name stem.
std::string PocketTtsConstantsLoader::sanitizedVoiceName(const std::string& name) {
    std::string clean;
    for (const std::string& character : host::Text::graphemes(name)) {
        const auto first = host::Text::firstScalar(character);
        if (character == "_" || (first && (host::Text::isLetter(*first) || host::Text::isNumber(*first)))) {
            clean += character;
        }
    }
    return clean;
}

PocketTtsConstantsBundle PocketTtsConstantsLoader::load(const std::filesystem::path& languageRoot) {
    const std::filesystem::path folder = languageRoot / "constants_bin";

    const auto bosFile = folder / "bos_emb.bin";
    // Checking for the file first reports a missing file as fileNotFound rather than as a
    // filesystem error from opening it.
    if (!fileExists(bosFile)) throw LoadError::fileNotFound("bos_emb");
    const ModelFile bosData(bosFile);
    // size / 4 rounds down, so any file of 128 to 131 bytes passes this check. The float count is
    // checked a second time after the read.
    if (bosData.size() / 4 != 32) throw LoadError::invalidSize("bos_emb", 32, static_cast<std::int64_t>(bosData.size() / 4));
    std::vector<float> bos = bosData.floats(maximumTableBytes);
    if (bos.size() != 32) throw LoadError::invalidSize("bos_emb", 32, static_cast<std::int64_t>(bos.size()));

    const auto tableFile = folder / "text_embed_table.bin";
    if (!fileExists(tableFile)) throw LoadError::fileNotFound("text_embed_table");
    std::vector<float> table = ModelFile(tableFile).floats(maximumTableBytes);
    // The table must be a nonzero multiple of 1024 floats. With the 1,000-token vocabulary
    // described above, that is 1,024,000 floats.
    if (table.empty() || table.size() % 1024 != 0) {
        throw LoadError::invalidSize("text_embed_table", 1024, static_cast<std::int64_t>(table.size()));
    }

    const auto tokenizerFile = folder / "tokenizer.model";
    if (!fileExists(tokenizerFile)) throw LoadError::fileNotFound("tokenizer.model");
    const std::string tokenizerData = ModelFile::readWhole(tokenizerFile, ModelFileLimits::textBytes);
    // The optional lets the tokenizer be built inside the try block. Only a
    // SentencePieceProto::ParseError is turned into tokenizerLoadFailed; other exceptions pass
    // through.
    std::optional<SentencePieceTokenizer> tokenizer;
    try {
        tokenizer.emplace(tokenizerData);
    } catch (const SentencePieceProto::ParseError& error) {
        throw LoadError::tokenizerLoadFailed(error.what());
    }

    std::optional<std::vector<float>> bosBeforeVoice;
    const auto beforeVoiceFile = folder / "bos_before_voice.bin";
    // A missing bos_before_voice is not an error. The bundle then carries nullopt and only a debug
    // message is logged.
    if (!fileExists(beforeVoiceFile)) {
        logger().debug(
            "PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will fail until "
            "the language pack is updated");
    } else {
        std::vector<float> values;
        try {
            const ModelFile beforeVoice(beforeVoiceFile);
            if (beforeVoice.size() / 4 != 1024) {
                throw LoadError::invalidSize("bos_before_voice", 1024, static_cast<std::int64_t>(beforeVoice.size() / 4));
            }
            values = beforeVoice.floats(maximumTableBytes);
        } catch (const host::FileSystemError& error) {
            if (error.errorNumber() == ENOENT) throw LoadError::fileNotFound("bos_before_voice");
            throw;
        }
        if (values.size() != 1024) {
            throw LoadError::invalidSize("bos_before_voice", 1024, static_cast<std::int64_t>(values.size()));
        }
        bosBeforeVoice = std::move(values);
    }

    logger().info("Loaded PocketTTS constants from " + languageRoot.filename().string());
    return PocketTtsConstantsBundle{std::move(bos), std::move(table), std::move(*tokenizer),
                                    std::move(bosBeforeVoice)};
}

PocketTtsVoiceCacheSnapshot PocketTtsConstantsLoader::loadVoiceSnapshot(const std::filesystem::path& path,
                                                                        const std::string& label) {
    const ModelFile file(path);
    const auto tensors = parseSafetensors(file, label);
    const std::string prefix = label + ".safetensors: ";

    constexpr std::string_view layersPrefix = "transformer.layers.";
    std::map<std::int64_t, std::string> caches;
    std::map<std::int64_t, std::string> offsets;
    for (const auto& entry : tensors) {
        const std::string_view name = entry.first;
        // Only names of the form transformer.layers.<index>.self_attn/cache or .self_attn/offset
        // are collected. Other tensors, and indices that do not parse, are ignored.
        if (!name.starts_with(layersPrefix)) continue;
        const std::string_view rest = name.substr(layersPrefix.size());
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos) continue;
        const auto index = layerIndex(rest.substr(0, dot));
        if (!index) continue;
        const std::string_view kind = rest.substr(dot);
        if (kind == ".self_attn/cache") {
            caches.insert_or_assign(*index, entry.first);
        } else if (kind == ".self_attn/offset") {
            offsets.insert_or_assign(*index, entry.first);
        }
    }
    if (caches.empty()) throw LoadError::invalidSize(prefix + "no transformer.layers.*.self_attn/cache entries", 1, 0);
    // The maps are sorted by index, so std::equal compares the two index sets in order.
    const bool sameIndices = caches.size() == offsets.size() &&
                             std::equal(caches.begin(), caches.end(), offsets.begin(),
                                        [](const auto& a, const auto& b) { return a.first == b.first; });
    if (!sameIndices) {
        throw LoadError::malformed(prefix + "cache/offset layer indices differ (caches: " + indexList(caches) +
                                   ", offsets: " + indexList(offsets) + ")");
    }
    // Because the keys are ascending, any gap or a first index other than 0 is caught. The indices
    // {0, 1, 3} report a gap at 2.
    std::int64_t position = 0;
    for (const auto& entry : caches) {
        if (entry.first != position) {
            throw LoadError::invalidSize(prefix + "layer indices not contiguous (gap at " + std::to_string(position) +
                                             ")",
                                         position, entry.first);
        }
        ++position;
    }

    // Index 0 is known to exist here because of the contiguity check. The first cache fixes the
    // shape [2, 1, L, 16, 64] that every other layer must match.
    const std::vector<std::int64_t>& firstShape = tensors.at(caches.at(0)).shape;
    if (firstShape.size() != 5 || firstShape[0] != 2 || firstShape[1] != 1 || firstShape[3] != 16 ||
        firstShape[4] != 64) {
        throw LoadError::malformed(prefix + "unexpected cache shape " + bracketed(firstShape));
    }
    // Everything is checked before the first tensor is read.
    for (const auto& [layer, name] : caches) {
        const SafetensorsTensor& cache = tensors.at(name);
        if (cache.shape != firstShape) {
            throw LoadError::malformed(prefix + "cache shape mismatch at layer " + std::to_string(layer) + " (" +
                                       bracketed(cache.shape) + " vs " + bracketed(firstShape) + ")");
        }
        // Each layer's cache must be F32 and its offset a single I64 element, and their byte
        // counts must match exactly, before any data is read.
        if (cache.dtype != "F32") {
            throw LoadError::malformed(prefix + "layer " + std::to_string(layer) + " cache dtype " + shortName(cache.dtype) +
                                       " (want F32)");
        }
        checkByteCount(cache, name, 4, label);
        const SafetensorsTensor& offset = tensors.at(offsets.at(layer));
        if (offset.dtype != "I64" || offset.shape != std::vector<std::int64_t>{1}) {
            throw LoadError::malformed(prefix + "layer " + std::to_string(layer) + " offset shape/dtype unexpected (" +
                                       bracketed(offset.shape) + ", " + shortName(offset.dtype) + ")");
        }
        checkByteCount(offset, offsets.at(layer), 8, label);
    }

    PocketTtsVoiceCacheSnapshot snapshot;
    // The cache sequence length is dimension 2 of the shared shape.
    snapshot.cacheSeqLen = firstShape[2];
    snapshot.layers.reserve(caches.size());
    for (const auto& [layer, name] : caches) {
        const SafetensorsTensor& cache = tensors.at(name);
        PocketTtsVoiceCacheSnapshot::LayerCache entry;
        // checkByteCount has ensured the byte count is a multiple of 4. The raw bytes are read
        // directly into floats, which the little-endian assertion above makes valid.
        entry.cache.resize(static_cast<std::size_t>(cache.byteCount / 4));
        file.read(entry.cache.data(), static_cast<std::size_t>(cache.byteCount),
                  static_cast<std::uint64_t>(cache.byteOffset));
        // The offset tensor's bytes are read straight into entry.offset, starting at that tensor's
        // position in the file.
        file.read(&entry.offset, sizeof entry.offset,
                  static_cast<std::uint64_t>(tensors.at(offsets.at(layer)).byteOffset));
        snapshot.layers.push_back(std::move(entry));
    }
    return snapshot;
}

PocketTtsVoiceData PocketTtsConstantsLoader::loadVoice(const std::string& name,
                                                       const std::filesystem::path& languageRoot) {
    const std::string clean = sanitizedVoiceName(name);
    // An empty cleaned name is reported together with the raw name given, because no file name can
    // be built from it.
    if (clean.empty()) throw LoadError::fileNotFound("invalid voice name: " + name);
    const std::string fileName = clean + ".safetensors";
    const std::filesystem::path file = languageRoot / "constants_bin" / fileName;
    if (!fileExists(file)) throw LoadError::fileNotFound(fileName);
    PocketTtsVoiceCacheSnapshot snapshot = loadVoiceSnapshot(file, clean);
    logger().info("Loaded PocketTTS voice '" + clean + "' from safetensors (" + std::to_string(snapshot.layers.size()) +
                  " layers, seq=" + std::to_string(snapshot.cacheSeqLen) + ")");
    // Only the snapshot is filled from the file. The first two fields are left at {} and 0.
    return PocketTtsVoiceData{{}, 0, std::move(snapshot)};
}

}  // namespace sonavera
