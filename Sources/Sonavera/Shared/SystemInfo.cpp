/*
 * Gathers facts about the host and the process for log lines and memory checks. Memory figures
 * come from one task VM info read through a wrapper. The other facts come from uname, sysconf,
 * /proc/cpuinfo and sysfs files. A source that fails leaves its field at the default. summary()
 * renders the facts as one line, and logOnce logs it at most once per process.
 */
#include "Sonavera/Shared/SystemInfo.hpp"

#include "Host/Text/NumberText.hpp"
#include "MachTaskSelfWrapper/MachTaskSelf.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <mutex>
#include <vector>

namespace sonavera::SystemInfo {

namespace {

std::optional<sonavera_task_vm_info> taskInfo() {
    sonavera_task_vm_info info{};
    // A nonzero result is a failed read; the memory accessors then give nullopt rather than zero.
    if (sonavera_task_vm_info_read(get_current_task_port(), &info) != 0) return std::nullopt;
    return info;
}

std::string trimmed(std::string text) {
    // NUL counts as space, so a trailing NUL byte read from a file is dropped too.
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; };
    while (!text.empty() && isSpace(text.back())) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && isSpace(text[start])) ++start;
    return text.substr(start);
}

// The first "<key> : value" of /proc/cpuinfo among the keys, in the keys' order.
std::optional<std::string> cpuInfoValue(std::initializer_list<std::string_view> keys) {
    std::ifstream file("/proc/cpuinfo");
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(file, line) && lines.size() < 4096) lines.push_back(line);
    // Keys drive the outer loop, so an earlier key wins even when a later key's line comes first
    // in the file. A matching line with an empty value is passed over.
    for (const std::string_view key : keys) {
        for (const auto& text : lines) {
            const std::size_t colon = text.find(':');
            // The key is trimmed before comparing, so "model name\t: X" matches "model name".
            if (colon == std::string::npos || trimmed(text.substr(0, colon)) != key) continue;
            std::string value = trimmed(text.substr(colon + 1));
            if (!value.empty()) return value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> firstLineOf(const char* path) {
    std::ifstream file(path);
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    line = trimmed(line);
    // A blank first line counts as absent, so the caller's fallback file is tried.
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace

std::optional<std::uint64_t> currentResidentMemoryBytes() {
    const auto info = taskInfo();
    if (!info) return std::nullopt;
    return info->resident_size;
}

std::optional<std::uint64_t> peakResidentMemoryBytes() {
    const auto info = taskInfo();
    if (!info) return std::nullopt;
    return info->resident_size_peak;
}

HostFacts currentHostFacts() {
    HostFacts facts;
    struct utsname names {};
    if (::uname(&names) == 0) {
        facts.osName = names.sysname;
        facts.osVersion = names.release;
        facts.architecture = names.machine;
    }
#if defined(__aarch64__)
    // The compile-time name replaces uname's machine string on these two targets; other targets
    // keep uname's value.
    facts.architecture = "arm64";
#elif defined(__x86_64__)
    facts.architecture = "x86_64";
#endif
    facts.cpuBrand = cpuInfoValue({"model name", "Model", "Hardware", "cpu model"});
    facts.hwModel = firstLineOf("/sys/firmware/devicetree/base/model");
    // Device-tree model first, then the DMI product name.
    if (!facts.hwModel) facts.hwModel = firstLineOf("/sys/class/dmi/id/product_name");
    // sysconf gives -1 on failure, and that is stored as is.
    facts.activeProcessors = ::sysconf(_SC_NPROCESSORS_ONLN);
    facts.processors = ::sysconf(_SC_NPROCESSORS_CONF);
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // Both must be positive, else memory stays 0 and summary shows "0 bytes".
    if (pages > 0 && pageSize > 0) {
        facts.physicalMemoryBytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    }
    facts.translated = false;  // no binary translation layer runs this build
    return facts;
}

std::string memoryByteCount(std::uint64_t bytes) {
    // Only exactly 1 takes the singular "byte".
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr std::array<const char*, 6> units = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Stops at EB, the last unit; the largest 64-bit count is about 16 EB.
    while (value >= 1024.0 && unit + 1 < units.size()) {
        value /= 1024.0;
        ++unit;
    }
    // Kilobytes whole, megabytes to one decimal, larger units to two; no trailing zeros.
    const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    std::string number = host::Text::formatFixed(value, decimals);
    // Zeros are stripped only after a decimal point, so "900" keeps them; 1,572,864 bytes is 1536
    // KB, then 1.5 MB, formatted "1.50" and trimmed to "1.5"; 16 GB gives "16.00", then "16".
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    return number + " " + units[unit];
}

std::string summary(const HostFacts& facts) {
    std::string text = facts.osName + " " + facts.osVersion;
    text += ", arch=" + facts.architecture;
    // Brand first, then model, then the fixed fallback.
    text += ", chip=" + (facts.cpuBrand ? *facts.cpuBrand : facts.hwModel ? *facts.hwModel : "UnknownChip");
    text += ", cores=" + std::to_string(facts.activeProcessors) + "/" + std::to_string(facts.processors);
    text += ", mem=" + memoryByteCount(facts.physicalMemoryBytes);
    text += std::string(", rosetta=") + (facts.translated ? "true" : "false");
    return text;
}

std::string summary() { return summary(currentHostFacts()); }

// The flag is set under the lock before logging, so concurrent callers never wait on the log. A
// failed log line is never retried.
void logOnce(const AppLogger& logger) {
    static std::mutex mutex;
    static bool didLog = false;
    {
        std::lock_guard lock(mutex);
        if (didLog) return;
        didLog = true;
    }
    logger.info("Host environment: " + summary());
}

}  // namespace sonavera::SystemInfo
