/*
 * Renders printf-style log formats with typed arguments into text and passes the result, stamped
 * with time, level, subsystem and category, to the sink dispatcher. renderLogMessage walks the
 * format, copying literal text and turning "%%" into "%". It parses each conversion with
 * parseConversion and renders the next argument for it with render. render first decides privacy,
 * then picks integer, floating or text output from both the conversion letter and the argument's
 * kind, always through formatted, which runs snprintf under the C locale. Logger::log is the entry
 * point and swallows any exception from rendering or from the sinks.
 */
#include "Host/Log/Logger.hpp"

#include "Host/Log/LogSink.hpp"

#include <clocale>
#include <cstdio>
#include <locale.h>
#include <utility>

namespace host {

namespace detail {
void dispatchLogRecord(const LogRecord& record);
}

namespace {

// snprintf under the C locale, so "%.2f" never prints a decimal comma.
template <typename Value>
std::string formatted(const std::string& conversion, Value value) {
    // Created once and never freed. If newlocale fails, the null result means formatting runs
    // under the thread's current locale.
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const locale_t previous = cLocale ? ::uselocale(cLocale) : static_cast<locale_t>(nullptr);
    // A 64-byte first try covers most values. When snprintf reports a longer result, for example
    // 100 characters, the buffer grows to 101 and the call is repeated.
    std::string text(64, '\0');
    int length = std::snprintf(text.data(), text.size(), conversion.c_str(), value);
    if (length >= static_cast<int>(text.size())) {
        text.resize(static_cast<size_t>(length) + 1);
        length = std::snprintf(text.data(), text.size(), conversion.c_str(), value);
    }
    if (previous) ::uselocale(previous);
    // This drops the terminator and the unused tail. A negative length from an encoding error
    // yields an empty string.
    text.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return text;
}

// Used for text conversions and for arguments whose kind does not match their conversion. Floats
// use "%g", and booleans are read through unsignedValue.
std::string naturalText(const LogArgument& argument) {
    switch (argument.kind()) {
        case LogArgument::Kind::text: return argument.text();
        case LogArgument::Kind::signedInteger: return std::to_string(argument.signedValue());
        case LogArgument::Kind::unsignedInteger: return std::to_string(argument.unsignedValue());
        case LogArgument::Kind::floating: return formatted("%g", argument.floatingValue());
        case LogArgument::Kind::boolean: return argument.unsignedValue() ? "true" : "false";
    }
    return {};
}

struct Conversion {
    bool isPublic = false;
    bool isPrivate = false;
    bool isBool = false;
    std::string flagsWidthPrecision;  // e.g. "-08.2"
    char letter = 0;
};

bool isIntegerLetter(char c) { return std::string_view("diuoxXc").find(c) != std::string_view::npos; }
bool isFloatLetter(char c) { return std::string_view("fFeEgGaA").find(c) != std::string_view::npos; }
bool isTextLetter(char c) { return c == 's' || c == '@'; }

// Parses the conversion after a '%' at `format[position]`; on success moves `position`
// past it.
bool parseConversion(std::string_view format, size_t& position, Conversion& conversion) {
    size_t i = position;
    if (i < format.size() && format[i] == '{') {
        const size_t close = format.find('}', i);
        if (close == std::string_view::npos) return false;
        std::string_view marks = format.substr(i + 1, close - i - 1);
        while (!marks.empty()) {
            const size_t comma = marks.find(',');
            std::string_view mark = marks.substr(0, comma);
            while (!mark.empty() && mark.front() == ' ') mark.remove_prefix(1);
            while (!mark.empty() && mark.back() == ' ') mark.remove_suffix(1);
            if (mark == "public") conversion.isPublic = true;
            if (mark == "private" || mark == "sensitive") conversion.isPrivate = true;
            if (mark == "bool") conversion.isBool = true;
            marks = comma == std::string_view::npos ? std::string_view() : marks.substr(comma + 1);
        }
        i = close + 1;
    }
    while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos) {
        conversion.flagsWidthPrecision += format[i++];
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        conversion.flagsWidthPrecision += format[i++];
    }
    if (i < format.size() && format[i] == '.') {
        conversion.flagsWidthPrecision += format[i++];
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
            conversion.flagsWidthPrecision += format[i++];
        }
    }
    while (i < format.size() && std::string_view("hlqztjL").find(format[i]) != std::string_view::npos) {
        ++i;  // the argument carries its own size
    }
    // The format ended before a conversion letter, as in a trailing "%-8".
    if (i >= format.size()) return false;
    const char letter = format[i];
    if (!isIntegerLetter(letter) && !isFloatLetter(letter) && !isTextLetter(letter)) return false;
    conversion.letter = letter;
    position = i + 1;
    return true;
}

// "private" or "sensitive" always hides the value. Without "public", a text argument or an 's'/'@'
// conversion is hidden too, so "%d" given text prints "<private>".
std::string render(const Conversion& conversion, const LogArgument& argument) {
    using Kind = LogArgument::Kind;
    const bool isText = argument.kind() == Kind::text;
    const bool isPrivate =
        conversion.isPrivate || (!conversion.isPublic && (isText || isTextLetter(conversion.letter)));
    if (isPrivate) return "<private>";

    const std::string& conversionFlags = conversion.flagsWidthPrecision;
    const char letter = conversion.letter;
    const bool isNumber = !isText;
    // "bool" applies only to integer letters with non-floating arguments. The flags carry over to
    // "%s", so "%{bool}6d" with 1 gives "  true".
    if (conversion.isBool && isNumber && isIntegerLetter(letter) && argument.kind() != Kind::floating) {
        const bool value = argument.kind() == Kind::signedInteger ? argument.signedValue() != 0
                                                                  : argument.unsignedValue() != 0;
        return formatted("%" + conversionFlags + "s", value ? "true" : "false");
    }
    if (isIntegerLetter(letter) && isNumber && argument.kind() != Kind::floating) {
        const bool isSigned = argument.kind() == Kind::signedInteger;
        if (letter == 'c') {
            return formatted("%" + conversionFlags + "c", static_cast<int>(isSigned ? argument.signedValue()
                                                                          : argument.unsignedValue()));
        }
        if (isSigned && (letter == 'd' || letter == 'i')) {
            return formatted("%" + conversionFlags + "lld", static_cast<long long>(argument.signedValue()));
        }
        // Like printf, "%u" and "%x" show a negative value's two's complement.
        const auto value = isSigned ? static_cast<unsigned long long>(argument.signedValue())
                                    : static_cast<unsigned long long>(argument.unsignedValue());
        // An unsigned argument under 'd' or 'i' prints as unsigned, so 2^63 shows as
        // 9223372036854775808 rather than a negative number.
        const char unsignedLetter = letter == 'd' || letter == 'i' ? 'u' : letter;
        return formatted("%" + conversionFlags + "ll" + unsignedLetter, value);
    }
    // Integer arguments are converted to double here, so "%.1f" with 3 prints "3.0".
    if (isFloatLetter(letter) && isNumber) {
        const double value = argument.kind() == Kind::floating ? argument.floatingValue()
                             : argument.kind() == Kind::signedInteger
                                 ? static_cast<double>(argument.signedValue())
                                 : static_cast<double>(argument.unsignedValue());
        return formatted("%" + conversionFlags + letter, value);
    }
    // A text conversion, or an argument of another kind than its conversion expects.
    const std::string text = naturalText(argument);
    // Flags pad or cut the text through "%s": "%{public}.3s" with "abcdef" gives "abc".
    if (conversionFlags.empty()) return text;
    return formatted("%" + conversionFlags + "s", text.c_str());
}

}  // namespace

// A value outside the enumerators reads as "info", matching syslogPriority's fallback.
std::string_view logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return "debug";
        case LogLevel::info: return "info";
        case LogLevel::notice: return "notice";
        case LogLevel::error: return "error";
        case LogLevel::fault: return "fault";
    }
    return "info";
}

// Arguments are consumed in order. Extra ones are ignored, and a conversion with none left prints
// "<missing>". In "50%!" the '%' fails to parse, so it is kept and scanning resumes at '!'.
std::string renderLogMessage(std::string_view format, std::initializer_list<LogArgument> arguments) {
    std::string message;
    message.reserve(format.size() + 16);
    const LogArgument* next = arguments.begin();
    size_t i = 0;
    while (i < format.size()) {
        const size_t percent = format.find('%', i);
        if (percent == std::string_view::npos) {
            message.append(format.substr(i));
            break;
        }
        message.append(format.substr(i, percent - i));
        // "%%" produces one '%' and consumes no argument.
        if (percent + 1 < format.size() && format[percent + 1] == '%') {
            message += '%';
            i = percent + 2;
            continue;
        }
        size_t position = percent + 1;
        Conversion conversion;
        if (!parseConversion(format, position, conversion)) {
            message += '%';  // not a conversion: keep the text as written
            i = percent + 1;
            continue;
        }
        if (next == arguments.end()) {
            message += "<missing>";
        } else {
            message += render(conversion, *next++);
        }
        i = position;
    }
    return message;
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

// The time is taken after the arguments are available but before the sinks run. The catch covers
// allocation failures while rendering and exceptions thrown by any sink.
void Logger::log(LogLevel level, std::string_view format,
                 std::initializer_list<LogArgument> arguments) const {
    try {
        detail::dispatchLogRecord(LogRecord{std::chrono::system_clock::now(), level, subsystem_,
                                            category_, renderLogMessage(format, arguments)});
    } catch (...) {
        // Logging never fails towards its caller.
    }
}

}  // namespace host
