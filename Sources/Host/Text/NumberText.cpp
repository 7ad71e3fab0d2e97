#include "Host/Text/NumberText.hpp"

#include "Host/Text/TextError.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

namespace host::Text {

namespace {

// Swift names NaNs by sign and by the quiet bit of their payload.
std::string nanText(bool negative, bool signaling) {
    std::string out = negative ? "-" : "";
    out += signaling ? "snan" : "nan";
    return out;
}

// The exponent of std::to_chars' scientific text, e.g. -5 for "1e-05".
int exponentOf(std::string_view scientific) {
    std::string_view text = scientific.substr(scientific.find('e') + 1);
    if (text.front() == '+') text.remove_prefix(1);
    int exponent = 0;
    std::from_chars(text.data(), text.data() + text.size(), exponent);
    return exponent;
}

// Lays out the digits of a finite non-zero value's shortest scientific text, such as
// "-1.2345e+3", in decimal notation ("-1234.5").
std::string decimalNotation(std::string_view scientific, int exponent) {
    std::string out;
    if (scientific.front() == '-') {
        out.push_back('-');
        scientific.remove_prefix(1);
    }
    std::string digits;
    for (char c : scientific.substr(0, scientific.find('e'))) {
        if (c != '.') digits.push_back(c);
    }
    const int integerDigits = exponent + 1;
    if (integerDigits <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-integerDigits), '0');
        out += digits;
    } else if (static_cast<std::size_t>(integerDigits) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(integerDigits) - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(integerDigits));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(integerDigits));
    }
    return out;
}

template <typename Float, typename Bits>
std::string describe(Float value, Float exponentFrom, Bits quietBit) {
    if (std::isnan(value)) {
        Bits bits;
        std::memcpy(&bits, &value, sizeof bits);
        return nanText(std::signbit(value), (bits & quietBit) == 0);
    }
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const int exponent = exponentOf(scientific);
    // The shortest digits decide the small end (1e-4 itself is "0.0001"), the magnitude
    // the large end. C's exponent form (signed, at least two digits) is Swift's.
    if (exponent < -4 || std::fabs(value) >= exponentFrom) return std::string(scientific);
    return decimalNotation(scientific, exponent);
}

}  // namespace

std::string swiftDescription(double value) {
    return describe(value, 0x1.0p53, std::uint64_t{1} << 51);
}

std::string swiftDescription(float value) {
    return describe(value, 0x1.0p24f, std::uint32_t{1} << 22);
}

std::string formatFixed(double value, int decimals) {
    if (decimals < 0) {
        throw TextError(TextError::Kind::invalidArgument, "negative number of decimals " + std::to_string(decimals));
    }
    // Whole digits of the largest double, sign, point and the decimals.
    std::string out(320 + static_cast<std::size_t>(decimals), '\0');
    const auto result = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc()) {
        throw TextError(TextError::Kind::backendFailure, "fixed formatting failed");
    }
    out.resize(static_cast<std::size_t>(result.ptr - out.data()));
    return out;
}

}  // namespace host::Text
