#pragma once

// The one place that includes the JSON library; only .cpp files that read or
// write records include this header.
//
// Records are read from a JSONDocument (see JSONDocument.hpp), a compact
// read-only form of the text, and written as JSON values.
//
// Reading rules (ObjectReader):
// - required<T>(key): the key must be present, not null and of T's JSON type.
// - optional<T>(key): an absent key or null gives no value; any other value must
//   decode as T.
// - Keys a record does not ask for are ignored; of repeated keys the last counts.
// - Integers (any integral type but bool) take JSON integers, and numbers written
//   with a fraction or exponent only when exactly integral (2.0, 1e3); 1.5, true,
//   "1" and values outside the type's range fail.
// - double takes any JSON number; booleans and strings fail.
// - Enumerations (see RawValueEnum.hpp) take exactly their stored names.
// - host::Date takes only "YYYY-MM-DDTHH:MM:SSZ" text.
// - Records (see KestovyJSON.hpp) take an object; std::vector<T> an array;
//   std::map<std::string, T> an object whose members all decode as T.
//
// Writing (ObjectWriter): required(key, value) always writes; optional(key, value)
// leaves the key out when there is no value, so null is never written.

#include "Host/Time/Date.hpp"
#include "KestovyCore/JSONDocument.hpp"
#include "KestovyCore/JSONError.hpp"
#include "KestovyCore/JSONFwd.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/RawValueEnum.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestovy {

// One step of the way from the top-level value to the value being coded. Nodes
// live on the stack of the coding functions and point at their parent, so a
// path costs nothing until an error message spells it out.
struct CodingPathNode {
    const CodingPathNode* parent = nullptr;  // null only for the top level, "$"
    std::string_view key;
    std::size_t index = 0;
    bool isIndex = false;

    CodingPathNode child(std::string_view memberKey) const { return {this, memberKey, 0, false}; }
    CodingPathNode element(std::size_t elementIndex) const { return {this, {}, elementIndex, true}; }

    // "$", "$.artifacts.audioLevelSummaries[\"mic.caf\"]", "$.segments[3].text".
    std::string string() const;
};

// How values of type T are read and written:
//   static T decode(JSONView value, const CodingPathNode& path);
//   static void encode(const T& value, JSON& out, const CodingPathNode& path);
// Specialised below for the value kinds the documents use; a type with unusual
// rules may add its own full specialisation with the same two functions.
template <class T>
struct JSONCoding;

// Reads the members of one JSON object. The object's document and the path node
// must outlive the reader (they do when the reader is made by the coding functions).
class ObjectReader {
public:
    // Throws a type mismatch when `object` is not a JSON object.
    ObjectReader(JSONView object, const CodingPathNode& path);

    template <class T>
    T required(std::string_view key) const;

    template <class T>
    std::optional<T> optional(std::string_view key) const;

    host::Date requiredDate(std::string_view key) const { return required<host::Date>(key); }
    std::optional<host::Date> optionalDate(std::string_view key) const { return optional<host::Date>(key); }

    JSONView json() const noexcept { return object_; }
    const CodingPathNode& codingPath() const noexcept { return *path_; }

private:
    JSONView object_;
    const CodingPathNode* path_;
    JSONMemberIndex members_;
};

// Writes the members of one JSON object; the target becomes an empty object first.
class ObjectWriter {
public:
    ObjectWriter(JSON& object, const CodingPathNode& path);

    template <class T>
    void required(std::string_view key, const T& value);

    template <class T>
    void optional(std::string_view key, const std::optional<T>& value) {
        if (value.has_value()) {
            required(key, *value);
        }
    }

    JSON& json() noexcept { return *object_; }
    const CodingPathNode& codingPath() const noexcept { return *path_; }

private:
    JSON& slot(std::string_view key);

    JSON* object_;
    const CodingPathNode* path_;
};

// Parses JSON text into a general JSON value, for building or changing one;
// records are read with JSONDocument::parse. Throws JSONDecodingError
// (malformedJSON) for anything that is not exactly one JSON value, or that nests
// deeper than 512 levels.
JSON parseJSON(std::string_view text);

// Decodes a value as T, with "$" as the top of its coding path.
template <class T>
T fromJSON(JSONView value) {
    const CodingPathNode root;
    return JSONCoding<T>::decode(value, root);
}

// The same for a value built in code; it is copied into a document first.
template <class T>
T fromJSON(const JSON& value) {
    const JSONDocument document(value);
    return fromJSON<T>(document.root());
}

// Encodes T as a JSON value. Finiteness of numbers is checked when the value is
// turned into text by JSONEncoder.
template <class T>
JSON toJSON(const T& value) {
    JSON out;
    const CodingPathNode root;
    JSONCoding<T>::encode(value, out, root);
    return out;
}

namespace jsondetail {

template <class T>
inline constexpr bool isOptional = false;
template <class T>
inline constexpr bool isOptional<std::optional<T>> = true;

[[noreturn]] void throwKeyNotFound(const CodingPathNode& object, std::string_view key);
[[noreturn]] void throwValueNotFound(const CodingPathNode& path);
[[noreturn]] void throwTypeMismatch(const CodingPathNode& path, std::string_view expected, JSONView found);
[[noreturn]] void throwUnknownEnumName(const CodingPathNode& path, std::string_view typeName, std::string_view name);
[[noreturn]] void throwUnknownEnumValue(const CodingPathNode& path, std::string_view typeName, long long value);
// A parse error of the JSON library, without its echo of the bytes last read.
[[noreturn]] void throwMalformedJSON(const std::exception& parseError);
// The JSON library ends its input at a NUL byte and ignores what follows; JSON text
// can hold no NUL, so such a text is refused whole (malformedJSON).
void requireNoNULByte(std::string_view text);
[[noreturn]] void throwNestingTooDeep();

std::string_view decodeString(JSONView value, const CodingPathNode& path);
bool decodeBool(JSONView value, const CodingPathNode& path);
std::int64_t decodeSigned(JSONView value, const CodingPathNode& path, std::int64_t min, std::int64_t max);
std::uint64_t decodeUnsigned(JSONView value, const CodingPathNode& path, std::uint64_t max);
double decodeDouble(JSONView value, const CodingPathNode& path);
host::Date decodeDate(JSONView value, const CodingPathNode& path);
void encodeDate(host::Date date, JSON& out, const CodingPathNode& path);
void requireArray(JSONView value, const CodingPathNode& path);
void requireObject(JSONView value, const CodingPathNode& path);
// The members of an object in byte order of their keys, each key once with its
// last value: the order and choice of the JSON library's own objects.
std::vector<std::pair<std::string_view, JSONView>> sortedMembers(JSONView object);
JSON toJSONValue(JSONView value);

}  // namespace jsondetail

// Inline, so the view stays in registers on the way into the index.
inline ObjectReader::ObjectReader(JSONView object, const CodingPathNode& path)
    : object_(object), path_(&path), members_(object) {
    if (!object.isObject()) [[unlikely]] {
        jsondetail::throwTypeMismatch(path, "an object", object);
    }
}

template <class T>
T ObjectReader::required(std::string_view key) const {
    static_assert(!jsondetail::isOptional<T>, "use optional<T>(key) for a field that may be absent");
    const std::optional<JSONView> value = members_.find(key);
    if (!value) {
        jsondetail::throwKeyNotFound(*path_, key);
    }
    const CodingPathNode node = path_->child(key);
    if (value->isNull()) {
        jsondetail::throwValueNotFound(node);
    }
    return JSONCoding<T>::decode(*value, node);
}

template <class T>
std::optional<T> ObjectReader::optional(std::string_view key) const {
    static_assert(!jsondetail::isOptional<T>, "optional<T> already wraps the result in std::optional");
    const std::optional<JSONView> value = members_.find(key);
    if (!value || value->isNull()) {
        return std::nullopt;
    }
    const CodingPathNode node = path_->child(key);
    return JSONCoding<T>::decode(*value, node);
}

template <class T>
void ObjectWriter::required(std::string_view key, const T& value) {
    static_assert(!jsondetail::isOptional<T>, "use optional(key, value) for a field that may be absent");
    const CodingPathNode node = path_->child(key);
    JSONCoding<T>::encode(value, slot(key), node);
}

// --- Value kinds -------------------------------------------------------------

template <>
struct JSONCoding<std::string> {
    static std::string decode(JSONView value, const CodingPathNode& path) {
        return std::string(jsondetail::decodeString(value, path));
    }
    static void encode(const std::string& value, JSON& out, const CodingPathNode&) { out = value; }
};

template <>
struct JSONCoding<bool> {
    static bool decode(JSONView value, const CodingPathNode& path) { return jsondetail::decodeBool(value, path); }
    static void encode(bool value, JSON& out, const CodingPathNode&) { out = value; }
};

template <class T>
    requires std::integral<T> && (!std::same_as<T, bool>)
struct JSONCoding<T> {
    static T decode(JSONView value, const CodingPathNode& path) {
        if constexpr (std::is_signed_v<T>) {
            return static_cast<T>(jsondetail::decodeSigned(value, path, std::numeric_limits<T>::min(),
                                                           std::numeric_limits<T>::max()));
        } else {
            return static_cast<T>(jsondetail::decodeUnsigned(value, path, std::numeric_limits<T>::max()));
        }
    }
    static void encode(T value, JSON& out, const CodingPathNode&) { out = value; }
};

template <>
struct JSONCoding<double> {
    static double decode(JSONView value, const CodingPathNode& path) {
        return jsondetail::decodeDouble(value, path);
    }
    static void encode(double value, JSON& out, const CodingPathNode&) { out = value; }
};

template <>
struct JSONCoding<host::Date> {
    static host::Date decode(JSONView value, const CodingPathNode& path) {
        return jsondetail::decodeDate(value, path);
    }
    static void encode(host::Date value, JSON& out, const CodingPathNode& path) {
        jsondetail::encodeDate(value, out, path);
    }
};

template <RawValueEnum E>
struct JSONCoding<E> {
    static E decode(JSONView value, const CodingPathNode& path) {
        const std::string_view name = jsondetail::decodeString(value, path);
        if (const std::optional<E> result = enumFromRawValue<E>(name)) {
            return *result;
        }
        jsondetail::throwUnknownEnumName(path, EnumRawValues<E>::typeName, name);
    }
    static void encode(E value, JSON& out, const CodingPathNode& path) {
        const std::string_view name = enumRawValue(value);
        if (name.empty()) {
            jsondetail::throwUnknownEnumValue(path, EnumRawValues<E>::typeName,
                                              static_cast<long long>(static_cast<std::underlying_type_t<E>>(value)));
        }
        out = std::string(name);
    }
};

template <class T>
    requires JSONDecodableRecord<T> || JSONEncodableRecord<T>
struct JSONCoding<T> {
    static T decode(JSONView value, const CodingPathNode& path)
        requires JSONDecodableRecord<T>
    {
        const ObjectReader reader(value, path);
        return T::decode(reader);
    }
    static void encode(const T& value, JSON& out, const CodingPathNode& path)
        requires JSONEncodableRecord<T>
    {
        ObjectWriter writer(out, path);
        value.encode(writer);
    }
};

template <class T>
struct JSONCoding<std::vector<T>> {
    static std::vector<T> decode(JSONView value, const CodingPathNode& path) {
        jsondetail::requireArray(value, path);
        std::vector<T> result;
        result.reserve(value.size());
        std::size_t index = 0;
        for (const JSONView element : value.elements()) {
            const CodingPathNode node = path.element(index++);
            result.push_back(JSONCoding<T>::decode(element, node));
        }
        return result;
    }
    static void encode(const std::vector<T>& value, JSON& out, const CodingPathNode& path) {
        out = JSON::array();
        auto& array = out.get_ref<JSON::array_t&>();
        array.resize(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            const CodingPathNode node = path.element(i);
            JSONCoding<T>::encode(value[i], array[i], node);
        }
    }
};

template <class T>
struct JSONCoding<std::map<std::string, T>> {
    static std::map<std::string, T> decode(JSONView value, const CodingPathNode& path) {
        jsondetail::requireObject(value, path);
        std::map<std::string, T> result;
        for (const auto& [key, member] : jsondetail::sortedMembers(value)) {
            const CodingPathNode node = path.child(key);
            result.emplace_hint(result.end(), key, JSONCoding<T>::decode(member, node));
        }
        return result;
    }
    static void encode(const std::map<std::string, T>& value, JSON& out, const CodingPathNode& path) {
        out = JSON::object();
        auto& object = out.get_ref<JSON::object_t&>();
        for (const auto& [key, member] : value) {
            const CodingPathNode node = path.child(key);
            JSONCoding<T>::encode(member, object[key], node);
        }
    }
};

// Any JSON value, taken and written as it is.
template <>
struct JSONCoding<JSON> {
    static JSON decode(JSONView value, const CodingPathNode&) { return jsondetail::toJSONValue(value); }
    static void encode(const JSON& value, JSON& out, const CodingPathNode&) { out = value; }
};

}  // namespace kestovy
