/*
 * Reads JSON members strictly and turns floats into short numbers for writing. It raises only the
 * JSON library's own errors: type_error 302 and out_of_range 403. required and optional both check
 * for an object first and differ only in what an absent or null member gives. The number and
 * string readers check the stored kind before converting. floatValue and doubleValue refuse NaN
 * and infinities before they build a value.
 */
#include "Sonavera/Shared/JSONFields.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace sonavera::jsonfields {

namespace {

// Always throws a type_error 302 with the given text, attaching the offending value as its
// context.
[[noreturn]] void typeMismatch(const std::string& message, const nlohmann::json& value) {
    throw nlohmann::json::type_error::create(302, message, &value);
}

}  // namespace

const nlohmann::json& required(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) typeMismatch("type must be object, but is " + std::string(object.type_name()), object);
    const auto found = object.find(key);
    if (found == object.end()) {
        throw nlohmann::json::out_of_range::create(403, "key '" + std::string(key) + "' not found", &object);
    }
    if (found->is_null()) typeMismatch("value of key '" + std::string(key) + "' must not be null", object);
    return *found;
}

const nlohmann::json* optional(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) typeMismatch("type must be object, but is " + std::string(object.type_name()), object);
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

double number(const nlohmann::json& value) {
    if (!value.is_number()) typeMismatch("type must be number, but is " + std::string(value.type_name()), value);
    return value.get<double>();
}

float number32(const nlohmann::json& value) { return static_cast<float>(number(value)); }

// Unsigned integers above the int64 maximum are refused, so 2^63 fails rather than wrapping to a
// negative. A float is accepted only when it is integral and in range: 3.0 gives 3, while 3.5 or a
// string falls through to the final throw.
std::int64_t integer(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            typeMismatch("number is out of range for a 64-bit integer", value);
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 9.2233720368547758e18 is exactly 2^63 as a double. The strict upper bound keeps out the
        // one value whose cast would overflow, while the lower bound -2^63 is representable and is
        // allowed.
        if (std::trunc(number) == number && number >= -9.2233720368547758e18 && number < 9.2233720368547758e18) {
            return static_cast<std::int64_t>(number);
        }
    }
    typeMismatch("type must be an integer, but is " + std::string(value.type_name()), value);
}

std::string string(const nlohmann::json& value) {
    if (!value.is_string()) typeMismatch("type must be string, but is " + std::string(value.type_name()), value);
    return value.get<std::string>();
}

nlohmann::json floatValue(float value) {
    if (!std::isfinite(value)) typeMismatch("a number that is not finite cannot be encoded", nullptr);
    char text[32];
    // For a float, to_chars writes the shortest text that reads back as the same float: 0.9f gives
    // "0.9". Widening that text to a double makes the JSON hold 0.9 instead of 0.8999999761581421.
    const auto written = std::to_chars(text, text + sizeof text, value);
    double widened = 0;
    std::from_chars(text, written.ptr, widened);
    return widened;
}

nlohmann::json doubleValue(double value) {
    if (!std::isfinite(value)) typeMismatch("a number that is not finite cannot be encoded", nullptr);
    return value;
}

}  // namespace sonavera::jsonfields
