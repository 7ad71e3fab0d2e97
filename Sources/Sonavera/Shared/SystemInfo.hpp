#pragma once

#include "Sonavera/Shared/AppLogger.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace sonavera {

// The library itself, as a type; it has no members.
struct Sonavera {};

// Facts about the machine, for log lines and memory checks. Any thread may ask.
namespace SystemInfo {

#if defined(__aarch64__)
inline constexpr bool isAppleSilicon = true;
inline constexpr bool isIntelMac = false;
#elif defined(__x86_64__)
inline constexpr bool isAppleSilicon = false;
inline constexpr bool isIntelMac = true;
#else
inline constexpr bool isAppleSilicon = false;
inline constexpr bool isIntelMac = false;
#endif

// Bytes of the process's resident memory now and at its highest so far; nullopt when
// the system does not answer. One system call each, no allocation.
std::optional<std::uint64_t> currentResidentMemoryBytes();
std::optional<std::uint64_t> peakResidentMemoryBytes();

// What the summary line is made of.
struct HostFacts {
    std::string osName;     // "Linux"
    std::string osVersion;  // the kernel release
    std::string architecture;
    std::optional<std::string> cpuBrand;  // the processor's model name
    std::optional<std::string> hwModel;   // the machine's model name
    long activeProcessors = 0;
    long processors = 0;
    std::uint64_t physicalMemoryBytes = 0;
    bool translated = false;
};

HostFacts currentHostFacts();
// "<os> <version>, arch=<arch>, chip=<brand, else model, else UnknownChip>,
// cores=<active>/<all>, mem=<memory>, rosetta=<true|false>".
std::string summary(const HostFacts& facts);
std::string summary();
// A byte count in units of 1,024 as a memory size is shown: "16 GB", "15.63 GB",
// "512 MB", "1.5 MB", "900 KB", "512 bytes".
std::string memoryByteCount(std::uint64_t bytes);

// Logs "Host environment: <summary>" at info level the first time it is called in the
// process (with the first caller's logger); later calls log nothing.
void logOnce(const AppLogger& logger);

}  // namespace SystemInfo
}  // namespace sonavera
