/*
 * Reports the calling process's resident memory through a C interface named after task ports. A
 * task is the process id, and only the caller's own pid is accepted. The read fills a stack buffer
 * from /proc/self/status, finds the VmRSS and VmHWM lines, and converts their kB values to bytes.
 * Nothing is written to the output unless both values parse.
 */
#include "MachTaskSelfWrapper/MachTaskSelf.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The value in kB of a "Name:   1234 kB" line of /proc status text, in bytes.
bool readKilobytes(const char* text, const char* name, std::uint64_t& bytes) {
    const char* line = std::strstr(text, name);
    while (line && line != text && line[-1] != '\n') line = std::strstr(line + 1, name);
    if (!line) return false;
    const char* p = line + std::strlen(name);
    while (*p == ' ' || *p == '\t') ++p;
    // A name with no digits after it counts as missing.
    if (*p < '0' || *p > '9') return false;
    std::uint64_t kilobytes = 0;
    while (*p >= '0' && *p <= '9') kilobytes = kilobytes * 10 + static_cast<std::uint64_t>(*p++ - '0');
    // For example, "VmRSS:   1234 kB" gives 1234 × 1024 = 1263616 bytes.
    bytes = kilobytes * 1024;
    return true;
}

}  // namespace

extern "C" {

int get_current_task_port(void) { return static_cast<int>(::getpid()); }

int sonavera_task_vm_info_read(int task, sonavera_task_vm_info* info) {
    // Any pid other than the caller's is refused, since /proc/self describes only this process.
    if (!info || task != static_cast<int>(::getpid())) return -1;
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[8192];
    std::size_t length = 0;
    // Reads until end of file or 8191 bytes, keeping one byte for the terminator. Short reads
    // continue, EINTR is retried, and other errors stop with what was read.
    while (length < sizeof text - 1) {
        const ssize_t n = ::read(fd, text + length, sizeof text - 1 - length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text[length] = '\0';
    // Both values go into a local first, so `info` stays unchanged when either line is missing.
    sonavera_task_vm_info figures{};
    if (!readKilobytes(text, "VmRSS:", figures.resident_size) ||
        !readKilobytes(text, "VmHWM:", figures.resident_size_peak)) {
        return -1;
    }
    *info = figures;
    return 0;
}
}
