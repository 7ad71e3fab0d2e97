/*
 * Checks two number formatters against fixed tables. swiftDescription must print the shortest
 * digits for the value's own type, and switch to exponent form outside a type-dependent range.
 * formatFixed must agree with the C library's "%.*f" for every tested value and precision. Each
 * expected text doubles as the failure message.
 */
#include "Host/Text/NumberText.hpp"
#include "Host/Text/TextError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace {
namespace KESTOVY_UNITY_ID {

using host::Text::formatFixed;
using host::Text::swiftDescription;

// Returns the signaling NaN of either floating type, so the double and float tables share one
// helper.
template <typename Float>
Float signalingNaN() {
    return std::numeric_limits<Float>::signaling_NaN();
}

TEST(SwiftDescription, Double) {
    struct Case {
        double value;
        const char* expected;
    };
    // Fixed notation holds from 0.0001 up to 2^53 - 1. 2^53 and 1e-05 switch to exponent form with
    // at least two exponent digits. The sign of a NaN is printed, and a signaling NaN is told
    // apart as "snan".
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.5, "-1.5"},
        {44100.0, "44100.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {12.5, "12.5"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e-05, "1e-05"},
        {5e-05, "5e-05"},
        {-0.00001, "-1e-05"},
        {1e15, "1000000000000000.0"},
        {9007199254740991.0, "9007199254740991.0"},   // 2^53 - 1
        {9007199254740992.0, "9.007199254740992e+15"},  // 2^53
        {1e16, "1e+16"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {-1e100, "-1e+100"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
        {signalingNaN<double>(), "snan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(swiftDescription(c.value), c.expected) << c.expected;
}

TEST(SwiftDescription, Float) {
    struct Case {
        float value;
        const char* expected;
    };
    // For float the switch to exponent form comes at 2^24 instead of 2^53, and digits are the
    // shortest for float precision: 1/3 gives "0.33333334", not the sixteen 3s of double.
    const Case cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {44100.0f, "44100.0"},
        {0.1f, "0.1"},
        {1.0f / 3.0f, "0.33333334"},
        {0.0001f, "0.0001"},
        {1e-05f, "1e-05"},
        {5e-05f, "5e-05"},
        {16777215.0f, "16777215.0"},       // 2^24 - 1
        {16777216.0f, "1.6777216e+07"},    // 2^24
        {1e16f, "1e+16"},
        {123456789012345678.0f, "1.2345679e+17"},
        {1e-45f, "1e-45"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
        {signalingNaN<float>(), "snan"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(swiftDescription(c.value), c.expected) << c.expected;
}

TEST(FormatFixed, EqualsCPrintf) {
    // Every value is paired with every precision. The widest output, the largest double at 30
    // decimals, is 309 integer digits, a point and 30 decimals, well inside the 512-byte buffer.
    const double values[] = {0.0, -0.0, 0.5, 0.125, 0.375, 2.5, 3.5, 1.005, 1234.5678, -1e-7, 0.045,
                             1e22, 123456789.987654321, 5e-324, std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (double value : values) {
        for (int decimals : {0, 1, 2, 4, 6, 17, 30}) {
            char expected[512];
            std::snprintf(expected, sizeof expected, "%.*f", decimals, value);
            EXPECT_EQ(formatFixed(value, decimals), expected) << value << " %." << decimals << "f";
        }
    }
    EXPECT_EQ(formatFixed(0.125, 2), "0.12");  // ties to even on the exact binary value
    // 2.5 lies exactly halfway and goes to the even 2.
    EXPECT_EQ(formatFixed(2.5, 0), "2");
    EXPECT_EQ(formatFixed(1.005, 2), "1.00");  // 1.005 is slightly below in binary
    // Negative zero keeps its sign, as printf prints it.
    EXPECT_EQ(formatFixed(-0.0, 1), "-0.0");
    EXPECT_EQ(formatFixed(44100.0, 4), "44100.0000");
    // A negative precision is rejected with TextError.
    EXPECT_THROW(formatFixed(1.0, -1), host::TextError);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
