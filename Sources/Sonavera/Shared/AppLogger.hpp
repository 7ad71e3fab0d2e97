#pragma once

#include "Host/Log/Logger.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace sonavera {

// The library's logger: one per component category. Every message goes to the system
// log (host::Log) as one text argument with the log's default treatment of dynamic
// text; warnings, errors and faults are also written at once to standard error as one
// line "[HH:mm:ss.SSS] [WARN] [Sonavera.<category>] <message>\n". Copyable, usable from
// any thread, never throws and never reports a failure to its caller.
class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

    // 0...5 give the level of that value; anything else gives nullopt.
    static std::optional<Level> levelFromRawValue(int value);
    // "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
    static std::string_view consoleName(Level level);

    // The subsystem of loggers made with a category alone, read when such a logger is
    // made. Starts as "com.orlimar.sonavera".
    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    AppLogger(std::string subsystem, std::string category);
    explicit AppLogger(std::string category);

    const std::string& subsystem() const noexcept { return osLogger_.subsystem(); }
    const std::string& category() const noexcept { return osLogger_.category(); }

    void log(Level level, std::string_view message) const noexcept;
    void debug(std::string_view message) const noexcept { log(Level::debug, message); }
    void info(std::string_view message) const noexcept { log(Level::info, message); }
    void notice(std::string_view message) const noexcept { log(Level::notice, message); }
    void warning(std::string_view message) const noexcept { log(Level::warning, message); }
    void error(std::string_view message) const noexcept { log(Level::error, message); }
    void fault(std::string_view message) const noexcept { log(Level::fault, message); }

    // The standard-error line for a message logged at `time` (local time zone).
    static std::string consoleLine(Level level, std::string_view category, std::string_view message,
                                   std::chrono::system_clock::time_point time);

private:
    host::Logger osLogger_;
};

}  // namespace sonavera
