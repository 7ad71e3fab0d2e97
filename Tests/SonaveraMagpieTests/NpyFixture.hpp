/*
 * Builds NumPy .npy images in memory and writes them, or plain text, to disk. npyBytes assembles
 * the magic, the version, a little-endian header length and a Python-dict header padded to a
 * 64-byte boundary around a payload. rawBytes and shapeText prepare that payload and shape, and
 * float32Npy combines the three for little-endian float32 arrays.
 */
#pragma once

// Writes small .npy files the way NumPy lays them out.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace magpie_test {

inline std::vector<std::uint8_t> npyBytes(const std::string& descr, const std::string& shape,
                                          const std::vector<std::uint8_t>& payload, int major = 1,
                                          const std::string& fortran = "False") {
    std::string header = "{'descr': '" + descr + "', 'fortran_order': " + fortran + ", 'shape': " + shape + ", }";
    // Six magic bytes and two version bytes, plus a 2-byte length for version 1 or a 4-byte length
    // for any other major version.
    const std::size_t prefix = major == 1 ? 10 : 12;
    // Pads with spaces so that the header's final newline ends on a 64-byte boundary: a
    // 50-character version 1 header gets 3 spaces, since 10 + 53 + 1 = 64.
    while ((prefix + header.size() + 1) % 64 != 0) {
        header += ' ';
    }
    header += '\n';
    std::vector<std::uint8_t> bytes = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<std::uint8_t>(major), 0};
    const auto length = static_cast<std::uint32_t>(header.size());
    // The header length is stored least significant byte first.
    bytes.push_back(static_cast<std::uint8_t>(length & 0xff));
    bytes.push_back(static_cast<std::uint8_t>((length >> 8) & 0xff));
    if (major != 1) {
        bytes.push_back(static_cast<std::uint8_t>((length >> 16) & 0xff));
        bytes.push_back(static_cast<std::uint8_t>((length >> 24) & 0xff));
    }
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

template <typename T>
std::vector<std::uint8_t> rawBytes(const std::vector<T>& values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(T));
    // Skipping memcpy for an empty vector avoids passing a data pointer that may be null.
    if (!values.empty()) {
        std::memcpy(out.data(), values.data(), out.size());
    }
    return out;
}

// Renders a Python tuple: {2, 3} gives "(2, 3)", a single dimension keeps its comma so {3} gives
// "(3, )", and an empty shape gives "()".
inline std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        text += std::to_string(shape[i]) + (shape.size() == 1 || i + 1 < shape.size() ? ", " : "");
    }
    return text + ")";
}

inline std::vector<std::uint8_t> float32Npy(const std::vector<std::int64_t>& shape, const std::vector<float>& values) {
    return npyBytes("<f4", shapeText(shape), rawBytes(values));
}

inline void writeFile(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Binary mode writes the text with no newline translation; both writers create any missing parent
// folders first.
inline void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

}  // namespace magpie_test
