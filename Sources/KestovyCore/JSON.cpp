#include "KestovyCore/JSON.hpp"

#include "Host/Time/TimeError.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kestovy {

namespace {

constexpr std::size_t maximumNestingDepth = 512;
constexpr std::size_t quotedValueLimit = 80;

bool isIdentifier(std::string_view key) {
    if (key.empty() || (key[0] >= '0' && key[0] <= '9')) {
        return false;
    }
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// JSON string syntax, so control characters and quotes in outside text cannot
// garble a message; long text is cut at a character boundary.
std::string quoted(std::string_view text, std::size_t limit = std::string_view::npos) {
    std::string shown(text);
    if (shown.size() > limit) {
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        shown.resize(cut);
        shown += "\u2026";
    }
    return JSON(std::move(shown)).dump(-1, ' ', false, JSON::error_handler_t::replace);
}

bool isIntegral(double number) { return std::isfinite(number) && std::trunc(number) == number; }

std::string_view describe(const JSON& value) {
    switch (value.type()) {
        case JSON::value_t::null:
            return "null";
        case JSON::value_t::boolean:
            return "a boolean";
        case JSON::value_t::string:
            return "a string";
        case JSON::value_t::number_integer:
        case JSON::value_t::number_unsigned:
            return "an integer";
        case JSON::value_t::number_float:
            return isIntegral(value.get<double>()) ? "a number" : "a number with a fraction";
        case JSON::value_t::array:
            return "an array";
        case JSON::value_t::object:
            return "an object";
        default:
            return "an unsupported value";
    }
}

[[noreturn]] void throwDecoding(JSONDecodingError::Kind kind, const CodingPathNode& path, const std::string& before,
                                const std::string& after = {}) {
    std::string where = path.string();
    std::string message = before + " at " + where + after;
    throw JSONDecodingError(kind, std::move(where), std::move(message));
}

[[noreturn]] void throwOutOfRange(const CodingPathNode& path, const JSON& value) {
    throwDecoding(JSONDecodingError::Kind::dataCorrupted, path, "Number " + value.dump(), " is out of range");
}

// The parser itself does not recurse, but copying, comparing and writing a value
// do; a bound on nesting keeps hostile input from exhausting the stack later.
void requireBoundedNesting(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maximumNestingDepth) {
                throw JSONDecodingError(JSONDecodingError::Kind::malformedJSON, "$",
                                        "Malformed JSON: nesting deeper than " + std::to_string(maximumNestingDepth)
                                            + " levels");
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
}

}  // namespace

std::string CodingPathNode::string() const {
    std::vector<const CodingPathNode*> steps;
    for (const CodingPathNode* node = this; node->parent != nullptr; node = node->parent) {
        steps.push_back(node);
    }
    std::string result = "$";
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        const CodingPathNode& step = **it;
        if (step.isIndex) {
            result += '[' + std::to_string(step.index) + ']';
        } else if (isIdentifier(step.key)) {
            result += '.';
            result += step.key;
        } else {
            result += '[' + quoted(step.key) + ']';
        }
    }
    return result;
}

JSON parseJSON(std::string_view text) {
    requireBoundedNesting(text);
    try {
        return JSON::parse(text.begin(), text.end());
    } catch (const JSON::exception& error) {
        // Drop the library's "[json.exception.parse_error.101] " prefix, and the
        // echo of the bytes last read: they may be invalid UTF-8, and this text
        // travels on into listings and wire messages.
        std::string detail = error.what();
        if (const auto end = detail.find("] "); detail.starts_with("[json.exception.") && end != std::string::npos) {
            detail.erase(0, end + 2);
        }
        if (const auto echo = detail.find("; last read: "); echo != std::string::npos) {
            detail.erase(echo);
        }
        throw JSONDecodingError(JSONDecodingError::Kind::malformedJSON, "$", "Malformed JSON: " + detail);
    }
}

ObjectReader::ObjectReader(const JSON& object, const CodingPathNode& path) : object_(&object), path_(&path) {
    jsondetail::requireObject(object, path);
}

const JSON* ObjectReader::find(std::string_view key) const {
    const auto& members = object_->get_ref<const JSON::object_t&>();
    const auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

ObjectWriter::ObjectWriter(JSON& object, const CodingPathNode& path) : object_(&object), path_(&path) {
    object = JSON::object();
}

JSON& ObjectWriter::slot(std::string_view key) {
    return object_->get_ref<JSON::object_t&>()[std::string(key)];
}

namespace jsondetail {

void throwKeyNotFound(const CodingPathNode& object, std::string_view key) {
    const std::string where = object.string();
    throw JSONDecodingError(JSONDecodingError::Kind::keyNotFound, object.child(key).string(),
                            "Missing required key " + quoted(key) + " at " + where);
}

void throwValueNotFound(const CodingPathNode& path) {
    throwDecoding(JSONDecodingError::Kind::valueNotFound, path, "Required value", " is null");
}

void throwTypeMismatch(const CodingPathNode& path, std::string_view expected, const JSON& found) {
    throwDecoding(JSONDecodingError::Kind::typeMismatch, path, "Expected " + std::string(expected),
                  " but found " + std::string(describe(found)));
}

void throwUnknownEnumName(const CodingPathNode& path, std::string_view typeName, std::string_view name) {
    throwDecoding(JSONDecodingError::Kind::dataCorrupted, path,
                  "Invalid " + std::string(typeName) + " value " + quoted(name, quotedValueLimit));
}

void throwUnknownEnumValue(const CodingPathNode& path, std::string_view typeName, long long value) {
    const std::string where = path.string();
    throw JSONEncodingError(JSONEncodingError::Kind::invalidValue, where,
                            "Cannot encode " + std::string(typeName) + " value " + std::to_string(value) + " at "
                                + where + ": not a known case");
}

const std::string& decodeString(const JSON& value, const CodingPathNode& path) {
    if (!value.is_string()) {
        throwTypeMismatch(path, "a string", value);
    }
    return value.get_ref<const std::string&>();
}

bool decodeBool(const JSON& value, const CodingPathNode& path) {
    if (!value.is_boolean()) {
        throwTypeMismatch(path, "a boolean", value);
    }
    return value.get<bool>();
}

std::int64_t decodeSigned(const JSON& value, const CodingPathNode& path, std::int64_t min, std::int64_t max) {
    std::int64_t result = 0;
    switch (value.type()) {
        case JSON::value_t::number_integer:
            result = value.get<std::int64_t>();
            break;
        case JSON::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(max)) {
                throwOutOfRange(path, value);
            }
            result = static_cast<std::int64_t>(number);
            break;
        }
        case JSON::value_t::number_float: {
            // 2.0 or 1e3 name an integer exactly; 1.5 does not.
            const double number = value.get<double>();
            if (!isIntegral(number)) {
                throwTypeMismatch(path, "an integer", value);
            }
            if (number < -0x1p63 || number >= 0x1p63) {
                throwOutOfRange(path, value);
            }
            result = static_cast<std::int64_t>(number);
            break;
        }
        default:
            throwTypeMismatch(path, "an integer", value);
    }
    if (result < min || result > max) {
        throwOutOfRange(path, value);
    }
    return result;
}

std::uint64_t decodeUnsigned(const JSON& value, const CodingPathNode& path, std::uint64_t max) {
    std::uint64_t result = 0;
    switch (value.type()) {
        case JSON::value_t::number_integer: {
            const auto number = value.get<std::int64_t>();
            if (number < 0) {
                throwOutOfRange(path, value);
            }
            result = static_cast<std::uint64_t>(number);
            break;
        }
        case JSON::value_t::number_unsigned:
            result = value.get<std::uint64_t>();
            break;
        case JSON::value_t::number_float: {
            const double number = value.get<double>();
            if (!isIntegral(number)) {
                throwTypeMismatch(path, "an integer", value);
            }
            if (number < 0 || number >= 0x1p64) {
                throwOutOfRange(path, value);
            }
            result = static_cast<std::uint64_t>(number);
            break;
        }
        default:
            throwTypeMismatch(path, "an integer", value);
    }
    if (result > max) {
        throwOutOfRange(path, value);
    }
    return result;
}

double decodeDouble(const JSON& value, const CodingPathNode& path) {
    if (!value.is_number()) {
        throwTypeMismatch(path, "a number", value);
    }
    return value.get<double>();
}

host::Date decodeDate(const JSON& value, const CodingPathNode& path) {
    if (!value.is_string()) {
        throwTypeMismatch(path, "an ISO-8601 date string", value);
    }
    const auto& text = value.get_ref<const std::string&>();
    if (const std::optional<host::Date> date = host::parseISO8601(text)) {
        return *date;
    }
    throwDecoding(JSONDecodingError::Kind::dataCorrupted, path,
                  "Invalid ISO-8601 date " + quoted(text, quotedValueLimit));
}

void encodeDate(host::Date date, JSON& out, const CodingPathNode& path) {
    try {
        out = host::iso8601String(date);
    } catch (const host::TimeError& error) {
        const std::string where = path.string();
        throw JSONEncodingError(JSONEncodingError::Kind::invalidValue, where,
                                "Cannot encode the date at " + where + ": " + error.what());
    }
}

void requireArray(const JSON& value, const CodingPathNode& path) {
    if (!value.is_array()) {
        throwTypeMismatch(path, "an array", value);
    }
}

void requireObject(const JSON& value, const CodingPathNode& path) {
    if (!value.is_object()) {
        throwTypeMismatch(path, "an object", value);
    }
}

}  // namespace jsondetail

}  // namespace kestovy
