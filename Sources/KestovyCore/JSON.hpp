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
// leaves the key out when there is no value, so null is never written. A writer either
// builds a JSON value (toJSON) or writes text straight away (JSONEncoder), with the
// same result as printing the built value.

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

// Writes JSON text exactly as the JSON library prints the same value (see JSONEncoder:
// pretty-printed by two spaces or on one line), without building the value first. The
// members of an object may come in any order: they are put in byte order of their keys
// when the object ends, and of a repeated key only the last is kept. Strings and
// numbers are printed by the library's own routines.
class JSONTextWriter {
public:
    explicit JSONTextWriter(bool prettyPrinted) : pretty_(prettyPrinted) {}
    // Writes in the memory of `text` and `spare` (their contents are dropped): given back
    // the two that take() and takeSpare() return, a caller writes a document of about
    // the same size again in pages already touched.
    JSONTextWriter(bool prettyPrinted, std::string text, std::string spare);

    // Throws JSONEncodingError for text that is not UTF-8.
    void string(std::string_view text);
    void boolean(bool value) { out_ += value ? "true" : "false"; }
    void integer(std::int64_t value);
    void unsignedInteger(std::uint64_t value);
    // Throws JSONEncodingError for a NaN or an infinity, naming `path`.
    void number(double value, const CodingPathNode& path);
    // Any value, as the library prints it; the same errors as the two above.
    void json(const JSON& value, const CodingPathNode& path);

    void beginObject();
    void key(std::string_view name);  // then the member's value
    void endObject();
    void beginArray();
    void element();  // before each element's value
    void endArray();

    // The text once the outermost value has ended.
    std::string take() { return std::move(out_); }
    // The working memory, after take().
    std::string takeSpare() { return std::move(scratch_); }

private:
    struct Container {
        std::size_t start;        // of the opening bracket in out_
        std::size_t firstMember;  // index into members_
        std::size_t count;
        bool inOrder = true;  // each key so far after the one before, in byte order
    };
    struct Member {
        std::size_t keyOffset;  // into keys_
        std::size_t keyLength;
        std::size_t begin;  // of `"key": value` in out_, after the separator before it
        std::size_t end;
    };
    void indent(std::string& to, std::size_t level) const;

    bool pretty_;
    std::string out_;
    std::string scratch_;
    std::string keys_;
    std::vector<Container> open_;
    std::vector<Member> members_;
};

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

// Writes the members of one JSON object: into a value, which becomes an empty object
// first, or as text into an object the text writer has begun (its owner ends it).
class ObjectWriter {
public:
    ObjectWriter(JSON& object, const CodingPathNode& path);
    ObjectWriter(JSONTextWriter& text, const CodingPathNode& path) noexcept : text_(&text), path_(&path) {}

    template <class T>
    void required(std::string_view key, const T& value);

    template <class T>
    void optional(std::string_view key, const std::optional<T>& value) {
        if (value.has_value()) {
            required(key, *value);
        }
    }

    const CodingPathNode& codingPath() const noexcept { return *path_; }

private:
    JSON& slot(std::string_view key);

    JSON* object_ = nullptr;
    JSONTextWriter* text_ = nullptr;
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
void writeDate(host::Date date, JSONTextWriter& out, const CodingPathNode& path);
// Throws JSONEncodingError for the first NaN or infinity in `value`.
void requireFiniteNumbers(const JSON& value, const CodingPathNode& path);

// Writes `value` as text: by its coding's own `write` where it has one, else by
// printing the value its `encode` builds.
template <class T>
void writeValue(const T& value, JSONTextWriter& out, const CodingPathNode& path);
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
    if (text_ != nullptr) {
        text_->key(key);
        jsondetail::writeValue(value, *text_, node);
    } else {
        JSONCoding<T>::encode(value, slot(key), node);
    }
}

// --- Value kinds -------------------------------------------------------------

template <>
struct JSONCoding<std::string> {
    static std::string decode(JSONView value, const CodingPathNode& path) {
        return std::string(jsondetail::decodeString(value, path));
    }
    static void encode(const std::string& value, JSON& out, const CodingPathNode&) { out = value; }
    static void write(const std::string& value, JSONTextWriter& out, const CodingPathNode&) { out.string(value); }
};

template <>
struct JSONCoding<bool> {
    static bool decode(JSONView value, const CodingPathNode& path) { return jsondetail::decodeBool(value, path); }
    static void encode(bool value, JSON& out, const CodingPathNode&) { out = value; }
    static void write(bool value, JSONTextWriter& out, const CodingPathNode&) { out.boolean(value); }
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
    static void write(T value, JSONTextWriter& out, const CodingPathNode&) {
        if constexpr (std::is_signed_v<T>) {
            out.integer(value);
        } else {
            out.unsignedInteger(value);
        }
    }
};

template <>
struct JSONCoding<double> {
    static double decode(JSONView value, const CodingPathNode& path) {
        return jsondetail::decodeDouble(value, path);
    }
    static void encode(double value, JSON& out, const CodingPathNode&) { out = value; }
    static void write(double value, JSONTextWriter& out, const CodingPathNode& path) { out.number(value, path); }
};

template <>
struct JSONCoding<host::Date> {
    static host::Date decode(JSONView value, const CodingPathNode& path) {
        return jsondetail::decodeDate(value, path);
    }
    static void encode(host::Date value, JSON& out, const CodingPathNode& path) {
        jsondetail::encodeDate(value, out, path);
    }
    static void write(host::Date value, JSONTextWriter& out, const CodingPathNode& path) {
        jsondetail::writeDate(value, out, path);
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
    static void encode(E value, JSON& out, const CodingPathNode& path) { out = std::string(name(value, path)); }
    static void write(E value, JSONTextWriter& out, const CodingPathNode& path) { out.string(name(value, path)); }

private:
    static std::string_view name(E value, const CodingPathNode& path) {
        const std::string_view name = enumRawValue(value);
        if (name.empty()) {
            jsondetail::throwUnknownEnumValue(path, EnumRawValues<E>::typeName,
                                              static_cast<long long>(static_cast<std::underlying_type_t<E>>(value)));
        }
        return name;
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
    static void write(const T& value, JSONTextWriter& out, const CodingPathNode& path)
        requires JSONEncodableRecord<T>
    {
        out.beginObject();
        ObjectWriter writer(out, path);
        value.encode(writer);
        out.endObject();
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
    static void write(const std::vector<T>& value, JSONTextWriter& out, const CodingPathNode& path) {
        out.beginArray();
        for (std::size_t i = 0; i < value.size(); ++i) {
            const CodingPathNode node = path.element(i);
            out.element();
            jsondetail::writeValue<T>(value[i], out, node);
        }
        out.endArray();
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
    static void write(const std::map<std::string, T>& value, JSONTextWriter& out, const CodingPathNode& path) {
        out.beginObject();
        for (const auto& [key, member] : value) {
            const CodingPathNode node = path.child(key);
            out.key(key);
            jsondetail::writeValue<T>(member, out, node);
        }
        out.endObject();
    }
};

// Any JSON value, taken and written as it is.
template <>
struct JSONCoding<JSON> {
    static JSON decode(JSONView value, const CodingPathNode&) { return jsondetail::toJSONValue(value); }
    static void encode(const JSON& value, JSON& out, const CodingPathNode&) { out = value; }
    static void write(const JSON& value, JSONTextWriter& out, const CodingPathNode& path) { out.json(value, path); }
};

template <class T>
void jsondetail::writeValue(const T& value, JSONTextWriter& out, const CodingPathNode& path) {
    if constexpr (requires { JSONCoding<T>::write(value, out, path); }) {
        JSONCoding<T>::write(value, out, path);
    } else {
        JSON built;
        JSONCoding<T>::encode(value, built, path);
        out.json(built, path);
    }
}

}  // namespace kestovy
