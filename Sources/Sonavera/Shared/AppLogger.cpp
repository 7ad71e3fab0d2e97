/*
 * Implements the logger. Every message goes to the system log, and warnings, errors and faults are
 * also written straight to standard error. The default subsystem is process-wide, guarded by a
 * mutex, and read only when a category-only logger is constructed. consoleLine builds the
 * standard-error text separately, so the format can be produced for any time.
 */
#include "Sonavera/Shared/AppLogger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

namespace sonavera {

namespace {

// The mutex guards value across concurrent reads and writes of the default subsystem.
struct DefaultSubsystem {
    std::mutex mutex;
    std::string value = "com.orlimar.sonavera";
};

DefaultSubsystem& defaultSubsystemStorage() {
    static DefaultSubsystem* storage = new DefaultSubsystem;  // outlives loggers used during exit
    return *storage;
}

// A warning is kept with the same system-log type as an error; only the console
// name tells them apart.
host::LogLevel systemLogType(AppLogger::Level level) {
    switch (level) {
        case AppLogger::Level::debug: return host::LogLevel::debug;
        case AppLogger::Level::info: return host::LogLevel::info;
        case AppLogger::Level::notice: return host::LogLevel::notice;
        case AppLogger::Level::warning:
        case AppLogger::Level::error: return host::LogLevel::error;
        case AppLogger::Level::fault: return host::LogLevel::fault;
    }
    // Reached only for a Level holding a value outside the enumerators.
    return host::LogLevel::info;
}

// True for levels 3 through 5.
bool writesToConsole(AppLogger::Level level) {
    return level == AppLogger::Level::warning || level == AppLogger::Level::error ||
           level == AppLogger::Level::fault;
}

void logToConsoleSynchronously(AppLogger::Level level, std::string_view category,
                               std::string_view message) {
    const std::string line =
        AppLogger::consoleLine(level, category, message, std::chrono::system_clock::now());
    std::size_t offset = 0;
    // write may accept only part of the line, so the loop resumes at the offset. EINTR retries the
    // write. Any other failure is reported once on stdout and the rest of the line is dropped.
    while (offset < line.size()) {
        const ssize_t written = ::write(STDERR_FILENO, line.data() + offset, line.size() - offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            const int failure = errno;
            std::fprintf(stdout, "Failed to write to stderr: %s\n", std::strerror(failure));
            std::fflush(stdout);
            return;
        }
        offset += static_cast<std::size_t>(written);
    }
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int value) {
    // The bounds match the enumerators, so every accepted value names a level.
    if (value < 0 || value > 5) return std::nullopt;
    return static_cast<Level>(value);
}

std::string_view AppLogger::consoleName(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::notice: return "NOTICE";
        case Level::warning: return "WARN";
        case Level::error: return "ERROR";
        case Level::fault: return "FAULT";
    }
    // Fallback for a Level holding a value outside the enumerators.
    return "INFO";
}

std::string AppLogger::defaultSubsystem() {
    DefaultSubsystem& storage = defaultSubsystemStorage();
    std::lock_guard lock(storage.mutex);
    // The value is copied out under the lock, so a concurrent setDefaultSubsystem cannot tear it.
    return storage.value;
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
    DefaultSubsystem& storage = defaultSubsystemStorage();
    std::lock_guard lock(storage.mutex);
    storage.value = std::move(subsystem);
}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : osLogger_(std::move(subsystem), std::move(category)) {}

// The subsystem is captured now, so a later setDefaultSubsystem leaves this logger unchanged.
AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

void AppLogger::log(Level level, std::string_view message) const noexcept {
    try {
        // No privacy mark: the system log treats the text as it treats any dynamic text.
        osLogger_.log(systemLogType(level), "%s", {message});
        // The system log is written first. A console failure is handled inside and never reaches
        // the caller.
        if (writesToConsole(level)) logToConsoleSynchronously(level, category(), message);
    } catch (...) {
        // Logging never fails towards its caller.
    }
}

std::string AppLogger::consoleLine(Level level, std::string_view category, std::string_view message,
                                   std::chrono::system_clock::time_point time) {
    const auto sinceEpoch = time.time_since_epoch();
    // Flooring keeps the milliseconds positive before the epoch. For -1.5 s, the whole seconds are
    // -2 and the milliseconds are 500.
    const auto wholeSeconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - wholeSeconds).count();
    const std::time_t seconds = static_cast<std::time_t>(wholeSeconds.count());
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char clock[32];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(milliseconds));

    std::string line;
    // 48 covers the fixed text around category and message, at most 37 characters with the longest
    // level name.
    line.reserve(48 + category.size() + message.size());
    line += '[';
    line += clock;
    line += "] [";
    line += consoleName(level);
    line += "] [Sonavera.";
    line += category;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

}  // namespace sonavera
