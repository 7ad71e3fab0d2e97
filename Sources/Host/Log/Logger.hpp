#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace host {

enum class LogLevel { debug, info, notice, error, fault };

// "debug", "info", "notice", "error", "fault".
std::string_view logLevelName(LogLevel level);

// One argument of a log message. Texts are private unless the format marks them
// public; numbers and flags are public unless the format marks them private.
class LogArgument {
public:
    enum class Kind { text, signedInteger, unsignedInteger, floating, boolean };

    LogArgument(const char* text) : kind_(Kind::text), text_(text ? text : "(null)") {}
    LogArgument(std::string_view text) : kind_(Kind::text), text_(text) {}
    LogArgument(const std::string& text) : kind_(Kind::text), text_(text) {}
    LogArgument(bool value) : kind_(Kind::boolean), unsigned_(value ? 1 : 0) {}
    template <std::signed_integral T>
    LogArgument(T value) : kind_(Kind::signedInteger), signed_(value) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    LogArgument(T value) : kind_(Kind::unsignedInteger), unsigned_(value) {}
    template <std::floating_point T>
    LogArgument(T value) : kind_(Kind::floating), floating_(static_cast<double>(value)) {}

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    std::int64_t signedValue() const { return signed_; }
    std::uint64_t unsignedValue() const { return unsigned_; }
    double floatingValue() const { return floating_; }

private:
    Kind kind_;
    std::string text_;
    std::int64_t signed_ = 0;
    std::uint64_t unsigned_ = 0;
    double floating_ = 0;
};

// Renders a message the way the system log shows it: printf conversions with the
// privacy marks "%{public}s", "%{private}s" and "%{bool}d" (also combined, as in
// "%{bool,public}d"); "%@" is a text. Private values become "<private>".
// Numbers use the C locale whatever the process locale.
std::string renderLogMessage(std::string_view format, std::initializer_list<LogArgument> arguments);

// A logger for one subsystem and category, e.g. Logger("Kestovy", "Recovery").
// Messages go to every installed sink (LogSink.hpp) after private arguments are
// replaced, so no sink ever sees them. Copyable; safe to use from any thread.
//
//   logger.error("Recovery failed for session %{public}s: %{public}s.", {id, reason});
class Logger {
public:
    Logger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void log(LogLevel level, std::string_view format,
             std::initializer_list<LogArgument> arguments = {}) const;
    void debug(std::string_view format, std::initializer_list<LogArgument> arguments = {}) const {
        log(LogLevel::debug, format, arguments);
    }
    void info(std::string_view format, std::initializer_list<LogArgument> arguments = {}) const {
        log(LogLevel::info, format, arguments);
    }
    void notice(std::string_view format, std::initializer_list<LogArgument> arguments = {}) const {
        log(LogLevel::notice, format, arguments);
    }
    void error(std::string_view format, std::initializer_list<LogArgument> arguments = {}) const {
        log(LogLevel::error, format, arguments);
    }
    void fault(std::string_view format, std::initializer_list<LogArgument> arguments = {}) const {
        log(LogLevel::fault, format, arguments);
    }

private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace host
