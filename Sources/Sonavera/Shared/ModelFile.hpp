#pragma once

// How the engines read the files that stand beside their networks (vocabularies,
// configurations, token maps, tables, voice packs, weights). These files come from the
// hub or from a folder the caller names, so each is taken as outside input:
// - opening never blocks and never follows a symbolic link at the last component: a
//   FIFO, device, folder or link there is refused;
// - a whole read is refused before a byte is read when the file is larger than the
//   reader's cap, and formats whose header says how long the rest must be (.npy,
//   safetensors) check the size before reading the payload;
// - JSON is parsed without nlohmann's exceptions reaching callers, and a name taken from
//   a file is quoted in messages by a short prefix only.
// Each reader turns these failures into its own documented error type.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

// Caps on whole reads: far beyond any real file of the kind, small enough that a hostile
// file costs neither time nor memory.
namespace ModelFileLimits {
// JSON or line-based vocabularies, token maps, configurations and dictionaries.
inline constexpr std::uint64_t textBytes = 64ull << 20;
// Larger text tables (lexicons, pronunciation dictionaries, n-gram models).
inline constexpr std::uint64_t tableBytes = 512ull << 20;
}  // namespace ModelFileLimits

// A regular file opened for reads at offsets. Throws host::FileSystemError: ENOENT (or
// ENOTDIR) when nothing is there, "it is a symbolic link", "it is not a regular file".
class ModelFile {
public:
    explicit ModelFile(std::filesystem::path path);
    ~ModelFile();
    ModelFile(const ModelFile&) = delete;
    ModelFile& operator=(const ModelFile&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    // The size when opened.
    std::uint64_t size() const noexcept { return size_; }
    // Exactly `count` bytes at `offset`; a file that ends first throws.
    void read(void* into, std::size_t count, std::uint64_t offset) const;
    // The whole file; one larger than maximumSize throws before anything is read.
    std::string readAll(std::uint64_t maximumSize) const;
    // Every whole little-endian float of the file (1 to 3 trailing bytes ignored); one
    // larger than maximumSize throws before anything is read.
    std::vector<float> floats(std::uint64_t maximumSize) const;

    // Opens and reads `path` whole: ModelFile(path).readAll(maximumSize).
    static std::string readWhole(const std::filesystem::path& path, std::uint64_t maximumSize);
    // Opens `path` as the constructor does, as a stream for readers that go line by line;
    // the caller closes it.
    static std::FILE* openStream(const std::filesystem::path& path);

private:
    void refuseAbove(std::uint64_t maximumSize) const;

    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Parses JSON text from a model file into `into`. False, with `why` set to the parser's
// reason (cut short), for malformed text, a number a double cannot hold (1e999) or
// nesting deeper than 512 levels; never throws the JSON library's errors.
bool parseModelJSON(std::string_view text, nlohmann::json& into, std::string& why);

// A name taken from a file as messages quote it: at most 80 bytes, cut at a character
// boundary and ended by "…" when longer.
std::string shortName(std::string_view name);

}  // namespace sonavera
