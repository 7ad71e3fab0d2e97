/*
 * Turns NumPy .npy bytes into a shape, a dtype and float data. parseLayout reads the fixed prefix
 * (magic, version, header length) and checks that the header fits in the file. parseHeader scans
 * the ASCII header for the descr, fortran_order and shape keys, computes the element count with
 * overflow checks, and requires the bytes after the header to equal count x element size exactly.
 * decode then converts the little-endian payload to floats. read runs these steps from a file in
 * stages, so the payload is read only after every check has passed, while parse works on bytes
 * already in memory.
 */
#include "Sonavera/TTS/Magpie/Shared/NpyReader.hpp"

#include "Host/DSP/Float16.hpp"
#include "Sonavera/Shared/ModelFile.hpp"
#include "Sonavera/TTS/Magpie/MagpieTypes.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace sonavera {

namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

[[noreturn]] void fail(const std::string& label, const std::string& reason) {
    throw MagpieError::invalidNpyFile(label, reason);
}

std::string_view trimmedSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

enum class PieceKind { notAnInteger, integer, outOfRange };

// A decimal integer with an optional sign and nothing else.
PieceKind parseInteger(std::string_view text, std::int64_t& value) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return PieceKind::notAnInteger;
    }
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return PieceKind::notAnInteger;
        }
        // This bound keeps magnitude * 10 + 9 within uint64. Once it is crossed, the magnitude
        // stops growing and only the overflow flag is kept.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
            overflow = true;
        } else {
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
        }
    }
    if (overflow || magnitude > static_cast<std::uint64_t>(int64Max)) {
        return PieceKind::outOfRange;
    }
    value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return PieceKind::integer;
}

std::string quotedKey(std::string_view key) { return "'" + std::string(key) + "'"; }

// The value is the text between the first two single quotes after the key. For "{'descr': '<f4',
// ...}" that gives "<f4".
std::string descrValue(std::string_view header, const std::string& label) {
    const std::string key = quotedKey("descr");
    const auto at = header.find(key);
    if (at == std::string_view::npos) {
        fail(label, "missing header key " + key);
    }
    const auto open = header.find('\'', at + key.size());
    if (open == std::string_view::npos) {
        fail(label, "missing value for " + key);
    }
    const auto close = header.find('\'', open + 1);
    if (close == std::string_view::npos) {
        fail(label, "unterminated value for " + key);
    }
    return std::string(header.substr(open + 1, close - open - 1));
}

// Both words are searched for anywhere after the key, and the one that occurs first wins. Because
// npos is the largest size_t, "'fortran_order': False, 'shape': (3,)" finds no "True" and returns
// false.
bool fortranOrder(std::string_view header, const std::string& label) {
    const std::string key = quotedKey("fortran_order");
    const auto at = header.find(key);
    if (at == std::string_view::npos) {
        fail(label, "missing header key " + key);
    }
    const auto rest = header.substr(at + key.size());
    const auto isTrue = rest.find("True");
    const auto isFalse = rest.find("False");
    if (isTrue == std::string_view::npos && isFalse == std::string_view::npos) {
        fail(label, "missing bool value for " + key);
    }
    return isTrue < isFalse;
}

// Splits the text between the first "(" and ")" after the key on commas. Empty pieces are skipped,
// such as the one after the trailing comma in "(3,)", which gives [3]. So do other pieces that are
// not integers. "(110, 768)" gives [110, 768]. "()" gives nothing and fails, so zero-dimension
// arrays are refused.
std::vector<std::int64_t> shapeValue(std::string_view header, const std::string& label) {
    const std::string key = quotedKey("shape");
    const auto at = header.find(key);
    if (at == std::string_view::npos) {
        fail(label, "missing 'shape' key");
    }
    const auto open = header.find('(', at + key.size());
    if (open == std::string_view::npos) {
        fail(label, "missing '(' in shape");
    }
    const auto close = header.find(')', open + 1);
    if (close == std::string_view::npos) {
        fail(label, "missing ')' in shape");
    }
    const auto inside = header.substr(open + 1, close - open - 1);
    std::vector<std::int64_t> shape;
    std::size_t start = 0;
    // The loop uses <= so that the piece after the last comma is still examined. start then passes
    // the end of the text, at size + 1, and the loop stops.
    while (start <= inside.size()) {
        auto comma = inside.find(',', start);
        if (comma == std::string_view::npos) {
            comma = inside.size();
        }
        const auto piece = trimmedSpacesAndTabs(inside.substr(start, comma - start));
        std::int64_t value = 0;
        switch (parseInteger(piece, value)) {
        case PieceKind::integer:
            if (value < 0) {
                fail(label, "negative dimension " + std::to_string(value) + " in shape");
            }
            shape.push_back(value);
            break;
        case PieceKind::outOfRange:
            fail(label, "dimension out of range in shape '" + shortName(inside) + "'");
        // fail never returns, so the outOfRange case cannot fall through into this one.
        case PieceKind::notAnInteger:
            break;
        }
        start = comma + 1;
    }
    if (shape.empty()) {
        fail(label, "could not parse shape '" + shortName(inside) + "'");
    }
    return shape;
}

// Only three-character descriptors are accepted: a '<', '|' or '=' prefix followed by f2, f4 or
// i4. A '>' big-endian descriptor returns nullopt.
std::optional<NpyReader::DType> dtypeFor(std::string_view descr) {
    if (descr.size() != 3 || (descr[0] != '<' && descr[0] != '|' && descr[0] != '=')) {
        return std::nullopt;
    }
    const auto code = descr.substr(1);
    if (code == "f2") {
        return NpyReader::DType::float16;
    }
    if (code == "f4") {
        return NpyReader::DType::float32;
    }
    if (code == "i4") {
        return NpyReader::DType::int32;
    }
    return std::nullopt;
}

std::uint32_t littleEndian32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

std::string NpyReader::describeShape(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

// The vectors are compared element by element, so [768] does not match [1, 768].
void NpyReader::Array::assertShape(const std::vector<std::int64_t>& expected, const std::string& label) const {
    if (shape != expected) {
        fail(label, "expected shape " + describeShape(expected) + ", got " + describeShape(shape));
    }
}

namespace {

// Where the header text lies, from the fixed prefix.
struct Layout {
    std::size_t headerStart = 0;
    std::uint64_t headerEnd = 0;
};

// NumPy writes headers of a few hundred bytes; a longer one is no array of ours.
constexpr std::uint64_t maximumHeaderBytes = 1 << 20;

// `data` holds at least the file's first 12 bytes (or all of a shorter file).
Layout parseLayout(std::span<const std::uint8_t> data, const std::string& label, std::uint64_t fileSize) {
    // Ten bytes is the size of the version 1 prefix: 6 bytes of magic, 2 version bytes and a
    // 2-byte length.
    if (fileSize < 10 || data.size() < 10) {
        fail(label, "file too small");
    }
    static constexpr std::uint8_t magic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
    for (std::size_t i = 0; i < 6; ++i) {
        if (data[i] != magic[i]) {
            fail(label, "bad magic byte " + std::to_string(i));
        }
    }
    const unsigned major = data[6];
    const unsigned minor = data[7];
    Layout layout;
    std::uint64_t headerLength = 0;
    // Versions 2 and 3 store a 4-byte header length starting at byte 8. Version 1 stores a 2-byte
    // length there. Both lengths are little-endian. A version 1 length of 118 gives headerEnd = 10
    // + 118 = 128.
    if (major == 2 || major == 3) {
        if (data.size() < 12) {
            fail(label, "truncated v2 header");
        }
        headerLength = littleEndian32(&data[8]);
        layout.headerStart = 12;
    } else if (major == 1) {
        headerLength = static_cast<std::uint64_t>(data[8]) | (static_cast<std::uint64_t>(data[9]) << 8);
        layout.headerStart = 10;
    } else {
        fail(label, "unsupported NPY version " + std::to_string(major) + "." + std::to_string(minor));
    }
    layout.headerEnd = layout.headerStart + headerLength;
    // This check guarantees that headerEnd never exceeds the file size, which later keeps fileSize
    // - headerEnd from wrapping.
    if (fileSize < layout.headerEnd) {
        fail(label, "header out of range");
    }
    if (headerLength > maximumHeaderBytes) {
        fail(label, "header of " + std::to_string(headerLength) + " bytes is longer than " +
                        std::to_string(maximumHeaderBytes));
    }
    return layout;
}

struct Header {
    std::vector<std::int64_t> shape;
    NpyReader::DType dtype = NpyReader::DType::float32;
    std::size_t count = 0;
    std::uint64_t headerEnd = 0;
};

// `data` holds at least the whole header; `fileSize` is the whole file's.
Header parseHeader(std::span<const std::uint8_t> data, const std::string& label, std::uint64_t fileSize) {
    const Layout layout = parseLayout(data, label, fileSize);
    // Every header byte must be 7-bit ASCII before the header is viewed as text.
    for (std::size_t i = layout.headerStart; i < layout.headerEnd; ++i) {
        if (data[i] > 0x7F) {
            fail(label, "non-ASCII header");
        }
    }
    const std::string_view header(reinterpret_cast<const char*>(data.data()) + layout.headerStart,
                                  static_cast<std::size_t>(layout.headerEnd - layout.headerStart));
    const std::string descr = descrValue(header, label);
    const bool fortran = fortranOrder(header, label);
    std::vector<std::int64_t> shape = shapeValue(header, label);
    const auto dtype = dtypeFor(descr);
    if (!dtype) {
        fail(label, "unsupported dtype '" + shortName(descr) + "'");
    }
    if (fortran) {
        fail(label, "Fortran-order arrays are not supported");
    }
    const auto elementSize = static_cast<std::int64_t>(NpyReader::bytesPerElement(*dtype));
    // Each multiplication is checked before it is made. A zero dimension makes the count 0 and
    // skips the division. For example, a float32 array of shape [110, 768] needs 84480 x 4 =
    // 337920 payload bytes, and the file must hold exactly that many after headerEnd.
    std::int64_t count = 1;
    for (const std::int64_t dimension : shape) {
        if (dimension != 0 && count > int64Max / dimension) {
            fail(label, "element count of shape " + NpyReader::describeShape(shape) + " out of range");
        }
        count *= dimension;
    }
    if (count > int64Max / elementSize) {
        fail(label, "payload size of shape " + NpyReader::describeShape(shape) + " out of range");
    }
    const std::int64_t payloadBytes = count * elementSize;
    const std::uint64_t available = fileSize - layout.headerEnd;
    if (available != static_cast<std::uint64_t>(payloadBytes)) {
        fail(label, "payload size mismatch (expected " + std::to_string(payloadBytes) + ", file has " +
                        std::to_string(available) + ")");
    }
    return {std::move(shape), *dtype, static_cast<std::size_t>(count), layout.headerEnd};
}

// float32 bits are assembled in little-endian order and copied into the float unchanged. float16
// goes through halfToFloat. int32 values are converted to float, so magnitudes above 2^24 may
// round.
NpyReader::Array decode(Header header, const std::uint8_t* payload) {
    NpyReader::Array array;
    array.shape = std::move(header.shape);
    array.dtype = header.dtype;
    array.data.resize(header.count);
    float* out = array.data.data();
    const std::size_t n = header.count;
    switch (header.dtype) {
    case NpyReader::DType::float32:
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t bits = littleEndian32(payload + 4 * i);
            std::memcpy(out + i, &bits, 4);
        }
        break;
    case NpyReader::DType::float16:
        for (std::size_t i = 0; i < n; ++i) {
            const auto half = static_cast<std::uint16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
            out[i] = host::dsp::halfToFloat(half);
        }
        break;
    case NpyReader::DType::int32:
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = static_cast<float>(static_cast<std::int32_t>(littleEndian32(payload + 4 * i)));
        }
        break;
    }
    return array;
}

}  // namespace

// The first read fetches at most 12 bytes, enough for either prefix, to learn headerEnd. The
// second read re-reads from offset 0 up to headerEnd. parseHeader checks the prefix again and
// confirms the payload size. Only then is the payload buffer allocated and filled from headerEnd.
NpyReader::Array NpyReader::read(const std::filesystem::path& file) {
    const ModelFile opened(file);
    const std::string label = file.filename().string();
    // The header says how long the payload must be, so a file of another size is refused
    // before its payload is read.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(opened.size(), 12)));
    opened.read(bytes.data(), bytes.size(), 0);
    const Layout layout = parseLayout(bytes, label, opened.size());
    bytes.resize(static_cast<std::size_t>(layout.headerEnd));
    opened.read(bytes.data(), bytes.size(), 0);
    Header header = parseHeader(bytes, label, opened.size());
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(opened.size() - header.headerEnd));
    opened.read(payload.data(), payload.size(), header.headerEnd);
    return decode(std::move(header), payload.data());
}

// Here the span is the whole file. Because parseHeader has matched its size to the header, decode
// can read exactly count elements after headerEnd.
NpyReader::Array NpyReader::parse(std::span<const std::uint8_t> data, const std::string& sourceLabel) {
    Header header = parseHeader(data, sourceLabel, data.size());
    const std::uint64_t headerEnd = header.headerEnd;
    return decode(std::move(header), data.data() + headerEnd);
}

}  // namespace sonavera
