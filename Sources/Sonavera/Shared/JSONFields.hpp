#pragma once

// Private to the library's JSON records: strict reading of required and optional
// members, and floats written as their shortest decimal form ("0.9", not
// "0.8999999761581421"). Failures are the JSON library's own errors.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonavera::jsonfields {

// The member `key` of an object: present and not null, else out_of_range / type_error.
const nlohmann::json& required(const nlohmann::json& object, std::string_view key);
// nullptr when the key is absent or null.
const nlohmann::json* optional(const nlohmann::json& object, std::string_view key);

double number(const nlohmann::json& value);
float number32(const nlohmann::json& value);
// A JSON integer, or a number with an exactly integral value within range.
std::int64_t integer(const nlohmann::json& value);
std::string string(const nlohmann::json& value);

// The float as the double of its shortest decimal text; throws type_error for a
// value that is not finite (JSON has no such numbers).
nlohmann::json floatValue(float value);
nlohmann::json doubleValue(double value);

}  // namespace sonavera::jsonfields
