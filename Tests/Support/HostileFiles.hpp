#pragma once

// Files a crash, a full disk or another program may leave where a document belongs,
// and a way to tell that a reader refused one without reading it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestovy::test {

// A file of `size` bytes that takes no disk, beginning with `prefix`: a reader that
// reads it whole holds `size` bytes in memory.
inline void makeSparseFile(const std::filesystem::path& path, std::uintmax_t size, std::string_view prefix = {}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(prefix.data(), static_cast<std::streamsize>(prefix.size()));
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

// Runs `read`, whose input is the FIFO at `fifo`, and returns what it threw (null when
// nothing). A reader that waits on the FIFO fails the test instead of hanging it: after
// a grace period a writer is opened and closed, which ends the wait.
inline std::exception_ptr callAgainstFifo(const std::filesystem::path& fifo, const std::function<void()>& read) {
    auto call = std::async(std::launch::async, [&] {
        try {
            read();
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr{};
    });
    if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the reader waited on the FIFO " << fifo;
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    return call.get();
}

// The description of what `error` holds, "" for none.
inline std::string describe(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "(not a std::exception)";
    }
}

}  // namespace kestovy::test
