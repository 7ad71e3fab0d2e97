#pragma once

// Number texts as Swift and C print them, independent of the process's locale.

#include <cstdint>
#include <optional>
#include <string>

namespace host::Text {

// Swift's `description` of a Double / Float: the shortest digits that read back to the
// same value; whole values end in ".0"; exponent form ("1e-05", "1.6777216e+07") for
// magnitudes below 1e-4 and from 2^53 (Double) or 2^24 (Float) up, where not every
// whole number is representable any more. "nan", "inf", "-inf", "-0.0".
std::string swiftDescription(double value);
std::string swiftDescription(float value);

// printf("%.Nf", value) in the C locale: decimal point ".", no grouping, exact
// rounding of the binary value (ties to even). `decimals` < 0 throws
// TextError(invalidArgument).
std::string formatFixed(double value, int decimals);

// A whole number spelled out in English words by ICU's rule-based spell-out rules for
// "en_US_POSIX": 24 -> "twenty-four", 1234 -> "one thousand two hundred thirty-four",
// -5 -> "minus five". nullopt when the formatter cannot be made or gives nothing.
// Safe to call from several threads at once.
std::optional<std::string> spellOut(std::int64_t value);

}  // namespace host::Text
