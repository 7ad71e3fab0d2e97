#pragma once

// Files a crash, a full disk or another program may leave where a document belongs,
// and a way to tell that a reader refused one without reading it.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace kestovy::test {

// A file of `size` bytes that takes no disk: a reader that reads it whole holds
// `size` bytes of zeros in memory.
inline void makeSparseFile(const std::filesystem::path& path, std::uintmax_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    std::filesystem::resize_file(path, size);
}

// A FIFO nobody writes to: a blocking open of it never returns.
inline void makeFIFO(const std::filesystem::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path.string());
}

// Bytes this process has read through read calls so far (/proc/self/io "rchar"): a
// reader that refuses an oversized file by its size leaves it nearly unchanged.
inline std::uint64_t bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    throw std::runtime_error("/proc/self/io has no rchar");
}

}  // namespace kestovy::test
