#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonavera {

// Rewrites numbers written with digits (dates, clock times, money, percentages,
// fractions, decimals, integers) into Chinese characters, so they are read aloud.
struct MandarinNumberNormalizer {
    static std::string normalize(std::string_view text);
    // The Chinese reading of an integer; nullopt for the most negative 64-bit value,
    // which has no positive counterpart.
    static std::optional<std::string> cardinal(std::int64_t value);
    // Digits, optionally "." and more digits.
    static std::string decimal(std::string_view text);
    // Digit by digit: digits of any script, "-" as 负, "." as 点; the rest dropped.
    static std::string digitString(std::string_view text);
    // `cardinal` of a 64-bit integer text, else the text unchanged.
    static std::string intToHanzi(std::string_view text);
};

}  // namespace sonavera
