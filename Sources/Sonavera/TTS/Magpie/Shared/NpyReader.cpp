#include "Sonavera/TTS/Magpie/Shared/NpyReader.hpp"

#include "Host/DSP/Float16.hpp"
#include "Sonavera/TTS/Magpie/MagpieTypes.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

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
            fail(label, "dimension out of range in shape '" + std::string(inside) + "'");
        case PieceKind::notAnInteger:
            break;
        }
        start = comma + 1;
    }
    if (shape.empty()) {
        fail(label, "could not parse shape '" + std::string(inside) + "'");
    }
    return shape;
}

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

void NpyReader::Array::assertShape(const std::vector<std::int64_t>& expected, const std::string& label) const {
    if (shape != expected) {
        fail(label, "expected shape " + describeShape(expected) + ", got " + describeShape(shape));
    }
}

NpyReader::Array NpyReader::read(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        throw std::filesystem::filesystem_error("cannot open file", file,
                                                std::error_code(errno != 0 ? errno : ENOENT, std::generic_category()));
    }
    // One read of the whole file, sized from the file itself.
    stream.seekg(0, std::ios::end);
    const std::streamoff size = stream.tellg();
    stream.seekg(0, std::ios::beg);
    if (size < 0) {
        throw std::filesystem::filesystem_error("cannot read file", file, std::make_error_code(std::errc::io_error));
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!bytes.empty() && !stream.read(reinterpret_cast<char*>(bytes.data()), size)) {
        throw std::filesystem::filesystem_error("cannot read file", file, std::make_error_code(std::errc::io_error));
    }
    return parse(bytes, file.filename().string());
}

NpyReader::Array NpyReader::parse(std::span<const std::uint8_t> data, const std::string& sourceLabel) {
    const std::string& label = sourceLabel;
    if (data.size() < 10) {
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
    std::uint64_t headerLength = 0;
    std::size_t headerStart = 0;
    if (major == 2 || major == 3) {
        if (data.size() < 12) {
            fail(label, "truncated v2 header");
        }
        headerLength = littleEndian32(&data[8]);
        headerStart = 12;
    } else if (major == 1) {
        headerLength = static_cast<std::uint64_t>(data[8]) | (static_cast<std::uint64_t>(data[9]) << 8);
        headerStart = 10;
    } else {
        fail(label, "unsupported NPY version " + std::to_string(major) + "." + std::to_string(minor));
    }
    const std::uint64_t headerEnd = headerStart + headerLength;
    if (data.size() < headerEnd) {
        fail(label, "header out of range");
    }
    for (std::size_t i = headerStart; i < headerEnd; ++i) {
        if (data[i] > 0x7F) {
            fail(label, "non-ASCII header");
        }
    }
    const std::string_view header(reinterpret_cast<const char*>(data.data()) + headerStart,
                                  static_cast<std::size_t>(headerLength));
    const std::string descr = descrValue(header, label);
    const bool fortran = fortranOrder(header, label);
    std::vector<std::int64_t> shape = shapeValue(header, label);
    const auto dtype = dtypeFor(descr);
    if (!dtype) {
        fail(label, "unsupported dtype '" + descr + "'");
    }
    if (fortran) {
        fail(label, "Fortran-order arrays are not supported");
    }
    const auto elementSize = static_cast<std::int64_t>(bytesPerElement(*dtype));
    std::int64_t count = 1;
    for (const std::int64_t dimension : shape) {
        if (dimension != 0 && count > int64Max / dimension) {
            fail(label, "element count of shape " + describeShape(shape) + " out of range");
        }
        count *= dimension;
    }
    if (count > int64Max / elementSize) {
        fail(label, "payload size of shape " + describeShape(shape) + " out of range");
    }
    const std::int64_t payloadBytes = count * elementSize;
    const auto available = static_cast<std::uint64_t>(data.size()) - headerEnd;
    if (available != static_cast<std::uint64_t>(payloadBytes)) {
        fail(label, "payload size mismatch (expected " + std::to_string(payloadBytes) + ", file has " +
                        std::to_string(available) + ")");
    }

    Array array;
    array.shape = std::move(shape);
    array.dtype = *dtype;
    array.data.resize(static_cast<std::size_t>(count));
    const std::uint8_t* payload = data.data() + headerEnd;
    float* out = array.data.data();
    const auto n = static_cast<std::size_t>(count);
    switch (*dtype) {
    case DType::float32:
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t bits = littleEndian32(payload + 4 * i);
            std::memcpy(out + i, &bits, 4);
        }
        break;
    case DType::float16:
        for (std::size_t i = 0; i < n; ++i) {
            const auto half = static_cast<std::uint16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
            out[i] = host::dsp::halfToFloat(half);
        }
        break;
    case DType::int32:
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = static_cast<float>(static_cast<std::int32_t>(littleEndian32(payload + 4 * i)));
        }
        break;
    }
    return array;
}

}  // namespace sonavera
