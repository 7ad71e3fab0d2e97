#pragma once

// Reads NumPy .npy files (versions 1-3; little-endian float16, float32 and int32 in C
// order) into 32-bit floats. The header is searched as text for the three keys NumPy
// writes; every malformed input throws MagpieError::invalidNpyFile before anything is
// allocated for the payload, quoting header text by a short prefix only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace sonavera {

struct NpyReader {
    enum class DType { float16, float32, int32 };
    static std::size_t bytesPerElement(DType type) { return type == DType::float16 ? 2 : 4; }

    struct Array {
        std::vector<std::int64_t> shape;
        DType dtype = DType::float32;
        std::vector<float> data;

        std::size_t count() const { return data.size(); }
        // Throws invalidNpyFile(label, "expected shape [a, b], got [c, d]") unless the
        // shape equals `expected` exactly.
        void assertShape(const std::vector<std::int64_t>& expected, const std::string& label) const;
    };

    // "[110, 768]".
    static std::string describeShape(const std::vector<std::int64_t>& shape);
    // Reads the file as a ModelFile (no FIFO wait, no symbolic link): the header first, and
    // the payload only when the file's size is the header's; host::FileSystemError when
    // the file cannot be opened or read.
    static Array read(const std::filesystem::path& file);
    static Array parse(std::span<const std::uint8_t> data, const std::string& sourceLabel);
};

}  // namespace sonavera
